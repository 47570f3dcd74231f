#include "server_clock/server_clock.h"

#include <spdlog/spdlog.h>

namespace korvan::server_clock {

constinit ServerClock SHARED;

void ServerClock::observe(int64_t server_ms, int64_t sent_ms, int64_t arrived_ms) {
  if (server_ms <= 0) return;
  int64_t round_trip = 0;
  if (__builtin_sub_overflow(arrived_ms, sent_ms, &round_trip)) return;
  if (round_trip < 0 || round_trip > kMaxRoundTripMs) return;
  // Lies between sent and arrived, so it cannot overflow.
  int64_t midpoint = sent_ms + round_trip / 2;
  int64_t offset = 0;
  if (__builtin_sub_overflow(server_ms, midpoint, &offset)) return;
  offset_ms_.store(offset, std::memory_order_relaxed);

  // server_ms > 0 keeps offset above the smallest int64, so its magnitude is representable.
  int64_t magnitude = offset < 0 ? -offset : offset;
  bool skewed_now = magnitude >= kSkewLimitMs;
  bool was = skewed_.exchange(skewed_now, std::memory_order_relaxed);
  if (was == skewed_now) return;
  double seconds = static_cast<double>(magnitude) / 1000.0;
  if (skewed_now) {
    spdlog::warn(
        "This host's clock is {} the server's by {:.1f}s. Screen sessions allow for it, but the clock is not "
        "being kept, and the times in this log are out by as much",
        offset < 0 ? "ahead of" : "behind", seconds);
  } else {
    spdlog::info("This host's clock is within {:.1f}s of the server's again", seconds);
  }
}

}  // namespace korvan::server_clock
