#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <csignal>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/signal.h"
#include "async/sync.h"
#include "async/task.h"
#include "async/time.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/async/stepped.h"
#include "support/clock/manual_clock.h"

namespace korvan::async {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

TEST(AsyncOneshot, DeliversTheValueOrReportsTheOtherSideGone) {
  Runtime rt;
  run_task(rt, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    {
      auto [tx, rx] = oneshot<std::string>();
      spawn(ex, [](OneshotSender<std::string> tx) -> Task<void> {
        EXPECT_TRUE(tx.send("answer"));
        co_return;
      }(std::move(tx)));
      EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("answer"));
    }
    {
      auto [tx, rx] = oneshot<int>();
      EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);
      { auto gone = std::move(tx); }
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
      EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
    }
    {
      auto [tx, rx] = oneshot<int>();
      { auto gone = std::move(rx); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(tx.send(1));
    }
  }());
}

// The sender is then the last owner of the shared state: it must let go of the state's lock
// before the state goes (ThreadSanitizer sees an unlock of freed memory otherwise).
TEST(AsyncOneshot, ASenderDroppedUnsentAfterItsReceiverFreesTheStateCleanly) {
  std::optional<OneshotSender<std::string>> tx;
  {
    auto [sender, receiver] = oneshot<std::string>();
    tx.emplace(std::move(sender));
  }
  EXPECT_TRUE(tx->is_closed());
  tx.reset();
  {
    auto [sender, receiver] = oneshot<int>();  // destroyed receiver first, then sender
  }
}

TEST(AsyncNotify, APermitLeftBeforeTheWaitIsNotLost) {
  Runtime rt;
  ManualClock clock;
  run_task(rt, [&]() -> Task<void> {
    Notify n;
    n.notify_one();
    n.notify_one();  // permits do not add up
    co_await n.notified();
    // The second notify_one left nothing behind.
    EXPECT_FALSE(co_await with_timeout(real_clock(), 20ms, n.notified()));
    n.notify_one();
    EXPECT_TRUE(co_await with_timeout(clock, 1s, n.notified()));
  }());
}

TEST(AsyncNotify, NotifyAllWakesEveryWaiterAndNotifyOneWakesOne) {
  Runtime rt;
  Notify n;
  std::atomic<int> woke{0};
  TaskSet set(rt.executor());
  for (int i = 0; i < 5; ++i) {
    set.spawn([](Notify& n, std::atomic<int>& woke) -> Task<void> {
      co_await n.notified();
      ++woke;
    }(n, woke));
  }
  // Once every task has gone to sleep, one notify_one wakes exactly one.
  while (n.waiting() < 5) std::this_thread::sleep_for(1ms);
  n.notify_one();
  EXPECT_EQ(n.waiting(), 4u);  // exactly one left its wait
  while (woke < 1) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(n.waiting(), 4u);
  n.notify_all();
  run_task(rt, set.join_all());
  EXPECT_EQ(woke, 5);
}

TEST(AsyncMutex, GuardsAcrossAwaitsAndACancelledLockTakesNothing) {
  Runtime rt;
  Mutex mu;
  std::atomic<int> inside{0}, max_inside{0}, total{0};
  TaskSet set(rt.executor());
  for (int i = 0; i < 16; ++i) {
    set.spawn([&]() -> Task<void> {
      for (int k = 0; k < 50; ++k) {
        auto g = co_await mu.lock();
        int now = ++inside;
        int m = max_inside;
        while (now > m && !max_inside.compare_exchange_weak(m, now)) {
        }
        co_await sleep(real_clock(), 0ms);
        --inside;
        ++total;
      }
    });
  }
  run_task(rt, set.join_all());
  EXPECT_EQ(max_inside, 1);
  EXPECT_EQ(total, 16 * 50);

  ManualClock clock;
  run_task(rt, [&]() -> Task<void> {
    auto held = mu.try_lock();
    EXPECT_TRUE(held);
    if (!held) co_return;
    EXPECT_FALSE(mu.try_lock());
    auto r = co_await with_timeout(real_clock(), 10ms, mu.lock());
    EXPECT_FALSE(r.has_value());
    held->unlock();
    EXPECT_TRUE(mu.try_lock());
  }());
}

TEST(AsyncWatchedBool, CopiesShareTheFlagAndWaitersWakeOnTheValue) {
  korvan::testing::Stepped ctx;
  WatchedBool cancel;
  auto token = cancel;
  EXPECT_FALSE(token.get());
  auto waiter = spawn(ctx.executor(), [](WatchedBool t) -> Task<void> {
    co_await t.wait_for(true);
  }(token));
  ctx.settle();
  EXPECT_FALSE(waiter.is_finished()) << "the wait ended on a false value";
  cancel.set(false);  // the value it already has: nobody wakes
  ctx.settle();
  EXPECT_FALSE(waiter.is_finished());
  cancel.set(true);
  cancel.set(true);  // again: nothing changes
  ASSERT_TRUE(ctx.run_until([&] { return waiter.is_finished(); }));
  EXPECT_TRUE(token.get());
  auto at_once = spawn(ctx.executor(), token.wait_for(true));
  ctx.settle();
  EXPECT_TRUE(at_once.is_finished());
}

TEST(AsyncWatchedBool, FirstTrueUntilTellsWhichCameFirstInOneWait) {
  Runtime rt;
  ManualClock clock;
  auto first = [](WatchedBool a, WatchedBool b, ManualClock& c, std::chrono::nanoseconds d) -> Task<int> {
    co_return co_await WatchedBool::first_true_until(a, b, c, deadline_after(c, d));
  };
  auto joined = [&](JoinHandle<int>& h) {
    return run_task(rt, [](JoinHandle<int>& h) -> Task<int> { co_return (co_await h.join()).value(); }(h));
  };
  struct Case {
    const char* what;
    bool a_set, b_set;  // set while the wait is on, the clock standing still
    int expected;
  };
  for (const Case& c : {Case{"a", true, false, 0}, Case{"b", false, true, 1}, Case{"time", false, false, -1}}) {
    WatchedBool a, b;
    auto h = spawn(rt.executor(), first(a, b, clock, 1h));
    ASSERT_TRUE(clock.wait_for_deadline_at(clock.steady_now() + 1h)) << c.what;
    if (c.a_set) a.set(true);
    if (c.b_set) b.set(true);
    if (!c.a_set && !c.b_set) clock.advance(1h);
    EXPECT_EQ(joined(h), c.expected) << c.what;
    // Whatever ended it, no wake-up is left behind.
    EXPECT_TRUE(korvan::testing::eventually([&] { return clock.pending_deadlines() == 0; }, 5s)) << c.what;
  }
  // Already true: no wait at all, and `a` is looked at first.
  WatchedBool yes(true), also(true), no;
  EXPECT_EQ(run_task(rt, first(no, also, clock, 1h)), 1);
  EXPECT_EQ(run_task(rt, first(yes, also, clock, 1h)), 0);
  EXPECT_EQ(run_task(rt, first(no, WatchedBool(), clock, 0s)), -1);
  EXPECT_EQ(clock.pending_deadlines(), 0u);
  // A cancelled wait ends at once and takes its wake-up with it.
  auto cancelled = spawn(rt.executor(), first(no, WatchedBool(), clock, 1h));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  cancelled.abort();
  EXPECT_FALSE(run_task(rt, [](JoinHandle<int> h) -> Task<bool> { co_return (co_await h.join()).has_value(); }(std::move(cancelled))));
  EXPECT_TRUE(korvan::testing::eventually([&] { return clock.pending_deadlines() == 0; }, 5s));
}

TEST(AsyncStartBlocking, EndsWithTheValueTheExceptionOrAsDropped) {
  Runtime rt;
  auto ex = rt.executor();
  auto wait_end = [&](auto& started) {
    return korvan::testing::eventually([&] { return started->ended.get(); }, 5s);
  };
  auto value = start_blocking(ex, [] { return std::string("answer"); });
  ASSERT_TRUE(wait_end(value));
  EXPECT_EQ(value->take(), "answer");

  auto thrown = start_blocking(ex, []() -> int { throw std::runtime_error("no route"); });
  ASSERT_TRUE(wait_end(thrown));
  EXPECT_THROW(
      {
        try {
          (void)thrown->take();
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "no route");
          throw;
        }
      },
      std::runtime_error);

  // A job the pool drops unrun (it is shutting down) still ends, as dropped.
  Runtime other;
  other.blocking_pool().shutdown();
  auto dropped = start_blocking(other.executor(), [] { return 1; });
  ASSERT_TRUE(wait_end(dropped));
  EXPECT_THROW((void)dropped->take(), std::runtime_error);

  // Without a runtime's pool (a bare io_context) the job runs at once on this thread.
  asio::io_context bare;
  auto inline_job = start_blocking(bare.get_executor(), [] { return 7; });
  EXPECT_TRUE(inline_job->ended.get());
  EXPECT_EQ(inline_job->take(), 7);
}

TEST(AsyncSignal, WaitsForTheSignalThroughTheRuntime) {
  Runtime rt;
  int sig = run_task(rt, []() -> Task<int> {
    std::vector<int> signals{SIGUSR1};  // (g++ 12 fails on a braced list inside co_await)
    // The raise comes from the race's other branch, on the same strand, once the signal set is
    // in place (the default action would end the test).
    auto r = co_await race(wait_for_signal(signals), []() -> Task<void> {
      co_await sleep(real_clock(), 5ms);
      ::raise(SIGUSR1);
      co_await sleep(real_clock(), std::chrono::hours(1));
    }());
    co_return r.index() == 0 ? std::get<0>(r) : -1;
  }());
  EXPECT_EQ(sig, SIGUSR1);
}

}  // namespace
}  // namespace korvan::async
