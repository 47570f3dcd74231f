#include "async/semaphore.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.h"
#include "support/async/eventually.h"
#include "support/async/run.h"

namespace korvan::async {
namespace {

TEST(AsyncSemaphore, ServesWaitsInTheOrderAsked) {
  Runtime rt;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  std::mutex mu;
  std::vector<int> order;
  std::vector<JoinHandle<void>> waits;
  for (int i = 0; i < 5; ++i) {
    waits.push_back(spawn(rt.executor(), [&, i]() -> Task<void> {
      auto permit = co_await sem.acquire();
      std::lock_guard lock(mu);
      order.push_back(i);
    }));
    ASSERT_TRUE(testing::eventually([&] { return sem.waiting() == size_t(i + 1); }));
  }
  // A cancelled wait gives up its place; the next moves up.
  waits[2].abort();
  ASSERT_TRUE(testing::eventually([&] { return sem.waiting() == 4u; }));
  // Nobody jumps the line while others wait.
  EXPECT_FALSE(sem.try_acquire().has_value());
  held.reset();
  for (auto& w : waits) (void)testing::run_task(rt, w.join());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, BlockingJobsReachTheirRuntime) {
  Runtime rt;
  EXPECT_FALSE(runtime_executor().has_value());
  bool found = testing::run_task(rt, blocking([] { return runtime_executor().has_value(); }));
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace korvan::async
