#include "support/clock/manual_clock.h"

#include <algorithm>
#include <iterator>

namespace korvan {

namespace {

class ManualTimer final : public Clock::Timer {
 public:
  ManualTimer(ManualClock& clock, uint64_t id) : clock_(clock), id_(id) {}
  void cancel() override {
    if (id_ != 0) clock_.cancel_deadline(std::exchange(id_, 0));
  }

 private:
  ManualClock& clock_;
  uint64_t id_;  // 0 once fired at once or cancelled
};

}  // namespace

ManualClock::ManualClock(SystemPoint wall)
    : steady_(SteadyPoint(std::chrono::hours(1000))), system_(wall) {}

Clock::SteadyPoint ManualClock::steady_now() const {
  SteadyPoint now;
  {
    std::lock_guard lock(mu_);
    ++reads_;
    now = steady_;
  }
  changed_.notify_all();
  return now;
}

bool ManualClock::wait_for_reads(uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  const uint64_t target = reads_ + n;
  return changed_.wait_for(lock, limit, [&] { return reads_ >= target; });
}

Clock::SystemPoint ManualClock::system_now() const {
  std::lock_guard lock(mu_);
  return system_;
}

std::unique_ptr<Clock::Timer> ManualClock::start_timer(const asio::any_io_executor&, SteadyPoint deadline,
                                                       std::function<void()> fire) {
  return std::make_unique<ManualTimer>(*this, at(deadline, std::move(fire)));
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<Deadline> due;
  std::vector<std::function<void()>> to_call;
  {
    std::lock_guard lock(mu_);
    steady_ += d;
    system_ += std::chrono::duration_cast<SystemPoint::duration>(d);
    auto split = std::stable_partition(deadlines_.begin(), deadlines_.end(),
                                       [&](const Deadline& x) { return x.when > steady_; });
    std::move(split, deadlines_.end(), std::back_inserter(due));
    deadlines_.erase(split, deadlines_.end());
    fired_ += due.size();
    for (auto& [id, fn] : listeners_) to_call.push_back(fn);
  }
  changed_.notify_all();
  std::stable_sort(due.begin(), due.end(), [](const Deadline& a, const Deadline& b) {
    return a.when != b.when ? a.when < b.when : a.id < b.id;
  });
  for (auto& x : due) x.fire();
  for (auto& fn : to_call) fn();
}

uint64_t ManualClock::at(SteadyPoint deadline, std::function<void()> fire) {
  {
    std::lock_guard lock(mu_);
    if (deadline > steady_) {
      uint64_t id = next_id_++;
      deadlines_.push_back(Deadline{deadline, id, std::move(fire)});
      changed_.notify_all();
      return id;
    }
    ++fired_;
  }
  fire();
  return 0;
}

bool ManualClock::cancel_deadline(uint64_t id) {
  std::lock_guard lock(mu_);
  auto removed = std::erase_if(deadlines_, [id](const Deadline& x) { return x.id == id; });
  if (removed > 0) changed_.notify_all();
  return removed > 0;
}

uint64_t ManualClock::fired_deadlines() const {
  std::lock_guard lock(mu_);
  return fired_;
}

size_t ManualClock::pending_deadlines() const {
  std::lock_guard lock(mu_);
  return deadlines_.size();
}

bool ManualClock::wait_for_deadlines(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return deadlines_.size() >= n; });
}

bool ManualClock::wait_for_deadline_by(SteadyPoint by, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(deadlines_.begin(), deadlines_.end(), [&](const Deadline& d) { return d.when <= by; });
  });
}

bool ManualClock::wait_for_deadline_at(SteadyPoint at, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    return std::any_of(deadlines_.begin(), deadlines_.end(), [&](const Deadline& d) { return d.when == at; });
  });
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
