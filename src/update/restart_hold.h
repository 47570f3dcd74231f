// The hold of an update restart behind scheduled tasks still running and task results not yet
// delivered, and the two points of the service body where a staged update is acted on.
//
// A process started as a service restarts for an update by returning success from the service
// body; the service manager starts the new binary. Before that it waits while remote sessions
// are open, and for at most 15 minutes while scheduled tasks run or results are undelivered. A
// process not started as a service never restarts itself: it says once that an update is
// staged and keeps running the old binary.
//
//   // top of each registration pass
//   if (at_loop_top(is_service, restart_flag, wait, pending) == UpdateStep::Restart) co_return ok;
//   // top of each heartbeat round, only for a service with the flag set
//   if (is_service && restart_flag.is_set()) {
//     uint64_t sessions = co_await runtime.sessions_open();
//     if (at_heartbeat_round(restart_flag, wait, sessions, pending) == UpdateStep::Restart) ...
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "async/flags.h"
#include "base/clock.h"

namespace korvan {

// Work that holds an update restart back.
struct PendingWork {
  uint64_t running_tasks = 0;        // scheduled tasks running now
  uint64_t undelivered_results = 0;  // task results in the result queue not yet delivered
};

// The wait of one service body; one instance serves both check points, so a wait started at
// one continues at the other. Used from the service body's task only.
class UpdateWait {
 public:
  static constexpr std::chrono::seconds kLimit{900};

  explicit UpdateWait(Clock& clock) : clock_(&clock) {}

  // True while the restart must still wait for `pending`. The first call that finds work
  // pending starts the wait and logs it; the first call 900 s or more after the start logs that
  // the work will be lost, ends the wait and returns false. A call with no work pending ends
  // the wait silently.
  bool holds(PendingWork pending);

  // Whether holds(pending) would answer true now, without starting, ending or logging anything:
  // work pending, and no wait started 900 s or more ago. A refusal wait of registration asks
  // this before it ends early for a staged restart.
  bool would_hold(PendingWork pending) const;

  // Whether a wait is running.
  bool waiting() const { return started_.has_value(); }

 private:
  Clock* clock_;
  std::optional<Clock::SteadyPoint> started_;
};

enum class UpdateStep {
  GoOn,     // carry on: register, or run the heartbeat round
  Restart,  // return success from the service body so the service manager restarts it
};

// Reads the pending work when the rule needs it (under the result queue's lock, say).
using PendingWorkFn = std::function<PendingWork()>;

// The check at the top of each pass of the registration loop. No per-connection runtime exists
// there, so sessions are not counted. A service with the flag set asks the wait and goes on
// while it holds (the flag stays set); otherwise the flag is taken: a service logs "Restarting
// to complete an update" and restarts, any other process logs once that an update is staged
// and goes on.
UpdateStep at_loop_top(bool is_service, const UpdateRestartFlag& flag, UpdateWait& wait,
                       const PendingWorkFn& pending);

// The check at the top of each heartbeat round, for a service process whose flag is set (the
// caller checks both before counting sessions; a process that is not a service does nothing
// here). Open sessions hold the restart without asking the wait; otherwise the wait decides,
// and when it no longer holds the flag is taken and "Restarting to complete an update" is
// logged. On Restart the caller drops the per-connection runtime and the client without the
// orderly end.
UpdateStep at_heartbeat_round(const UpdateRestartFlag& flag, UpdateWait& wait, uint64_t sessions_open,
                              const PendingWorkFn& pending);

}  // namespace korvan
