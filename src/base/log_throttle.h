// At most one log line per key and period. The first line of a period is let through with the
// number of lines held back since the key's last line, so a flood of the same refusal writes one
// line a minute per peer and still says how many there were.
//
//   log::Throttle refusals;                               // one per kind of line
//   if (auto held = refusals.admit(uid, clock.steady_now())) {
//     spdlog::warn("Refused a connection from uid {}{}", uid, log::Throttle::more(*held));
//   }
//
// Thread-safe. A key is remembered until its period is over and nothing of it is held back, and
// at most kMaxKeys keys are remembered at once (beyond that the oldest finished periods are
// forgotten, with their counts): the keys are peer user ids, so there are few.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace korvan::log {

class Throttle {
 public:
  static constexpr size_t kMaxKeys = 1024;

  explicit Throttle(std::chrono::seconds period = std::chrono::minutes(1)) : period_(period) {}

  // The number of lines held back for `key` since its last line when this one may be written at
  // `now` (the caller's clock); nullopt when it is held back (and counted).
  std::optional<uint64_t> admit(uint64_t key, Clock::SteadyPoint now);

  // Forgets every key (a test's clean start).
  void forget();

  // "" for none; otherwise " ({n} more since the last such line)".
  static std::string more(uint64_t held);

 private:
  struct Entry {
    Clock::SteadyPoint until;
    uint64_t held = 0;
  };
  void forget_finished(Clock::SteadyPoint now);

  const std::chrono::seconds period_;
  std::mutex mu_;
  std::map<uint64_t, Entry> keys_;  // under mu_
};

}  // namespace korvan::log
