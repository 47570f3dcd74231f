// The scheduler loop: the task that runs the scheduled tasks of the task table when they are
// due, until the service shuts down.
//
// It logs "Task scheduler started", then every kCycle (on the scheduler's clock) runs one cycle,
// TaskScheduler::check_and_execute_due_tasks, which never waits for the runs it starts. It looks
// at the ShutdownFlag before each sleep ("Task scheduler shutting down") and ends its sleep when
// the flag is set; runs already started go on to their end.
#pragma once

#include <chrono>
#include <memory>

#include "async/flags.h"
#include "async/runtime.h"
#include "tasks/scheduler.h"

namespace korvan::tasks::scheduler {

inline constexpr std::chrono::seconds kCycle{15};

// The loop's task body; the service spawns it once, detached, at start-up.
async::Task<void> run(std::shared_ptr<TaskScheduler> scheduler, ShutdownFlag shutdown);

}  // namespace korvan::tasks::scheduler
