// A clock for tests: it moves only when advanced, and the async kit's sleeps on it wake when an
// advance reaches their deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace korvan {

// Thread-safe. Deadlines registered with `at` fire (outside the lock, on the advancing thread,
// earliest first) once an advance reaches them; start_timer registers one, so a task sleeping on
// a ManualClock wakes when the test advances it. Listeners registered with on_advance run after
// every advance, after the deadlines that came due.
//
//   ManualClock clock;
//   spawn(ex, [&]() -> Task<> { co_await async::sleep(clock, 10s); ... });
//   clock.wait_for_deadlines(1);   // the task is asleep now
//   clock.advance(10s);            // and wakes
class ManualClock : public Clock {
 public:
  // Starts at an arbitrary steady instant and at the given wall time.
  explicit ManualClock(SystemPoint wall = SystemPoint(std::chrono::seconds(1'800'000'000)));

  SteadyPoint steady_now() const override;
  SystemPoint system_now() const override;
  // A deadline registered with `at`; `ex` is not used. Dropping the handle does not touch the
  // clock (a runtime torn down after the clock drops its sleepers' handles then): the deadline
  // stays registered until it fires or is cancelled.
  std::unique_ptr<Timer> start_timer(const asio::any_io_executor& ex, SteadyPoint deadline,
                                     std::function<void()> fire) override;

  void advance(std::chrono::nanoseconds d);
  // Sets the wall clock alone (the steady clock never goes back).
  void set_system(SystemPoint wall);

  // Returns an id for remove_listener.
  uint64_t on_advance(std::function<void()> listener);
  void remove_listener(uint64_t id);

  // Calls `fire` once the steady clock reaches `deadline`: at once (on this thread, returning 0)
  // when it already has, else from the advance that reaches it. Returns an id for cancel_deadline.
  uint64_t at(SteadyPoint deadline, std::function<void()> fire);
  // Forgets a deadline that has not fired; true when it was still pending.
  bool cancel_deadline(uint64_t id);
  // Deadlines registered and not yet fired or cancelled.
  size_t pending_deadlines() const;
  // Blocks until the steady clock has been read `n` more times after this call began (or
  // `limit` has passed); true when it was. For code that checks the clock in a loop of its own:
  // the second read after an advance means one whole check with the new time has been made.
  bool wait_for_reads(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Deadlines that have fired so far. They fire on the thread that advances, before `advance`
  // returns, so a test can tell at once that an advance woke nothing: the way to show that a
  // rule does not act before its time without sleeping through it.
  uint64_t fired_deadlines() const;
  // Blocks the calling thread until at least `n` deadlines are pending (a task has gone to sleep)
  // or `limit` of real time has passed; true when they are.
  bool wait_for_deadlines(size_t n,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Like wait_for_deadlines(1), for a deadline at or before `by` only: tells a short sleep apart
  // from a long time-out that is still pending around it.
  bool wait_for_deadline_by(SteadyPoint by, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Like wait_for_deadlines(1), for a deadline exactly at `at`: tells a sleep of a known length
  // apart from shorter time limits pending beside it.
  bool wait_for_deadline_at(SteadyPoint at, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Deadline {
    SteadyPoint when;
    uint64_t id;
    std::function<void()> fire;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  SteadyPoint steady_;
  SystemPoint system_;
  uint64_t next_id_ = 1;
  uint64_t fired_ = 0;
  mutable uint64_t reads_ = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> listeners_;
  std::vector<Deadline> deadlines_;
};

}  // namespace korvan
