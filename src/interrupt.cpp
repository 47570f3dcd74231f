#include "interrupt.h"

#include <csignal>
#include <memory>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace korvan {

namespace {

// Keeps the SIGINT registration after the first signal: each later signal re-arms the wait and
// does nothing else. Pending waits end with the executor's context.
void swallow(std::shared_ptr<asio::signal_set> signals) {
  auto* set = signals.get();
  set->async_wait([signals = std::move(signals)](const std::error_code& ec, int) mutable {
    if (!ec) swallow(std::move(signals));
  });
}

asio::awaitable<void> interrupt_task(std::shared_ptr<asio::signal_set> signals, ShutdownFlag shutdown) {
  std::error_code ec;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    spdlog::error("Failed to listen for shutdown signal: {}", ec.message());
    co_return;
  }
  spdlog::info("Received shutdown signal, initiating graceful shutdown...");
  shutdown.set();
  swallow(std::move(signals));
}

}  // namespace

void spawn_interrupt_task(const asio::any_io_executor& executor, ShutdownFlag shutdown) {
  auto signals = std::make_shared<asio::signal_set>(executor);
  std::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) {
    spdlog::error("Failed to listen for shutdown signal: {}", ec.message());
    return;
  }
  asio::co_spawn(executor, interrupt_task(std::move(signals), std::move(shutdown)), asio::detached);
}

}  // namespace korvan
