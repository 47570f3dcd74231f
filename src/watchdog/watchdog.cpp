#include "watchdog/watchdog.h"

#include <algorithm>

#include <spdlog/spdlog.h>

namespace korvan::watchdog {

namespace {

// Whole seconds since 1970, or nullopt for an instant before it.
std::optional<uint64_t> unix_seconds(Clock::SystemPoint t) {
  auto since = t.time_since_epoch();
  if (since < Clock::SystemPoint::duration::zero()) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

Liveness::Liveness(const Clock& clock) : shared_(std::make_shared<Shared>()) { stamp(clock); }

void Liveness::stamp(const Clock& clock) const {
  shared_->stamp.store(unix_seconds(clock.system_now()).value_or(0), std::memory_order_relaxed);
}

void Liveness::watched(uint64_t limit_seconds) const {
  shared_->step_ns.store(stamp_step_for(limit_seconds).count(), std::memory_order_relaxed);
}

std::chrono::nanoseconds stamp_step_for(uint64_t limit_seconds) {
  // A stamp loses up to a second to truncation and a step may wake late, so a step of a quarter
  // of the limit leaves most of the limit for a loop that is merely slow. Limits of several
  // centuries saturate instead of overflowing.
  constexpr uint64_t kLongest = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::nanoseconds::max()).count());
  const uint64_t quarter = std::min(limit_seconds / 4, kLongest);
  return std::max<std::chrono::nanoseconds>(std::chrono::seconds(1), std::chrono::seconds(quarter));
}

std::optional<uint64_t> parse_number(std::string_view text, uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<Settings> settings_from(std::optional<std::string_view> usec, std::optional<std::string_view> pid,
                                      uint32_t own_pid) {
  if (!usec) return std::nullopt;
  auto interval = parse_number(*usec, UINT64_MAX);
  if (!interval || *interval == 0) return std::nullopt;
  if (pid) {
    auto named = parse_number(*pid, UINT32_MAX);
    if (!named || *named != own_pid) return std::nullopt;
  }
  Settings s;
  s.interval_usec = *interval;
  // U / 2 microseconds, exact to the nanosecond. Nanoseconds are 64-bit: an announcement of
  // more than about 290 years is clamped rather than wrapped.
  constexpr uint64_t kMaxExact = static_cast<uint64_t>(INT64_MAX) / 500;
  s.period = std::chrono::nanoseconds(*interval > kMaxExact ? INT64_MAX : static_cast<int64_t>(*interval * 500));
  s.limit_seconds = *interval / 500'000;  // the whole seconds of 2U microseconds
  return s;
}

bool check(const Liveness& liveness, const Clock& clock, uint64_t limit_seconds) {
  auto now = unix_seconds(clock.system_now());
  if (!now) return false;
  uint64_t last = liveness.last_stamp();
  uint64_t since = *now > last ? *now - last : 0;
  if (since <= limit_seconds) return false;
  spdlog::error(
      "agent loop has not run for over {}s; withholding the watchdog ping so systemd restarts this process",
      limit_seconds);
  return true;
}

}  // namespace korvan::watchdog
