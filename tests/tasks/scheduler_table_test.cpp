#include <gtest/gtest.h>

#include "tasks/results.h"
#include "tasks/scheduler.h"

namespace korvan::tasks::scheduler {
namespace {

TEST(TaskScheduler, ClearDropsEveryTaskAndCountsThem) {
  auto queue = std::make_shared<results::ResultQueue>();
  auto scheduler = TaskScheduler::create("agent-1", queue);
  EXPECT_EQ(scheduler->clear(), 0u);
  scheduler->put(ScheduledTask{.task_id = "a", .name = "A", .command = "true", .schedule = "every 60s"});
  scheduler->put(ScheduledTask{.task_id = "b", .name = "B", .command = "true", .schedule = "every 60s"});
  scheduler->put(ScheduledTask{.task_id = "a", .name = "A again", .command = "true", .schedule = "every 60s"});
  EXPECT_EQ(scheduler->size(), 2u);
  EXPECT_EQ(scheduler->clear(), 2u);
  EXPECT_EQ(scheduler->size(), 0u);
  EXPECT_EQ(scheduler->running(), 0u);
  EXPECT_EQ(scheduler->results(), queue);
}

}  // namespace
}  // namespace korvan::tasks::scheduler
