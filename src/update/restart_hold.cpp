#include "update/restart_hold.h"

#include <spdlog/spdlog.h>

namespace korvan {

namespace {
constexpr int kLimitMinutes = 15;
static_assert(UpdateWait::kLimit == std::chrono::minutes(kLimitMinutes));
}  // namespace

bool UpdateWait::holds(PendingWork pending) {
  if (pending.running_tasks == 0 && pending.undelivered_results == 0) {
    started_.reset();
    return false;
  }
  auto now = clock_->steady_now();
  if (!started_) {
    spdlog::info(
        "An update is waiting for {} scheduled task(s) running and {} result(s) not yet delivered - for up to {} "
        "minutes",
        pending.running_tasks, pending.undelivered_results, kLimitMinutes);
    started_ = now;
    return true;
  }
  if (std::chrono::duration_cast<std::chrono::seconds>(now - *started_) < kLimit) return true;
  spdlog::warn(
      "Updating now, after waiting {} minutes: {} scheduled task(s) still running and {} result(s) not yet "
      "delivered will be lost",
      kLimitMinutes, pending.running_tasks, pending.undelivered_results);
  started_.reset();
  return false;
}

bool UpdateWait::would_hold(PendingWork pending) const {
  if (pending.running_tasks == 0 && pending.undelivered_results == 0) return false;
  if (!started_) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->steady_now() - *started_) < kLimit;
}

UpdateStep at_loop_top(bool is_service, const UpdateRestartFlag& flag, UpdateWait& wait,
                       const PendingWorkFn& pending) {
  if (is_service && flag.is_set() && wait.holds(pending())) return UpdateStep::GoOn;
  if (!flag.take()) return UpdateStep::GoOn;
  if (is_service) {
    spdlog::info("Restarting to complete an update");
    return UpdateStep::Restart;
  }
  spdlog::warn(
      "An update has been staged. Restart the agent to run it; this process keeps running the old binary until "
      "then.");
  return UpdateStep::GoOn;
}

UpdateStep at_heartbeat_round(const UpdateRestartFlag& flag, UpdateWait& wait, uint64_t sessions_open,
                              const PendingWorkFn& pending) {
  if (sessions_open > 0) return UpdateStep::GoOn;
  if (wait.holds(pending())) return UpdateStep::GoOn;
  flag.take();
  spdlog::info("Restarting to complete an update");
  return UpdateStep::Restart;
}

}  // namespace korvan
