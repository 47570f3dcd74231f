#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "async/flags.h"
#include "async/queue.h"
#include "async/task.h"
#include "async/time.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"

namespace korvan::async {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

TEST(AsyncTime, ManualClockSleepWakesOnlyWhenAdvancedPastItsDeadline) {
  Runtime rt;
  ManualClock clock;
  std::atomic<bool> woke{false};
  auto h = spawn(rt.executor(), [](ManualClock& c, std::atomic<bool>& woke) -> Task<void> {
    co_await sleep(c, 10s);
    woke = true;
  }(clock, woke));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(9s);
  EXPECT_EQ(clock.fired_deadlines(), 0u);  // woken by nothing: the sleep is not over
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.pending_deadlines(), 1u);
  clock.advance(1s);
  run_task(rt, [](JoinHandle<void> h) -> Task<void> { EXPECT_TRUE(co_await h.join()); }(std::move(h)));
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.pending_deadlines(), 0u);
}

TEST(AsyncTime, ZeroAndPastSleepsReturnAtOnce) {
  Runtime rt;
  ManualClock clock;
  // The manual clock never moves: a sleep that waited for it would never end.
  auto h = spawn(rt.executor(), [](ManualClock& clock) -> Task<void> {
    co_await sleep(clock, 0s);
    co_await sleep(clock, -5s);
    co_await sleep_until(clock, clock.steady_now());
    co_await sleep(real_clock(), 1ms);
  }(clock));
  ASSERT_TRUE(korvan::testing::eventually([&] { return h.is_finished(); }, 5s)) << "a sleep waited for the clock";
  EXPECT_EQ(clock.pending_deadlines(), 0u);
  run_task(rt, [](JoinHandle<void> h) -> Task<void> { EXPECT_TRUE(co_await h.join()); }(std::move(h)));
}

TEST(AsyncTime, WithTimeoutCancelsTheLoserAndWaitsForItsEnd) {
  Runtime rt;
  ManualClock clock;
  struct Flag {
    bool* set;
    ~Flag() { *set = true; }
  };
  run_task(rt, [&]() -> Task<void> {
    auto [tx, rx] = bounded<int>(1);
    bool unwound = false;
    auto slow = [](Receiver<int>& rx, bool& unwound) -> Task<int> {
      Flag f{&unwound};
      co_return (co_await rx.receive()).value_or(-1);
    };
    auto ex = co_await asio::this_coro::executor;
    auto timed = spawn(ex, with_timeout(clock, 30s, slow(rx, unwound)));
    EXPECT_TRUE(co_await blocking([&] { return clock.wait_for_deadlines(1); }));
    clock.advance(30s);
    auto r = co_await timed.join();
    EXPECT_EQ(r.value(), std::nullopt);
    EXPECT_TRUE(unwound);
    EXPECT_EQ(clock.pending_deadlines(), 0u);

    // In time: the value, and the timer is gone.
    EXPECT_TRUE(co_await tx.send(42));
    auto fast = co_await with_timeout(clock, 30s, slow(rx, unwound));
    EXPECT_EQ(fast, std::optional<int>(42));
    EXPECT_EQ(clock.pending_deadlines(), 0u);
  }());
}

TEST(AsyncTime, RaceReportsTheWinnerAndRethrowsItsException) {
  Runtime rt;
  ManualClock clock;
  run_task(rt, [&]() -> Task<void> {
    auto quick = []() -> Task<std::string> { co_return "quick"; };
    auto r = co_await race(quick(), sleep(clock, 1h));
    EXPECT_EQ(r.index(), 0u);
    EXPECT_EQ(std::get<0>(r), "quick");
    auto r2 = co_await race(sleep(clock, 1h), quick());
    EXPECT_EQ(r2.index(), 1u);
    bool threw = false;
    try {
      co_await race(sleep(clock, 1h), []() -> Task<void> {
        throw std::runtime_error("lost");
        co_return;
      }());
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(clock.pending_deadlines(), 0u);
  }());
}

TEST(AsyncTime, RaceKeepsTheValueOfAFirstTaskThatEndedAfterLosing) {
  // The first task cannot be cancelled once it has started its work (as a queue receive that
  // has already taken its item): it loses to a zero sleep, yet ends with its value, which the
  // race must report rather than drop.
  Runtime rt;
  run_task(rt, []() -> Task<void> {
    auto uncancellable = []() -> Task<int> {
      co_await asio::this_coro::reset_cancellation_state(
          [](asio::cancellation_type) { return asio::cancellation_type::none; });
      co_await sleep(real_clock(), 50ms);
      co_return 7;
    };
    auto r = co_await race(uncancellable(), sleep(real_clock(), 0s));
    EXPECT_EQ(r.index(), 0u);
    if (r.index() == 0) EXPECT_EQ(std::get<0>(r), 7);
    auto timed = co_await with_timeout(real_clock(), 0s, uncancellable());
    EXPECT_EQ(timed, std::optional<int>(7));
  }());
}

TEST(AsyncTime, SleepInStepsLooksAtTheFlagBeforeEachStep) {
  Runtime rt;
  ManualClock clock;
  std::atomic<bool> stop{false};
  auto h = spawn(rt.executor(), [](ManualClock& c, std::atomic<bool>& stop) -> Task<bool> {
    co_return co_await sleep_in_steps(c, 10s, stop);
  }(clock, stop));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    clock.advance(1s);
  }
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  stop = true;  // seen at the next step, not after the whole 10 s
  clock.advance(1s);
  EXPECT_FALSE(run_task(rt, [](JoinHandle<bool> h) -> Task<bool> {
    co_return (co_await h.join()).value();
  }(std::move(h))));

  std::atomic<bool> never{false};
  auto whole = spawn(rt.executor(), [](ManualClock& c, std::atomic<bool>& stop) -> Task<bool> {
    co_return co_await sleep_in_steps(c, 2500ms, stop);
  }(clock, never));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    clock.advance(1s);
  }
  EXPECT_TRUE(run_task(rt, [](JoinHandle<bool> h) -> Task<bool> {
    co_return (co_await h.join()).value();
  }(std::move(whole))));
  EXPECT_FALSE(run_task(rt, sleep_in_steps(clock, 1h, stop)));  // already set: at once
}

// A sleep that shutdown may cut short: one wake-up on the clock, ended by the clock or the flag.
TEST(AsyncTime, SleepUnlessEndsOnTheClockOrTheFlagWhicheverComesFirst) {
  Runtime rt;
  ManualClock clock;
  auto sleeper = [](ManualClock& c, std::chrono::nanoseconds d, ShutdownFlag stop) -> Task<bool> {
    co_return co_await sleep_unless(c, d, stop);
  };

  // The whole time passes: true, and the one wake-up is gone.
  ShutdownFlag calm;
  auto slept = spawn(rt.executor(), sleeper(clock, 30s, calm));
  ASSERT_TRUE(clock.wait_for_deadline_at(clock.steady_now() + 30s));
  clock.advance(29s);
  EXPECT_EQ(clock.pending_deadlines(), 1u);
  EXPECT_FALSE(slept.is_finished());
  clock.advance(1s);
  EXPECT_TRUE(run_task(rt, [](JoinHandle<bool> h) -> Task<bool> { co_return (co_await h.join()).value(); }(std::move(slept))));
  EXPECT_EQ(clock.pending_deadlines(), 0u);

  // The flag is set while the clock stands still: false at once, and the wake-up is dropped.
  ShutdownFlag stop;
  auto cut = spawn(rt.executor(), sleeper(clock, 1h, stop));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  stop.set();
  EXPECT_FALSE(run_task(rt, [](JoinHandle<bool> h) -> Task<bool> { co_return (co_await h.join()).value(); }(std::move(cut))));
  EXPECT_TRUE(korvan::testing::eventually([&] { return clock.pending_deadlines() == 0; }, 5s));

  // Already set: false without waiting; no time at all: true without waiting.
  EXPECT_FALSE(run_task(rt, sleeper(clock, 1h, stop)));
  EXPECT_TRUE(run_task(rt, sleeper(clock, 0s, calm)));
  EXPECT_TRUE(run_task(rt, sleeper(clock, -5s, calm)));
  EXPECT_EQ(clock.pending_deadlines(), 0u);
}

TEST(AsyncTime, ManySleepersOnOneFlagAllWakeWhenItIsSetAndACancelledOneLeavesNoWakeUp) {
  Runtime rt;
  ManualClock clock;
  ShutdownFlag stop;
  auto sleeper = [](ManualClock& c, ShutdownFlag stop) -> Task<bool> { co_return co_await sleep_unless(c, 1h, stop); };
  // Sleeps that end on time one after another leave nothing behind on the flag for it to wake.
  for (int i = 0; i < 200; ++i) {
    auto h = spawn(rt.executor(), sleeper(clock, stop));
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    clock.advance(1h);
    ASSERT_TRUE(run_task(rt, [](JoinHandle<bool> h) -> Task<bool> { co_return (co_await h.join()).value(); }(std::move(h))));
  }
  std::vector<JoinHandle<bool>> sleeping;
  for (int i = 0; i < 50; ++i) sleeping.push_back(spawn(rt.executor(), sleeper(clock, stop)));
  ASSERT_TRUE(clock.wait_for_deadlines(50));
  // A cancelled sleeper ends at once and takes its wake-up with it; the others sleep on.
  auto cancelled = spawn(rt.executor(), sleeper(clock, stop));
  ASSERT_TRUE(clock.wait_for_deadlines(51));
  cancelled.abort();
  EXPECT_FALSE(run_task(rt, [](JoinHandle<bool> h) -> Task<bool> { co_return (co_await h.join()).has_value(); }(std::move(cancelled))));
  EXPECT_TRUE(korvan::testing::eventually([&] { return clock.pending_deadlines() == 50; }, 5s));
  stop.set();
  for (auto& h : sleeping) {
    EXPECT_FALSE(run_task(rt, [](JoinHandle<bool> h) -> Task<bool> { co_return (co_await h.join()).value(); }(std::move(h))));
  }
  EXPECT_TRUE(korvan::testing::eventually([&] { return clock.pending_deadlines() == 0; }, 5s));
}

}  // namespace
}  // namespace korvan::async
