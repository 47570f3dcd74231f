#include "screen/stream_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvan::screen::capture {

void LatencyHistogram::record(uint64_t ms) {
  const auto it = std::find_if(kBound.begin(), kBound.end(), [&](uint64_t bound) { return ms <= bound; });
  uint64_t& bucket = buckets_[static_cast<size_t>(it - kBound.begin())];
  if (bucket != std::numeric_limits<uint64_t>::max()) ++bucket;
  largest_ = std::max(largest_, ms);
}

std::optional<uint64_t> LatencyHistogram::percentile(double p) const {
  uint64_t total = 0;
  for (uint64_t b : buckets_) total = total > std::numeric_limits<uint64_t>::max() - b ? total : total + b;
  if (total == 0) return std::nullopt;
  // rank = ceil(p x total / 100) within [1, total]; not-a-number counts as the lowest.
  const double wanted = std::ceil(p * static_cast<double>(total) / 100);
  uint64_t rank = 1;
  if (wanted >= static_cast<double>(total)) {
    rank = total;
  } else if (wanted > 1) {
    rank = static_cast<uint64_t>(wanted);
  }
  uint64_t seen = 0;
  for (size_t i = 0; i < kBound.size(); ++i) {
    seen += buckets_[i];
    if (seen >= rank) return std::min(kBound[i], largest_);
  }
  return largest_;
}

uint8_t AmbientHold::measured(uint8_t mode, const std::optional<Measured>& measurement) {
  if (measurement) {
    switch (measurement->kind) {
      case Measured::Kind::Bands:
        wholesale_run = 0;
        if (mode == kSpellInForce) {
          ambient = false;
          held = false;
          return kEnded;
        }
        return kNormal;
      case Measured::Kind::Blocks:
        if (wholesale_run != std::numeric_limits<uint32_t>::max()) ++wholesale_run;
        break;
      case Measured::Kind::NoBaseline:
        break;
    }
  }
  if (mode != kSpellInForce) return kNormal;
  if (wholesale_run >= 4) return kAmbient;
  ambient = false;
  held = false;
  return kEnded;
}

}  // namespace korvan::screen::capture
