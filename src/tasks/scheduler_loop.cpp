#include "tasks/scheduler_loop.h"

#include <spdlog/spdlog.h>

#include "async/time.h"

namespace korvan::tasks::scheduler {

async::Task<void> run(std::shared_ptr<TaskScheduler> scheduler, ShutdownFlag shutdown) {
  spdlog::info("Task scheduler started");
  while (!shutdown.is_set()) {
    const bool slept = co_await async::sleep_unless(scheduler->clock(), kCycle, shutdown);
    if (!slept) co_return;
    co_await scheduler->check_and_execute_due_tasks();
  }
  spdlog::info("Task scheduler shutting down");
}

}  // namespace korvan::tasks::scheduler
