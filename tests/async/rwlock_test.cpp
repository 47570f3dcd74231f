// The fair read-write lock: readers share it, a writer waits for them and holds it alone, and a
// writer that asked is let in before readers that asked after it, however many keep coming.
#include "async/rwlock.h"

#include <atomic>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/sync.h"
#include "async/task.h"
#include "async/time.h"
#include "support/async/eventually.h"
#include "support/async/run.h"

namespace korvan::async {
namespace {

using namespace std::chrono_literals;

TEST(RwLock, ReadersShareAndAWriterWaitsForThemAlone) {
  Runtime rt;
  RwLock lock;
  auto r1 = testing::run_task(rt, lock.read());
  auto r2 = testing::run_task(rt, lock.read());
  EXPECT_EQ(lock.readers(), 2u);
  std::atomic<bool> written{false};
  auto writer = spawn(rt.executor(), [&]() -> Task<void> {
    auto w = co_await lock.write();
    written = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(written);
  r1.unlock();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(written);
  r2.unlock();
  EXPECT_TRUE(testing::eventually([&] { return written.load(); }));
  (void)testing::run_task(rt, writer.join());
  EXPECT_FALSE(lock.written());
}

TEST(RwLock, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
  Runtime rt;
  RwLock lock;
  auto first = testing::run_task(rt, lock.read());
  std::vector<int> order;
  std::mutex mu;
  auto note = [&](int n) {
    std::lock_guard l(mu);
    order.push_back(n);
  };
  auto writer = spawn(rt.executor(), [&]() -> Task<void> {
    auto w = co_await lock.write();
    note(0);
  });
  ASSERT_TRUE(testing::eventually([&] { return !lock.written(); }));
  std::this_thread::sleep_for(20ms);  // the writer is in line
  std::vector<JoinHandle<void>> readers;
  for (int i = 1; i <= 50; ++i) {
    readers.push_back(spawn(rt.executor(), [&, i]() -> Task<void> {
      auto r = co_await lock.read();
      note(i);
    }));
  }
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(order.empty());  // the late readers wait behind the writer
  }
  first.unlock();
  (void)testing::run_task(rt, writer.join());
  for (auto& r : readers) (void)testing::run_task(rt, r.join());
  ASSERT_EQ(order.size(), 51u);
  EXPECT_EQ(order.front(), 0);
}

TEST(RwLock, ACancelledWaitLeavesTheLine) {
  Runtime rt;
  RwLock lock;
  auto reader = testing::run_task(rt, lock.read());
  auto writer = spawn(rt.executor(), [&]() -> Task<void> { auto w = co_await lock.write(); });
  std::this_thread::sleep_for(20ms);
  writer.abort();
  auto joined = testing::run_task(rt, writer.join());
  EXPECT_FALSE(joined);
  // Nobody is left in front of a new reader or writer.
  auto second = testing::run_task(rt, lock.read());
  reader.unlock();
  second.unlock();
  auto w = testing::run_task(rt, lock.write());
  EXPECT_TRUE(lock.written());
}

}  // namespace
}  // namespace korvan::async
