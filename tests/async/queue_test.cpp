#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/queue.h"
#include "async/task.h"
#include "async/time.h"
#include "support/async/run.h"
#include "support/async/stepped.h"
#include "support/clock/manual_clock.h"

namespace korvan::async {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

TEST(AsyncQueue, ReceiverSeesClosedOnlyAfterEverySenderIsGoneAndItemsAreTaken) {
  Runtime rt;
  run_task(rt, []() -> Task<void> {
    auto [tx, rx] = bounded<int>(4);
    auto tx2 = tx;
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_TRUE(co_await tx2.send(2));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_receive().value(), 1);
    EXPECT_EQ(rx.try_receive().value(), 2);
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Empty);  // tx2 still alive
    EXPECT_TRUE(co_await tx2.send(3));
    { auto gone = std::move(tx2); }
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(3));
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    EXPECT_EQ(rx.try_receive().error(), ReceiveError::Closed);
  }());
}

TEST(AsyncQueue, SendersSeeClosedOnceTheReceiverIsGoneOrClosed) {
  Runtime rt;
  run_task(rt, []() -> Task<void> {
    {
      auto [tx, rx] = bounded<int>(1);
      auto utx_rx = unbounded<int>();
      { auto gone = std::move(rx); }
      { auto gone = std::move(utx_rx.second); }
      EXPECT_TRUE(tx.is_closed());
      EXPECT_FALSE(co_await tx.send(1));
      int v = 5;
      EXPECT_EQ(tx.try_send(std::move(v)).error(), SendError::Closed);
      EXPECT_EQ(v, 5);  // left with the caller
      EXPECT_FALSE(utx_rx.first.send(1));
    }
    {
      // close(): no more sends, but what is queued can still be taken.
      auto [tx, rx] = unbounded<std::string>();
      EXPECT_TRUE(tx.send("kept"));
      rx.close();
      EXPECT_FALSE(tx.send("refused"));
      EXPECT_EQ(co_await rx.receive(), std::optional<std::string>("kept"));
      EXPECT_EQ(co_await rx.receive(), std::nullopt);
    }
  }());
}

TEST(AsyncQueue, BoundedSendWaitsWhileFullAndWakesWhenTheReceiverIsDropped) {
  Runtime rt;
  run_task(rt, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    int full = 2;
    EXPECT_EQ(tx.try_send(std::move(full)).error(), SendError::Full);
    auto blocked = spawn(ex, [](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(2); }(tx));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(1));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(2));
    EXPECT_TRUE((co_await blocked.join()).value());
  }());

  // On a context of the test's own thread: once it has settled, a send that has not ended is
  // waiting for room.
  korvan::testing::Stepped ctx;
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(3));
  auto waiting = spawn(ctx.executor(), [](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(4); }(tx));
  ctx.settle();
  EXPECT_FALSE(waiting.is_finished()) << "a send into a full queue did not wait";
  { auto gone = std::move(rx); }
  ASSERT_TRUE(ctx.run_until([&] { return waiting.is_finished(); }));
  std::optional<bool> sent;
  spawn(ctx.executor(), [](JoinHandle<bool> h, std::optional<bool>& sent) -> Task<void> {
    sent = (co_await h.join()).value();
  }(std::move(waiting), sent));
  ctx.settle();
  EXPECT_EQ(sent, std::optional<bool>(false));  // woke up to a closed queue
}

TEST(AsyncQueue, CancelledSendAndReceiveMoveNothing) {
  Runtime rt;
  ManualClock clock;
  run_task(rt, [&]() -> Task<void> {
    auto [tx, rx] = bounded<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_FALSE(co_await with_timeout(real_clock(), 10ms, [](Sender<int>& tx) -> Task<void> {
      co_await tx.send(2);
    }(tx)));
    EXPECT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_receive().value(), 1);
    auto r = co_await with_timeout(real_clock(), 10ms, rx.receive());
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(co_await tx.send(7));  // the cancelled receive left the queue usable
    EXPECT_EQ(rx.try_receive().value(), 7);
  }());
}

// A sender that sends without pause (a terminal printing flat out, through its forwarder) must
// not take every place as it frees up: another sender's one item goes in as soon as the places
// ahead of it in line have gone.
TEST(AsyncQueue, WaitingSendersAreServedInTurnSoABusySenderCannotStarveAnother) {
  Runtime rt;
  run_task(rt, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded<int>(2);
    auto busy = spawn(ex, [](Sender<int> tx) -> Task<void> {
      for (int i = 0; i < 10000; ++i) {
        if (!co_await tx.send(i)) co_return;
      }
    }(tx));
    auto let_others_run = []() -> Task<void> { co_await asio::post(asio::use_awaitable); };
    co_await let_others_run();  // the busy one fills the queue and waits
    auto one = spawn(ex, [](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(-1); }(tx));
    co_await let_others_run();  // the other waits too, behind the busy one
    int taken_before = 0;
    for (; taken_before < 100; ++taken_before) {
      auto v = co_await rx.receive();
      if (!v || *v == -1) break;
      co_await let_others_run();
    }
    EXPECT_LE(taken_before, 3) << "the other sender's item waited behind the busy sender's";
    EXPECT_TRUE((co_await one.join()).value());
    rx.close();
    (void)co_await busy.join();
  }());
}

// A waiting sender that gives up (cancelled) leaves the line: those behind it still get places.
TEST(AsyncQueue, ASenderThatGivesUpWhileWaitingDoesNotHoldUpThoseBehindIt) {
  Runtime rt;
  run_task(rt, []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = bounded<int>(1);
    EXPECT_TRUE(co_await tx.send(1));
    EXPECT_FALSE(co_await with_timeout(real_clock(), 10ms, [](Sender<int>& tx) -> Task<void> {
      co_await tx.send(2);
    }(tx)));  // first in line, then gone
    auto behind = spawn(ex, [](Sender<int> tx) -> Task<bool> { co_return co_await tx.send(3); }(tx));
    co_await asio::post(asio::use_awaitable);
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(1));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(3));
    EXPECT_TRUE((co_await behind.join()).value());
    EXPECT_TRUE(co_await tx.send(4));  // a new sender finds nobody in line
    EXPECT_EQ(rx.try_receive().value(), 4);
  }());
}

TEST(AsyncQueue, ManyProducersOnManyThreadsDeliverEverythingInPerProducerOrder) {
  Runtime rt;
  constexpr int kProducers = 8, kEach = 2000;
  auto [tx, rx] = bounded<std::pair<int, int>>(16);
  auto utx_rx = unbounded<std::pair<int, int>>();
  auto& utx = utx_rx.first;
  for (int p = 0; p < kProducers; ++p) {
    if (p % 2 == 0) {
      spawn(rt.executor(), [](Sender<std::pair<int, int>> tx, int p) -> Task<void> {
        for (int i = 0; i < kEach; ++i) co_await tx.send({p, i});
      }(tx, p));
    }
  }
  // Producers on plain threads, for the unbounded queue.
  std::vector<std::thread> threads;
  for (int p = 1; p < kProducers; p += 2) {
    threads.emplace_back([tx = utx, p]() mutable {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send({p, i}));
    });
  }
  { auto gone = std::move(tx); }
  { auto gone = std::move(utx); }
  std::map<int, int> next;
  size_t total = run_task(rt, [&]() -> Task<size_t> {
    size_t n = 0;
    for (auto* r : {&rx, &utx_rx.second}) {
      while (auto v = co_await r->receive()) {
        EXPECT_EQ(next[v->first], v->second) << "producer " << v->first;
        next[v->first] = v->second + 1;
        ++n;
      }
    }
    co_return n;
  }());
  for (auto& t : threads) t.join();
  EXPECT_EQ(total, size_t{kProducers} * kEach);
}

TEST(AsyncQueue, PickLosesNothingUnderLoadEvenWhenCancelled) {
  Runtime rt;
  constexpr int kEach = 1500;
  auto [atx, arx] = bounded<int>(8);
  auto [btx, brx] = unbounded<int>();
  spawn(rt.executor(), [](Sender<int> tx) -> Task<void> {
    for (int i = 0; i < kEach; ++i) co_await tx.send(i);
  }(std::move(atx)));
  std::thread producer([tx = std::move(btx)]() mutable {
    for (int i = 0; i < kEach; ++i) tx.send(kEach + i);
  });
  std::vector<int> seen;
  run_task(rt, [&]() -> Task<void> {
    std::mt19937 rng(7);
    bool a_open = true, b_open = true;
    int timeouts = 0;
    while (a_open || b_open) {
      // Each pick may be cut short at any moment; what it has not returned stays queued.
      auto r = co_await with_timeout(real_clock(), std::chrono::microseconds(rng() % 200),
                                     pick(arx, brx, rng));
      if (!r) {
        ++timeouts;
        continue;
      }
      if (r->index() == 0) {
        if (auto& v = std::get<0>(*r)) seen.push_back(*v); else a_open = false;
      } else {
        if (auto& v = std::get<1>(*r)) seen.push_back(*v); else b_open = false;
      }
    }
    (void)timeouts;
  }());
  producer.join();
  ASSERT_EQ(seen.size(), size_t{2 * kEach});
  std::set<int> unique(seen.begin(), seen.end());
  EXPECT_EQ(unique.size(), size_t{2 * kEach});
}

TEST(AsyncQueue, PickChoosesEitherReadyQueueWithEqualOdds) {
  Runtime rt;
  run_task(rt, []() -> Task<void> {
    auto [atx, arx] = unbounded<int>();
    auto [btx, brx] = unbounded<int>();
    std::mt19937 rng(1234);
    int from_a = 0;
    constexpr int kRounds = 1000;
    for (int i = 0; i < kRounds; ++i) {
      atx.send(i);
      btx.send(i);
      auto r = co_await pick(arx, brx, rng);
      from_a += r.index() == 0 ? 1 : 0;
      // The other queue kept its item.
      EXPECT_EQ((r.index() == 0 ? brx : arx).try_receive().value(), i);
    }
    EXPECT_GT(from_a, kRounds * 4 / 10);
    EXPECT_LT(from_a, kRounds * 6 / 10);
  }());
}

}  // namespace
}  // namespace korvan::async
