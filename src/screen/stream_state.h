// Small pieces of state a streaming capture source keeps between polls: the input-to-picture
// latency histogram and the ambient-motion state of the locked console screen. Owned by the
// source and used on its polling thread only; plain computation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "screen/change.h"

namespace korvan::screen::capture {

// Latencies from an input press to the picture that answered it, in milliseconds.
class LatencyHistogram {
 public:
  // Upper bounds (inclusive) of the first 24 buckets; the last bucket counts longer ones.
  static constexpr std::array<uint64_t, 24> kBound = {10,  20,  30,  40,  50,  60,  70,  80,   90,   100,  125,  150,
                                                      175, 200, 250, 300, 400, 500, 750, 1000, 1500, 2000, 3000, 5000};

  void record(uint64_t ms);
  // The latency at or under which `p` percent of the recorded ones lie, as the bound of the
  // bucket reached (never above the largest latency recorded); none before any record.
  std::optional<uint64_t> percentile(double p) const;

  const std::array<uint64_t, 25>& buckets() const { return buckets_; }
  uint64_t largest() const { return largest_; }

 private:
  std::array<uint64_t, 25> buckets_{};
  uint64_t largest_ = 0;
};

// Whether the locked console screen is moving with nobody at it (a screen saver, a clock), so
// that its pictures go out whole at a capped quality and then only every few seconds.
struct AmbientHold {
  uint32_t wholesale_run = 0;  // pictures in a row measured by tiles (motion across most of it)
  uint32_t still_polls = 0;    // polls in a row without a picture sample
  bool ambient = false;        // the locked screen is moving with nobody at it
  bool held = false;           // a whole picture went out during the current ambient spell

  // Modes in and outcomes out.
  static constexpr uint8_t kNormal = 0;
  static constexpr uint8_t kAmbient = 1;       // outcome: the picture goes out whole, capped
  static constexpr uint8_t kEnded = 2;         // outcome: the ambient spell ended
  static constexpr uint8_t kSpellInForce = 2;  // mode: an ambient spell is in force

  // Feeds this picture's measurement (none when a keyframe skipped measuring). `mode` is
  // kNormal or kSpellInForce. A Bands measurement ends a spell; in a spell, a wholesale run of
  // 4 or more keeps it (kAmbient), a shorter one ends it (kEnded).
  uint8_t measured(uint8_t mode, const std::optional<Measured>& measurement);
};

}  // namespace korvan::screen::capture
