#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/queue.h"
#include "async/sync.h"
#include "async/task.h"
#include "async/time.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"

namespace korvan::async {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

// Counts the frames unwound: a guard is released when its coroutine frame unwinds.
struct Guard {
  std::atomic<int>* released;
  explicit Guard(std::atomic<int>* r) : released(r) {}
  Guard(const Guard&) = delete;
  ~Guard() { released->fetch_add(1); }
};

TEST(AsyncTaskSet, AbortEndsTasksWaitingOnTimerQueueSocketBlockingPoolAndLocksPromptly) {
  Runtime rt;
  std::atomic<int> started{0}, released{0};
  auto [tx, rx] = bounded<int>(1);
  auto receiver = std::make_shared<Receiver<int>>(std::move(rx));
  asio::local::stream_protocol::socket a(rt.context()), b(rt.context());
  asio::local::connect_pair(a, b);
  Mutex mutex;
  auto held = std::make_shared<std::optional<Mutex::Guard>>(mutex.try_lock());
  Notify notify;
  std::atomic<bool> release_blocking{false};

  TaskSet set(rt.executor());
  set.spawn([&]() -> Task<void> {
    Guard g(&released);
    ++started;
    co_await sleep(real_clock(), 1h);
  });
  set.spawn([&]() -> Task<void> {
    Guard g(&released);
    ++started;
    co_await receiver->receive();
  });
  set.spawn([&]() -> Task<void> {
    Guard g(&released);
    ++started;
    char byte;
    co_await asio::async_read(a, asio::buffer(&byte, 1), asio::use_awaitable);
  });
  set.spawn([&]() -> Task<void> {
    Guard g(&released);
    ++started;
    co_await blocking([&] {
      while (!release_blocking) std::this_thread::sleep_for(1ms);
    });
  });
  set.spawn([&]() -> Task<void> {
    Guard g(&released);
    ++started;
    auto lock = co_await mutex.lock();
  });
  set.spawn([&]() -> Task<void> {
    Guard g(&released);
    ++started;
    co_await notify.notified();
  });
  while (started < 6) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(set.size(), 6u);

  auto begun = std::chrono::steady_clock::now();
  run_task(rt, set.shutdown(), 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s);
  EXPECT_EQ(released, 6);
  EXPECT_EQ(set.size(), 0u);
  // Nothing was taken or held on the way out.
  EXPECT_TRUE(tx.try_send(1).has_value());
  held->reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
  release_blocking = true;
}

TEST(AsyncTaskSet, AbortReachesATaskThatOnlyAwaitsRawAsioOperations) {
  Runtime rt;
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> steps{0};
    TaskSet set(rt.executor());
    for (int i = 0; i < 4; ++i) {
      set.spawn([&]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
          t.expires_after(0ms);
          co_await t.async_wait(asio::use_awaitable);
          ++steps;
        }
      });
    }
    while (steps < 100 * (round % 3 + 1)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    run_task(rt, set.shutdown(), 5s);
    EXPECT_EQ(set.size(), 0u);
  }
}

TEST(AsyncTaskSet, JoinAllWaitsForTasksToEndOnTheirOwn) {
  Runtime rt;
  ManualClock clock;
  std::atomic<int> done{0};
  TaskSet set(rt.executor());
  for (int i = 1; i <= 3; ++i) {
    set.spawn([](ManualClock& c, int i, std::atomic<int>& done) -> Task<void> {
      co_await sleep(c, std::chrono::seconds(i));
      ++done;
    }(clock, i, done));
  }
  ASSERT_TRUE(clock.wait_for_deadlines(3));
  auto joined = spawn(rt.executor(), set.join_all());
  clock.advance(2s);
  while (done < 2) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(joined.is_finished());
  clock.advance(1s);
  run_task(rt, [](JoinHandle<void> j) -> Task<void> { EXPECT_TRUE(co_await j.join()); }(std::move(joined)));
  EXPECT_EQ(done, 3);
}

TEST(AsyncTask, JoinGivesTheValueTheFailureOrTheCancellation) {
  Runtime rt;
  run_task(rt, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto value = spawn(ex, []() -> Task<std::string> { co_return "done"; }());
    EXPECT_EQ((co_await value.join()).value(), "done");

    auto failed = spawn(ex, []() -> Task<int> {
      throw std::runtime_error("boom");
      co_return 1;
    }());
    auto f = co_await failed.join();
    EXPECT_FALSE(f);
    if (f) co_return;
    EXPECT_EQ(fmt::format("{}", f.error()), "task failed: boom");
    EXPECT_NE(f.error().find<JoinError>(), nullptr);
    EXPECT_EQ(f.error().find<JoinError>()->kind, JoinError::Kind::Failed);

    auto [tx, rx] = bounded<int>(1);
    auto waiting = spawn(ex, [](Receiver<int> rx) -> Task<int> {
      co_return (co_await rx.receive()).value_or(-1);
    }(std::move(rx)));
    waiting.abort();
    auto c = co_await waiting.join();
    EXPECT_FALSE(c);
    if (c) co_return;
    EXPECT_EQ(fmt::format("{}", c.error()), "task was cancelled");
    EXPECT_EQ(c.error().find<JoinError>()->kind, JoinError::Kind::Cancelled);
    EXPECT_TRUE(tx.is_closed());  // the aborted task's receiver was released
  }());
}

TEST(AsyncTask, AbortBeforeTheTaskFirstRunsStillCancelsIt) {
  Runtime rt(Runtime::Options{.threads = 1});
  run_task(rt, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    bool ran = false;
    auto h = spawn(ex, [](bool& ran) -> Task<void> {
      ran = true;
      co_return;
    }(ran));
    h.abort();
    auto r = co_await h.join();
    EXPECT_FALSE(r);
    EXPECT_FALSE(ran);
  }());
}

TEST(AsyncRuntime, BlockingRunsOffTheRuntimeThreadsAndPassesExceptions) {
  Runtime rt(Runtime::Options{.threads = 2});
  run_task(rt, []() -> Task<void> {
    auto io_thread = std::this_thread::get_id();
    auto job_thread = co_await blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(job_thread, io_thread);
    bool threw = false;
    try {
      co_await blocking([]() -> int { throw std::logic_error("bad job"); });
    } catch (const std::logic_error& e) {
      threw = std::string(e.what()) == "bad job";
    }
    EXPECT_TRUE(threw);
    int sum = 0;
    for (int i = 0; i < 100; ++i) sum += co_await blocking([i] { return i; });
    EXPECT_EQ(sum, 4950);
  }());
}

TEST(AsyncRuntime, ShutdownUnwindsTasksStillSuspended) {
  std::atomic<int> released{0};
  auto [tx, rx] = unbounded<int>();
  {
    Runtime rt;
    ManualClock clock;
    std::atomic<int> started{0};
    spawn(rt.executor(), [](Receiver<int> rx, std::atomic<int>& s, std::atomic<int>& r) -> Task<void> {
      Guard g(&r);
      ++s;
      co_await rx.receive();
    }(std::move(rx), started, released));
    spawn(rt.executor(), [](ManualClock& c, std::atomic<int>& s, std::atomic<int>& r) -> Task<void> {
      Guard g(&r);
      ++s;
      co_await sleep(c, 1h);
    }(clock, started, released));
    spawn(rt.executor(), [](std::atomic<int>& s, std::atomic<int>& r) -> Task<void> {
      Guard g(&r);
      ++s;
      co_await sleep(real_clock(), 1h);
    }(started, released));
    while (started < 3) std::this_thread::sleep_for(1ms);
    rt.shutdown();
    EXPECT_EQ(released, 3);
  }
  EXPECT_TRUE(tx.is_closed());  // the receiver went with its task
}

// A wake-up from a thread outside the runtime (a gRPC completion, say) may come while the
// runtime its waiter belongs to is being destroyed; under the sanitizer, neither side may touch
// what the other has freed. The rounds move the wake-up across the shutdown a microsecond at a
// time.
TEST(AsyncRuntime, AWakeFromOutsideRacingTheShutdownTouchesNothingFreed) {
  for (int round = 0; round < 300; ++round) {
    Notify notify;
    std::atomic<int> released{0};
    auto rt = std::make_unique<Runtime>(Runtime::Options{.threads = 1});
    for (int i = 0; i < 4; ++i) {
      spawn(rt->executor(), [](Notify& n, std::atomic<int>& r) -> Task<void> {
        Guard g(&r);
        co_await n.notified();
      }(notify, released));
    }
    while (notify.waiting() < 4) std::this_thread::sleep_for(100us);
    std::atomic<bool> go{false};
    std::thread waker([&] {
      while (!go) {
      }
      const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(round);
      while (std::chrono::steady_clock::now() < at) {
      }
      notify.notify_all();
    });
    go = true;
    rt.reset();
    waker.join();
    EXPECT_EQ(released, 4) << "round " << round;
  }
}

}  // namespace
}  // namespace korvan::async
