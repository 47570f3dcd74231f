// The watchdog of the service's own main loop.
//
// The loop stamps a shared liveness value each time it passes a checkpoint; a detached task
// compares that stamp with the clock at a fixed period and logs an ERROR while the loop has not
// passed a checkpoint for longer than a limit. It is armed only when a supervisor announces a
// watchdog through WATCHDOG_USEC (and optionally WATCHDOG_PID), the systemd convention. No
// keep-alive message is sent to anyone: arming it only adds the report.
//
//   watchdog::Liveness liveness;            // stamped now
//   watchdog::spawn(liveness);              // armed or not, from the environment
//   ... each pass of the loop: liveness.stamp();
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace korvan::watchdog {

// A shared handle on the unix time in whole seconds at which the service loop last passed a
// checkpoint (0 when the clock stood before 1970). Copies share the value, which lives as long
// as any handle. Written and read as one atomic value without ordering; no lock.
//
// The handle also tells a long wait of the loop how often it must stamp: nobody reads the value
// until a watchdog is armed, so an idle loop need not wake just to write it.
class Liveness {
 public:
  // A new value, stamped with the clock's current time; not watched.
  explicit Liveness(const Clock& clock = real_clock());

  // Stores the clock's current unix time in whole seconds.
  void stamp(const Clock& clock = real_clock()) const;
  uint64_t last_stamp() const { return shared_->stamp.load(std::memory_order_relaxed); }

  // Called once the watchdog is armed with a limit of `limit_seconds` whole seconds: from then
  // on stamp_step() keeps stamps well within it.
  void watched(uint64_t limit_seconds) const;

  // The longest a healthy wait may go between two stamps: a quarter of the watchdog's limit,
  // at least 1 s (the stamp has whole seconds, and a busy machine wakes waits late); the
  // largest duration while no watchdog is armed.
  std::chrono::nanoseconds stamp_step() const {
    return std::chrono::nanoseconds(shared_->step_ns.load(std::memory_order_relaxed));
  }

 private:
  struct Shared {
    std::atomic<uint64_t> stamp{0};
    std::atomic<int64_t> step_ns{std::chrono::nanoseconds::max().count()};
  };
  std::shared_ptr<Shared> shared_;
};

// The stamping step for a watchdog limit of `limit_seconds` whole seconds (see stamp_step()).
std::chrono::nanoseconds stamp_step_for(uint64_t limit_seconds);

// The watchdog's settings, fixed when it is armed.
struct Settings {
  uint64_t interval_usec = 0;          // U, as announced, at least 1
  std::chrono::nanoseconds period{0};  // P = U / 2
  uint64_t limit_seconds = 0;          // whole seconds of L = 2U

  bool operator==(const Settings&) const = default;
};

// A decimal number as the watchdog variables carry it: an optional leading "+", then one or
// more digits and nothing else, no larger than `max`.
std::optional<uint64_t> parse_number(std::string_view text, uint64_t max);

// Whether the announcement arms the watchdog, from the two variables' values (nullopt when
// unset) and this process's id. Off when WATCHDOG_USEC is unset, not a positive number, or when
// WATCHDOG_PID is set and is not a number or names another process.
std::optional<Settings> settings_from(std::optional<std::string_view> usec, std::optional<std::string_view> pid,
                                      uint32_t own_pid);

// One tick of the watchdog task: when the clock stands at or after 1970 and the loop last
// stamped more than `limit_seconds` whole seconds ago, logs the ERROR line. Returns whether it
// reported.
bool check(const Liveness& liveness, const Clock& clock, uint64_t limit_seconds);

}  // namespace korvan::watchdog
