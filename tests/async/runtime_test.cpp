#include "async/runtime.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/async/eventually.h"
#include "support/async/io_thread.h"
#include "support/async/run.h"

namespace korvan::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::run_task;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A gate the test opens: jobs that wait on it hold their pool thread until then.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void wait() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool wait_for_waiters(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(AsyncRuntime, IoAndBlockingThreadsAreNamed) {
  Runtime rt;
  auto [io, job] = run_task(rt, []() -> Task<std::pair<std::string, std::string>> {
    std::string io_name = thread_name();
    std::string job_name = co_await blocking([] { return thread_name(); });
    co_return std::pair{io_name, job_name};
  }());
  EXPECT_EQ(io, "korvan-io");
  EXPECT_EQ(job, "korvan-blocking");
}

TEST(AsyncRuntime, SetThreadNameKeepsTheFirstFifteenBytes) {
  std::string name;
  std::thread([&] {
    set_thread_name("a-name-longer-than-the-kernel-keeps");
    name = thread_name();
  }).join();
  EXPECT_EQ(name, "a-name-longer-t");
}

// Jobs that block all at once each get a thread of their own up to the limit, even when threads
// are idle-but-notified at the moment of the post; the rest wait their turn and still run.
TEST(BlockingPoolTest, StartsAThreadForEachJobWaitingUpToTheLimit) {
  BlockingPool pool(4);
  Gate gate;
  std::atomic<int> done{0};
  // One thread first, idle once its job has ended.
  pool.post(detail::Job([&] { ++done; }));
  ASSERT_TRUE(eventually([&] { return done == 1; }));

  for (int i = 0; i < 6; ++i) {
    pool.post(detail::Job([&] {
      gate.wait();
      ++done;
    }));
  }
  ASSERT_TRUE(gate.wait_for_waiters(4));  // four at once: the limit, never more
  EXPECT_EQ(pool.thread_count(), 4u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return done == 7; }));
  pool.shutdown();
}

// A job that waits for another job it posts (a blocking call that needs a second blocking call)
// gets that one run on a thread of its own, even when it runs on a thread the pool started a
// moment ago: the pool may not count that thread as still on its way to the second job. The
// moment is short: the case is tried many times over, with the test's thread (and so the pool's
// threads, which inherit it) on one CPU, where the thread that starts another and the new one
// take turns.
TEST(BlockingPoolTest, AJobWaitingForAJobItPostedOnAFreshThreadGetsItRun) {
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { pthread_setaffinity_np(pthread_self(), sizeof set, &set); }
  } restore{before};
  for (int round = 0; round < 1500; ++round) {
    BlockingPool pool(4);
    std::promise<void> inner_ran;
    std::future<void> inner = inner_ran.get_future();
    std::promise<bool> outer_saw;
    std::future<bool> outer = outer_saw.get_future();
    pool.post(detail::Job([&] {
      pool.post(detail::Job([&] { inner_ran.set_value(); }));
      outer_saw.set_value(inner.wait_for(10s) == std::future_status::ready);
    }));
    ASSERT_EQ(outer.wait_for(60s), std::future_status::ready);
    ASSERT_TRUE(outer.get()) << "the job it posted waited for a thread in round " << round;
    pool.shutdown();
  }
}

// Threads without work leave after the linger; the pool starts new ones for later jobs.
TEST(BlockingPoolTest, IdleThreadsLeaveAndComeBackOnDemand) {
  BlockingPool pool(4, 50ms);
  Gate gate;
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i) {
    pool.post(detail::Job([&] {
      gate.wait();
      ++done;
    }));
  }
  ASSERT_TRUE(gate.wait_for_waiters(3));
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.release();
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  EXPECT_EQ(done, 3);

  std::atomic<bool> ran{false};
  pool.post(detail::Job([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  pool.shutdown();
  EXPECT_EQ(pool.thread_count(), 0u);
}

// A thread that leaves the pool may take its time to end (here a thread-local's destructor
// sleeps). Neither the io thread that posts the next job nor that job waits for it.
TEST(BlockingPoolTest, APostNeverWaitsForAThreadThatIsLeaving) {
  static std::atomic<bool> ending{false};
  static std::atomic<bool> ended{false};
  // Run again (--gtest_repeat), the thread of the run before may still be ending.
  if (ending) ASSERT_TRUE(eventually([] { return ended.load(); }));
  ending = false;
  ended = false;
  struct SlowEnd {
    ~SlowEnd() {
      ending = true;
      std::this_thread::sleep_for(3s);
      ended = true;
    }
  };
  Runtime rt(Runtime::Options{.blocking_idle_linger = 20ms});
  run_task(rt, []() -> Task<void> {
    co_await blocking([] {
      thread_local SlowEnd slow;
      (void)&slow;
    });
  }());
  ASSERT_TRUE(eventually([] { return ending.load(); }));

  const bool ended_before_the_next_job = run_task(rt, []() -> Task<bool> {
    co_return co_await blocking([] { return ended.load(); });
  }());
  EXPECT_FALSE(ended_before_the_next_job);
  testing::expect_io_thread_unheld(rt);
}

// Shutting down while threads are leaving, running or waiting: the running job ends, the queued
// one is dropped without running, nothing is left behind.
TEST(BlockingPoolTest, ShutdownDropsQueuedJobsAndWaitsForRunningOnes) {
  BlockingPool pool(1, 10ms);
  Gate gate;
  std::atomic<bool> first_done{false};
  std::atomic<bool> second_ran{false};
  pool.post(detail::Job([&] {
    gate.wait();
    first_done = true;
  }));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  pool.post(detail::Job([&] { second_ran = true; }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    gate.release();
  });
  pool.shutdown();
  releaser.join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace korvan::async
