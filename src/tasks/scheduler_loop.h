// The scheduler loop: the task that runs the scheduled tasks of the task table when they are
// due, until the service shuts down.
//
// In this build scheduled tasks are kept (the server can set and clear the table) but never
// run: run() returns at once.
#pragma once

#include <memory>

#include "async/flags.h"
#include "async/runtime.h"
#include "tasks/scheduler.h"

namespace korvan::tasks::scheduler {

// The loop's task body; the service spawns it once, detached, at start-up.
async::Task<void> run(std::shared_ptr<TaskScheduler> scheduler, ShutdownFlag shutdown);

}  // namespace korvan::tasks::scheduler
