#include "base/clock.h"

#include <algorithm>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace korvan {

namespace {

class RealClock final : public Clock {
 public:
  SteadyPoint steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemPoint system_now() const override { return std::chrono::system_clock::now(); }
};

// An asio steady timer; destroying it cancels the wait (asio completes it with
// operation_aborted, and `fire` is not called then).
class SteadyTimer final : public Clock::Timer {
 public:
  SteadyTimer(const asio::any_io_executor& ex, Clock::SteadyPoint deadline,
              std::chrono::steady_clock::duration left, std::function<void()> fire)
      : timer_(ex) {
    if (deadline == Clock::SteadyPoint::max()) {
      timer_.expires_at(asio::steady_timer::time_point::max());
    } else {
      timer_.expires_after(std::max(left, std::chrono::steady_clock::duration::zero()));
    }
    timer_.async_wait([fire = std::move(fire)](const std::error_code& ec) {
      if (!ec) fire();
    });
  }

  void cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

std::unique_ptr<Clock::Timer> Clock::start_timer(const asio::any_io_executor& ex, SteadyPoint deadline,
                                                 std::function<void()> fire) {
  // Measured on this clock, waited on the system's steady clock.
  return std::make_unique<SteadyTimer>(ex, deadline, deadline - steady_now(), std::move(fire));
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

}  // namespace korvan
