// The fair read-write lock: readers share it, a writer waits for them and holds it alone, and a
// writer that asked is let in before readers that asked after it, however many keep coming.
#include "async/rwlock.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/sync.h"
#include "async/task.h"
#include "async/time.h"
#include "support/async/stepped.h"

namespace korvan::async {
namespace {

using namespace std::chrono_literals;

// The tests run their tasks on a context of their own thread: once it has settled, a task that
// has not taken the lock is waiting for it.
TEST(RwLock, ReadersShareAndAWriterWaitsForThemAlone) {
  korvan::testing::Stepped ctx;
  RwLock lock;
  std::optional<RwLock::ReadGuard> r1, r2;
  spawn(ctx.executor(), [](RwLock& lock, std::optional<RwLock::ReadGuard>& a,
                           std::optional<RwLock::ReadGuard>& b) -> Task<void> {
    a.emplace(co_await lock.read());
    b.emplace(co_await lock.read());
  }(lock, r1, r2));
  ctx.settle();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(lock.readers(), 2u);
  bool written = false;
  auto writer = spawn(ctx.executor(), [](RwLock& lock, bool& written) -> Task<void> {
    auto w = co_await lock.write();
    written = true;
  }(lock, written));
  ctx.settle();
  EXPECT_FALSE(written);
  r1->unlock();
  ctx.settle();
  EXPECT_FALSE(written) << "the writer went in beside a reader";
  r2->unlock();
  ASSERT_TRUE(ctx.run_until([&] { return writer.is_finished(); }));
  EXPECT_TRUE(written);
  EXPECT_FALSE(lock.written());
}

TEST(RwLock, AWaitingWriterGoesBeforeReadersThatCameAfterIt) {
  korvan::testing::Stepped ctx;
  RwLock lock;
  std::optional<RwLock::ReadGuard> first;
  spawn(ctx.executor(), [](RwLock& lock, std::optional<RwLock::ReadGuard>& into) -> Task<void> {
    into.emplace(co_await lock.read());
  }(lock, first));
  ctx.settle();
  ASSERT_TRUE(first);
  std::vector<int> order;
  auto writer = spawn(ctx.executor(), [](RwLock& lock, std::vector<int>& order) -> Task<void> {
    auto w = co_await lock.write();
    order.push_back(0);
  }(lock, order));
  ctx.settle();  // the writer is in line
  std::vector<JoinHandle<void>> readers;
  for (int i = 1; i <= 50; ++i) {
    readers.push_back(spawn(ctx.executor(), [](RwLock& lock, std::vector<int>& order, int i) -> Task<void> {
      auto r = co_await lock.read();
      order.push_back(i);
    }(lock, order, i)));
  }
  ctx.settle();
  EXPECT_TRUE(order.empty()) << "a late reader went in before the waiting writer";
  first->unlock();
  ASSERT_TRUE(ctx.run_until([&] {
    for (auto& r : readers) {
      if (!r.is_finished()) return false;
    }
    return writer.is_finished();
  }));
  ASSERT_EQ(order.size(), 51u);
  EXPECT_EQ(order.front(), 0);
}

TEST(RwLock, ACancelledWaitLeavesTheLine) {
  korvan::testing::Stepped ctx;
  RwLock lock;
  std::optional<RwLock::ReadGuard> reader;
  spawn(ctx.executor(), [](RwLock& lock, std::optional<RwLock::ReadGuard>& into) -> Task<void> {
    into.emplace(co_await lock.read());
  }(lock, reader));
  ctx.settle();
  ASSERT_TRUE(reader);
  auto writer = spawn(ctx.executor(), [](RwLock& lock) -> Task<void> { auto w = co_await lock.write(); }(lock));
  ctx.settle();
  ASSERT_FALSE(writer.is_finished());  // in line behind the reader
  writer.abort();
  ASSERT_TRUE(ctx.run_until([&] { return writer.is_finished(); }));
  // Nobody is left in front of a new reader or writer.
  std::optional<RwLock::ReadGuard> second;
  spawn(ctx.executor(), [](RwLock& lock, std::optional<RwLock::ReadGuard>& into) -> Task<void> {
    into.emplace(co_await lock.read());
  }(lock, second));
  ctx.settle();
  ASSERT_TRUE(second) << "the cancelled writer still holds the line";
  reader->unlock();
  second->unlock();
  std::optional<RwLock::WriteGuard> w;
  spawn(ctx.executor(), [](RwLock& lock, std::optional<RwLock::WriteGuard>& into) -> Task<void> {
    into.emplace(co_await lock.write());
  }(lock, w));
  ctx.settle();
  ASSERT_TRUE(w);
  EXPECT_TRUE(lock.written());
}

}  // namespace
}  // namespace korvan::async
