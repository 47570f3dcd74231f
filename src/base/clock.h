// The clock seam. Code that applies a rule measured in time takes a Clock by reference;
// production passes real_clock(), tests pass a ManualClock they advance by hand. Timers built
// on a clock (the async kit's sleeps) wake when a ManualClock is advanced past their deadline.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <mutex>
#include <vector>

namespace korvan {

class Clock {
 public:
  using SteadyPoint = std::chrono::steady_clock::time_point;
  using SystemPoint = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual SteadyPoint steady_now() const = 0;
  virtual SystemPoint system_now() const = 0;
  // True for a clock that only moves when a test advances it.
  virtual bool is_manual() const { return false; }
};

// The process's real clocks. Thread-safe.
Clock& real_clock();

// A clock that moves only when advanced. Thread-safe. Listeners registered with on_advance
// run (outside the lock) after every advance; the async kit's timers use this to fire.
class ManualClock : public Clock {
 public:
  // Starts at an arbitrary steady instant and at the given wall time.
  explicit ManualClock(SystemPoint wall = SystemPoint(std::chrono::seconds(1'800'000'000)));

  SteadyPoint steady_now() const override;
  SystemPoint system_now() const override;
  bool is_manual() const override { return true; }

  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone (the steady clock never goes back).
  void set_system(SystemPoint wall);

  // Returns an id for remove_listener.
  uint64_t on_advance(std::function<void()> listener);
  void remove_listener(uint64_t id);

 private:
  mutable std::mutex mu_;
  SteadyPoint steady_;
  SystemPoint system_;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> listeners_;
};

}  // namespace korvan
