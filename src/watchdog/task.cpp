#include "watchdog/task.h"

#include <unistd.h>

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "async/task.h"
#include "async/time.h"

namespace korvan::watchdog {

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

void spawn(const async::Executor& ex, const Liveness& liveness, Clock& clock) {
  auto settings = settings_from(env("WATCHDOG_USEC"), env("WATCHDOG_PID"), static_cast<uint32_t>(::getpid()));
  if (!settings) return;
  spdlog::info("systemd watchdog armed ({}s); pinging every {}s", settings->interval_usec / 1'000'000,
               settings->interval_usec / 2'000'000);
  // Dropping the handle detaches the task.
  (void)async::spawn(ex, watch(liveness, *settings, clock));
}

async::Task<void> watch(Liveness liveness, Settings settings, Clock& clock) {
  auto next = clock.steady_now();
  for (;;) {
    co_await async::sleep_until(clock, next);  // a deadline already passed returns at once
    check(liveness, clock, settings.limit_seconds);
    next += settings.period;
  }
}

}  // namespace korvan::watchdog
