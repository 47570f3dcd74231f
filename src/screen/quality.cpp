#include "screen/quality.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace korvan::screen::capture {
namespace {

constexpr uint32_t kRun = 4;  // pictures in a row that count as a run
constexpr uint64_t kMinInterval = 100;
constexpr uint64_t kMaxInterval = 333;
constexpr uint64_t kMaxIntervalKeepingQuality = 150;
constexpr uint8_t kTopQuality = 80;

void bump(uint32_t& counter) {
  if (counter != std::numeric_limits<uint32_t>::max()) ++counter;
}

// A non-negative value truncated to a whole number, saturating.
uint64_t truncated(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// ceil(ms) as a whole number of milliseconds: saturating, not-a-number gives 0.
uint64_t whole_ms(double ms) { return std::isnan(ms) ? 0 : truncated(std::ceil(ms)); }

// A run of whole pictures keeps quality and gives up frame rate while the quality is high.
bool keeps_quality(const AdaptiveQuality& q) { return q.saved && q.quality >= 51; }

}  // namespace

void AdaptiveQuality::give_back_after_deltas() {
  if (delta_run < kRun || !saved) return;
  quality = std::max(quality, saved->first);
  scale = std::min(scale, saved->second);
  saved.reset();
  restored = true;
}

void AdaptiveQuality::observe(uint64_t bytes, bool whole) {
  const double b = static_cast<double>(bytes);
  average_bytes = average_bytes == 0 ? b : 0.8 * average_bytes + 0.2 * b;
  const Before was = before();

  if (whole) {
    bump(whole_run);
    delta_run = 0;
    if (whole_run >= kRun && !saved) saved = std::pair(quality, scale);
  } else {
    bump(delta_run);
    whole_run = 0;
    give_back_after_deltas();
  }

  // Milliseconds one picture of the average size takes at the budget.
  const double need = average_bytes * 1000 / static_cast<double>(budget);
  const bool hi = keeps_quality(*this);
  const double cap = hi ? 150 : 333;
  bool scaled_down = false;
  if (need > cap) {
    bump(over_budget_run);
    if (over_budget_run >= kRun) {
      const uint8_t floor = hi ? 50 : 35;
      if (quality > floor) {
        quality = static_cast<uint8_t>(std::max(quality - 5, int{floor}));
      } else if (scale < 3) {
        ++scale;
        scaled_down = true;
      }
    }
  } else {
    over_budget_run = 0;
    if (scale > 1) {
      const double ratio = static_cast<double>(scale) / static_cast<double>(scale - 1);
      if (need * ratio * ratio < (hi ? 105 : 233.1)) --scale;
    } else if (quality < kTopQuality) {
      const double threshold = saved && quality >= 46 ? 105 : 233.1;
      if (need < threshold) quality = static_cast<uint8_t>(std::min<int>(quality, kTopQuality - 5) + 5);
    }
  }

  const uint64_t most = !scaled_down && keeps_quality(*this) ? kMaxIntervalKeepingQuality : kMaxInterval;
  interval = std::clamp(whole_ms(need), kMinInterval, most);
  report(was, bytes);
}

void AdaptiveQuality::observe_still() {
  const Before was = before();
  bump(delta_run);
  whole_run = 0;
  give_back_after_deltas();
  const uint64_t most = keeps_quality(*this) ? kMaxIntervalKeepingQuality : kMaxInterval;
  interval = std::clamp(whole_ms(average_bytes * 1000 / static_cast<double>(budget)), kMinInterval, most);
  report(was, std::nullopt);
}

void AdaptiveQuality::report(const Before& before, std::optional<uint64_t> last_bytes) {
  bump(frames_since_report);
  const bool changed = quality != before.quality || scale != before.scale || saved.has_value() != before.saved;
  const uint64_t moved = interval > reported_interval ? interval - reported_interval : reported_interval - interval;
  const bool go_on = changed || (moved > 24 && frames_since_report >= 50);
  if (!go_on) return;
  spdlog::info("Frame budget: quality {} -> {}, scale 1/{} -> 1/{}, interval {}ms -> {}ms{} ({}, average {} bytes)",
               before.quality, quality, before.scale, scale, reported_interval, interval,
               saved ? ", whole frames in a row: quality before frame rate" : "",
               last_bytes ? fmt::format("last frame {} bytes", *last_bytes) : std::string("the screen is still"),
               truncated(average_bytes));
  reported_interval = interval;
  frames_since_report = 0;
  bump(reports);
}

}  // namespace korvan::screen::capture
