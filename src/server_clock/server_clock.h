// The agent's estimate of how far the management server's clock is from this computer's.
//
// The service loop feeds it the server time of every heartbeat answer; screen sessions read it
// to judge the age of an open request, which carries the server's time of asking.
//
//   server_clock::SHARED.observe(answer.server_time_ms(), sent_ms, arrived_ms);
//   if (auto offset = server_clock::SHARED.offset_ms()) { ... }  // nullopt: no estimate yet
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace korvan::server_clock {

class ServerClock {
 public:
  // Stored in offset_ms while no usable sample has been seen.
  static constexpr int64_t kUnknown = std::numeric_limits<int64_t>::min();
  // A sample this far off (in either direction) or more counts as skewed.
  static constexpr int64_t kSkewLimitMs = 10'000;
  // Samples whose round trip is longer than this are ignored.
  static constexpr int64_t kMaxRoundTripMs = 5'000;

  constexpr ServerClock() = default;
  ServerClock(const ServerClock&) = delete;
  ServerClock& operator=(const ServerClock&) = delete;

  // Takes one sample: the server's time from an answer (unix milliseconds), and the local
  // times at which the request was sent and the answer arrived (unix milliseconds, 0 before
  // 1970). A sample that is not usable (server time not positive, round trip negative, over
  // 5000 ms or overflowing, offset overflowing) is ignored without a trace. Logs a WARN line
  // when the estimate becomes skewed by 10 s or more and an INFO line when it comes back.
  // Lock-free; may be called from any thread.
  void observe(int64_t server_ms, int64_t sent_ms, int64_t arrived_ms);

  // Server time minus local time in milliseconds from the last usable sample; nullopt when
  // there has been none.
  std::optional<int64_t> offset_ms() const {
    int64_t v = offset_ms_.load(std::memory_order_relaxed);
    if (v == kUnknown) return std::nullopt;
    return v;
  }

  // True while the last usable sample was 10 s or more off.
  bool skewed() const { return skewed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> offset_ms_{kUnknown};
  std::atomic<bool> skewed_{false};
};

// The process's one instance: statically initialised, never reset. Tests that need a clean
// estimate make their own ServerClock.
extern ServerClock SHARED;

}  // namespace korvan::server_clock
