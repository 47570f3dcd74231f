// next(): the one waiting operation of the result queue, on the async kit's runtime.
#include <atomic>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "async/time.h"
#include "base/clock.h"
#include "tasks/results.h"

#include "support/async/eventually.h"
#include "support/clock/manual_clock.h"

namespace korvan::tasks::results {
namespace {

using namespace std::chrono_literals;

TaskExecutionResult result_of(std::string id) {
  TaskExecutionResult r;
  r.task_id = "task-" + id;
  r.execution_id = std::move(id);
  return r;
}

class ResultQueueNextTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<ResultQueue> q = std::make_shared<ResultQueue>(clock);
  async::Runtime rt{async::Runtime::Options{.threads = 2}};

  async::JoinHandle<ResultQueue::HandOut> spawn_next() {
    return async::spawn(rt.executor(), [q = q]() -> async::Task<ResultQueue::HandOut> {
      co_return co_await q->next();
    });
  }
  // The id handed out. A lost wake-up hangs here until the test's time limit.
  std::string wait(async::JoinHandle<ResultQueue::HandOut>& h) {
    auto r = rt.block_on(h.join());
    if (!r) {
      ADD_FAILURE() << fmt::format("{:#}", r.error());
      return "";
    }
    return r->result.execution_id;
  }
  // Until `n` calls of next() are registered to be woken: they looked, found nothing to hand out
  // and wait now.
  void until_waiting(size_t n) {
    ASSERT_TRUE(korvan::testing::eventually([&] { return q->waiting() == n; })) << q->waiting() << " waiting";
  }
};

TEST_F(ResultQueueNextTest, OnAnEmptyQueueWaitsUntilAPush) {
  auto h = spawn_next();
  until_waiting(1);
  EXPECT_FALSE(h.is_finished());
  q->push(result_of("a"));
  EXPECT_EQ(wait(h), "a");
  EXPECT_EQ(q->undelivered(), 1u);  // handed out, still queued until handed_over
}

TEST_F(ResultQueueNextTest, AStaleResultWakesNobody) {
  q->clear();
  auto h = spawn_next();
  until_waiting(1);
  q->push_from(0, result_of("stale"));
  EXPECT_EQ(q->waiting(), 1u) << "the stale result woke the waiter";
  q->push(result_of("fresh"));
  EXPECT_EQ(wait(h), "fresh");
}

TEST_F(ResultQueueNextTest, WaitsOutTheTenSecondWindowOnTheClock) {
  q->new_stream();
  q->stream_established();
  q->push(result_of("a"));
  auto h = spawn_next();
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(9s);
  ASSERT_TRUE(clock.wait_for_deadlines(1));  // asleep again, the same deadline
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  EXPECT_EQ(wait(h), "a");
}

TEST_F(ResultQueueNextTest, AStreamNotYetEstablishedHasNoDeadline) {
  q->push(result_of("a"));
  q->new_stream();
  auto h = spawn_next();
  until_waiting(1);
  EXPECT_EQ(clock.pending_deadlines(), 0u);
  clock.advance(60s);
  EXPECT_EQ(clock.fired_deadlines(), 0u);
  EXPECT_FALSE(h.is_finished());
  q->stream_established();  // wakes it; now it sleeps until the window ends
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_FALSE(h.is_finished());
  clock.advance(10s);
  EXPECT_EQ(wait(h), "a");
}

TEST_F(ResultQueueNextTest, AnAnnouncementEndsTheWaitAtOnce) {
  q->push(result_of("a"));
  q->new_stream();
  q->stream_established();
  auto h = spawn_next();
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  q->backend_acknowledges();
  EXPECT_EQ(wait(h), "a");
}

TEST_F(ResultQueueNextTest, WithEverythingMarkedANewStreamHandsOutAgain) {
  q->new_stream();
  q->backend_acknowledges();
  q->push(result_of("a"));
  q->handed_over("a", q->stream());
  auto h = spawn_next();
  until_waiting(1);
  q->acknowledged("other");
  EXPECT_EQ(q->waiting(), 1u) << "an acknowledgement woke the waiter";
  q->new_stream();  // wakes it, but the new stream is not established: it waits again
  until_waiting(1);
  EXPECT_FALSE(h.is_finished());
  q->backend_acknowledges();
  EXPECT_EQ(wait(h), "a");
}

TEST_F(ResultQueueNextTest, ACancelledWaitLeavesTheQueueAsItWas) {
  q->new_stream();
  q->stream_established();
  q->push(result_of("a"));
  auto h = spawn_next();
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  h.abort();
  auto r = rt.block_on(h.join());
  EXPECT_FALSE(r);
  EXPECT_EQ(q->undelivered(), 1u);
  clock.advance(10s);
  auto again = spawn_next();
  EXPECT_EQ(wait(again), "a");
}

TEST_F(ResultQueueNextTest, EveryWaiterIsWoken) {
  std::vector<async::JoinHandle<ResultQueue::HandOut>> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(spawn_next());
  until_waiting(4);
  q->push(result_of("a"));
  for (auto& h : hs) EXPECT_EQ(wait(h), "a");
}

TEST_F(ResultQueueNextTest, APushRacingTheLookIsNeverMissed) {
  // The push lands anywhere between the spawn and the wait; a lost wake-up hangs that round.
  for (int i = 0; i < 300; ++i) {
    auto h = spawn_next();
    if (i % 3 == 1) std::this_thread::yield();
    q->push(result_of(std::to_string(i)));
    ASSERT_EQ(wait(h), std::to_string(i)) << "round " << i;
    q->handed_over(std::to_string(i), q->stream());
  }
  EXPECT_EQ(q->undelivered(), 0u);
}

// Many parties at once; run under ThreadSanitizer by scripts/tsan.
TEST(ResultQueueStorm, PushClearAndStreamsFromManyThreads) {
  ManualClock clock;
  auto q = std::make_shared<ResultQueue>(clock);
  async::Runtime rt{async::Runtime::Options{.threads = 3}};
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> handed{0};

  auto forwarder = async::spawn(rt.executor(), [q, &handed]() -> async::Task<void> {
    for (;;) {
      auto [r, stream] = co_await q->next();
      q->handed_over(r.execution_id, stream);
      if (handed.fetch_add(1) % 7 == 0) q->acknowledged(r.execution_id);
    }
  });

  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        auto r = result_of(fmt::format("{}-{}", t, i));
        r.stdout_text.assign(static_cast<size_t>(i % 5) * 4096, 'o');
        if (i % 2) {
          q->push(std::move(r));
        } else {
          q->push_from(q->generation(), std::move(r));
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(7);
    while (!stop.load()) {
      switch (rng() % 6) {
        case 0: (void)q->clear(); break;
        case 1: q->new_stream(); break;
        case 2: q->stream_established(); break;
        case 3: q->backend_acknowledges(); break;
        case 4: clock.advance(3s); break;
        case 5: (void)q->last_backend_acknowledged(); break;
      }
      EXPECT_LE(q->undelivered(), ResultQueue::kMaxResults);
      std::this_thread::yield();
    }
  });
  for (int t = 0; t < 3; ++t) threads[t].join();
  stop = true;
  threads.back().join();

  // Settle into a stream that acknowledges: whatever is left is handed out and marked.
  q->new_stream();
  q->backend_acknowledges();
  q->push(result_of("last"));
  for (int i = 0; i < 500 && q->look().result; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(q->look().result);
  forwarder.abort();
  (void)rt.block_on(forwarder.join());
  EXPECT_GT(handed.load(), 0u);
  const size_t left = q->undelivered();
  EXPECT_EQ(q->clear(), left);
  EXPECT_EQ(q->undelivered(), 0u);
}

}  // namespace
}  // namespace korvan::tasks::results
