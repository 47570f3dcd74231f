// The clock seam. Code that applies a rule measured in time takes a Clock by reference;
// production passes real_clock(), tests pass a clock they move by hand. Timers built on a clock
// (the async kit's sleeps) go through Clock::start_timer, so a clock that is moved by hand wakes
// its sleepers when it is moved past their deadlines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace asio {
class any_io_executor;
}  // namespace asio

namespace korvan {

class Clock {
 public:
  using SteadyPoint = std::chrono::steady_clock::time_point;
  using SystemPoint = std::chrono::system_clock::time_point;

  // A wake-up armed by start_timer. Used from the executor it was started on only.
  class Timer {
   public:
    virtual ~Timer() = default;
    // Stops a wake-up that has not come due. One that is already due may still fire.
    virtual void cancel() = 0;
  };

  virtual ~Clock() = default;
  virtual SteadyPoint steady_now() const = 0;
  virtual SystemPoint system_now() const = 0;

  // The timer hook: calls `fire` once, when this clock's steady time reaches `deadline`
  // (SteadyPoint::max() never comes). `ex` is the executor of the waiting task. The default,
  // for clocks that follow real time, is an asio steady timer on `ex`, which calls `fire` there;
  // a clock moved by hand calls it from the thread that moves it past the deadline, or at once
  // on this thread when the deadline has already passed.
  //
  // `fire` may still run after cancel() or after the handle is gone (a wake-up that was already
  // due), so it must own what it touches. The clock must outlive the handle.
  virtual std::unique_ptr<Timer> start_timer(const asio::any_io_executor& ex, SteadyPoint deadline,
                                             std::function<void()> fire);
};

// The process's real clocks. Thread-safe.
Clock& real_clock();

}  // namespace korvan
