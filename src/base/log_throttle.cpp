#include "base/log_throttle.h"

#include <fmt/format.h>

namespace korvan::log {

std::optional<uint64_t> Throttle::admit(uint64_t key, Clock::SteadyPoint now) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(key);
  if (it != keys_.end() && now < it->second.until) {
    ++it->second.held;
    return std::nullopt;
  }
  uint64_t held = 0;
  if (it != keys_.end()) {
    held = it->second.held;
    it->second = Entry{now + period_, 0};
    return held;
  }
  if (keys_.size() >= kMaxKeys) forget_finished(now);
  if (keys_.size() < kMaxKeys) keys_.emplace(key, Entry{now + period_, 0});
  return held;
}

void Throttle::forget_finished(Clock::SteadyPoint now) {
  std::erase_if(keys_, [&](const auto& kv) { return kv.second.until <= now && kv.second.held == 0; });
  if (keys_.size() < kMaxKeys) return;
  std::erase_if(keys_, [&](const auto& kv) { return kv.second.until <= now; });
}

void Throttle::forget() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

std::string Throttle::more(uint64_t held) {
  if (held == 0) return "";
  return fmt::format(" ({} more since the last such line)", held);
}

}  // namespace korvan::log
