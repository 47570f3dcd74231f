#include "tasks/scheduler_loop.h"

namespace korvan::tasks::scheduler {

async::Task<void> run(std::shared_ptr<TaskScheduler> /*scheduler*/, ShutdownFlag /*shutdown*/) { co_return; }

}  // namespace korvan::tasks::scheduler
