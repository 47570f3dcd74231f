// The quality and pacing controller of one capture source: steers the JPEG quality, the divisor
// applied to whole pictures and the frame interval from the bytes actually produced, against a
// byte budget per second.
//
//   AdaptiveQuality q;                          // quality 80, scale 1, interval 100 ms
//   q.observe(jpeg.size(), /*whole=*/false);   // after every encoded picture
//   q.observe_still();                          // after a poll on which nothing changed
//   encode at q.quality, downscale whole pictures by q.scale, poll every q.interval ms
//
// A run of whole pictures (four in a row) saves the quality and scale in force and then keeps
// quality rather than frame rate; four region pictures or still polls give them back and set
// `restored` (the owner clears it once it has noted the debt). Counters saturate at their
// maximum. Plain computation owned by one source; only report() logs (INFO).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace korvan::screen::capture {

struct AdaptiveQuality {
  double average_bytes = 0;     // exponential average of encoded picture sizes
  uint64_t budget = 2'000'000;  // bytes per second the link is expected to carry
  uint64_t interval = 100;      // ms between pictures the source asks for (100 to 333)
  uint64_t reported_interval = 100;
  uint32_t scale = 1;  // divisor of whole pictures (1 = full size, at most 3 through the controller)
  uint32_t whole_run = 0;
  uint32_t delta_run = 0;  // region pictures and still polls in a row
  uint32_t over_budget_run = 0;
  uint32_t frames_since_report = 0;
  uint32_t reports = 0;
  std::optional<std::pair<uint8_t, uint32_t>> saved;  // (quality, scale) when a whole run began
  uint8_t quality = 80;
  bool restored = false;  // `saved` has just been given back

  // One encoded picture of `bytes`, `whole` or regions.
  void observe(uint64_t bytes, bool whole);
  // A poll on which nothing changed.
  void observe_still();

  // The state observe and observe_still note before they change anything.
  struct Before {
    uint32_t scale;
    uint8_t quality;
    bool saved;
  };
  // Logs INFO "Frame budget: quality {} -> {}, scale 1/{} -> 1/{}, interval {}ms -> {}ms{} ({},
  // average {} bytes)" when quality, scale or the saved state changed, or when the interval
  // moved by more than 24 ms and 50 pictures passed since the last line. `last_bytes` is absent
  // after a still poll.
  void report(const Before& before, std::optional<uint64_t> last_bytes);

 private:
  Before before() const { return Before{scale, quality, saved.has_value()}; }
  void give_back_after_deltas();
};

}  // namespace korvan::screen::capture
