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
  liveness.watched(settings->limit_seconds);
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
    next = next_tick(next, settings.period);
  }
}

Clock::SteadyPoint next_tick(Clock::SteadyPoint tick, std::chrono::nanoseconds period) {
  if (period <= std::chrono::nanoseconds::zero()) return tick;
  if (tick > Clock::SteadyPoint::max() - period) return Clock::SteadyPoint::max();
  return tick + period;
}

async::Task<bool> stamped_sleep(Clock& clock, const Liveness& liveness, const ShutdownFlag& stop,
                                std::chrono::nanoseconds total, std::chrono::nanoseconds step) {
  if (step <= std::chrono::nanoseconds::zero()) step = total;
  // Measured against the clock rather than counted in steps: a step that wakes late (a busy
  // machine) does not make the whole wait longer.
  const auto start = clock.steady_now();
  for (;;) {
    liveness.stamp(clock);
    if (stop.is_set()) co_return false;
    const auto elapsed = clock.steady_now() - start;
    if (elapsed >= total) co_return true;
    const auto slice = std::min(step, total - elapsed);
    if (!co_await async::sleep_unless(clock, slice, stop)) co_return false;
  }
}

}  // namespace korvan::watchdog
