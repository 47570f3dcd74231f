#include "base/clock.h"

#include <vector>

namespace korvan {

namespace {
class RealClock final : public Clock {
 public:
  SteadyPoint steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemPoint system_now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(SystemPoint wall)
    : steady_(SteadyPoint(std::chrono::hours(1000))), system_(wall) {}

Clock::SteadyPoint ManualClock::steady_now() const {
  std::lock_guard lock(mu_);
  return steady_;
}

Clock::SystemPoint ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::function<void()>> to_call;
  {
    std::lock_guard lock(mu_);
    steady_ += d;
    system_ += std::chrono::duration_cast<SystemPoint::duration>(d);
    for (auto& [id, fn] : listeners_) to_call.push_back(fn);
  }
  for (auto& fn : to_call) fn();
}

void ManualClock::set_system(SystemPoint wall) {
  std::lock_guard lock(mu_);
  system_ = wall;
}

uint64_t ManualClock::on_advance(std::function<void()> listener) {
  std::lock_guard lock(mu_);
  uint64_t id = next_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void ManualClock::remove_listener(uint64_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(listeners_, [id](const auto& p) { return p.first == id; });
}

}  // namespace korvan
