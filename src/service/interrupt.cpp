#include "service/interrupt.h"

#include <array>
#include <csignal>
#include <memory>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "async/signal.h"
#include "async/task.h"

namespace korvan {

namespace {

async::Task<void> interrupt_task(std::shared_ptr<asio::signal_set> signals, ShutdownFlag shutdown,
                                 bool came_before) {
  std::error_code ec;
  if (!came_before) {
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      spdlog::error("Failed to listen for shutdown signal: {}", ec.message());
      co_return;
    }
  }
  spdlog::info("Received shutdown signal, initiating graceful shutdown...");
  shutdown.set();
  // The set stays registered so later signals are taken here and do nothing; asio would put the
  // default action (ending the process) back if the set went away.
  for (;;) {
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace

void spawn_interrupt_task(const async::Executor& executor, ShutdownFlag shutdown) {
  // A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG and is reported like any
  // failed write; by default the signal would end the whole service. Children get the default
  // back when they start.
  std::signal(SIGXFSZ, SIG_IGN);
  auto signals = std::make_shared<asio::signal_set>(executor);
  std::error_code ec;
  signals->add(SIGINT, ec);
  // Service managers (systemd, launchd) stop a service with SIGTERM: the same orderly end.
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) {
    spdlog::error("Failed to listen for shutdown signal: {}", ec.message());
    async::release_held_signals();
    return;
  }
  // One that came before the set's handler replaced the program's hold is the first signal.
  const bool came_before = async::take_held_signal(std::array{SIGINT, SIGTERM}).has_value();
  async::spawn(executor, interrupt_task(std::move(signals), std::move(shutdown), came_before));
}

}  // namespace korvan
