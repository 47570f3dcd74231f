// Scheduled tasks: the task table, the runs, and the server's commands that edit the table.
//
// TaskExecutionResult is the record of one run of a scheduled task (or of a scheduled run that
// the host settings refused). The run produces it, tasks::results::ResultQueue keeps copies of it
// until the server has it, and the task result forwarder sends it inside a CommandResult whose
// command id is `execution_id` and whose output is "__QUILLMAR_TASK_RESULT__|" + to_json().
//
// One TaskScheduler exists per service process, shared by handle with the service loop, the
// scheduler loop (tasks/scheduler_loop.h), registration and the command executor:
//
//   auto scheduler = TaskScheduler::create(agent_id, results, clock);
//   scheduler->set_policy(store->record());           // before the loop starts
//   async::spawn(ex, tasks::scheduler::run(scheduler, shutdown));
//   ...
//   Result<std::string> answer = co_await scheduler->handle_command(request_text);
//
// Every run is a detached task of its own: `sh -c COMMAND` through the child-process runner, in a
// process group of its own that the time-out kills whole (so background children of the task do
// not outlive it), standard input from the null device, each output kept up to kOutputCap bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "policy/host_policy.h"
#include "process/runner.h"
#include "tasks/schedule.h"

namespace korvan::tasks::results {
class ResultQueue;
}  // namespace korvan::tasks::results

namespace korvan::tasks::scheduler {

struct TaskExecutionResult {
  std::string task_id;
  // A fresh version-4 UUID for a scheduled run; the server's id for a run-now request.
  std::string execution_id;
  std::string agent_id;
  int64_t started_at = 0;    // unix seconds
  int64_t completed_at = 0;  // unix seconds
  // The exit status; -1 when the process was ended by a signal, timed out or did not start,
  // and for a refused run.
  int32_t exit_code = 0;
  std::string stdout_text;  // written as "stdout"; empty when the run failed
  std::string stderr_text;  // written as "stderr"; empty when the run failed
  // True exactly when the command ran to its end and exited with status 0.
  bool success = false;
  // Why the run failed; empty when the command ran to its end, whatever its status.
  std::string error_message;

  bool operator==(const TaskExecutionResult&) const = default;

  // The compact JSON form sent to the server: all ten keys, always, in the order "task_id",
  // "execution_id", "agent_id", "started_at", "completed_at", "exit_code", "stdout", "stderr",
  // "success", "error_message"; no white space. Bytes that are not UTF-8 are written as U+FFFD.
  std::string to_json() const;
};

// One task as the server sends it and as the task table holds it.
struct ScheduledTask {
  std::string task_id;
  std::string name;
  std::string command;
  std::string schedule;
  bool enabled = false;
  int64_t timeout_seconds = 0;  // 0 or less: kDefaultTimeout
  std::optional<std::string> working_directory;  // null or empty: the service's own
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<int64_t> next_run;  // unix seconds

  bool operator==(const ScheduledTask&) const = default;

  // One task's JSON: the keys above (all but the last three required; null counts as absent for
  // those), other keys ignored; a wrong type, a fraction for an integer, a key given twice or
  // anything but white space after the value fails with the JSON reader's message.
  static Result<ScheduledTask> parse(std::string_view json);
};

// The body of a sync command: `tasks` (required, in order) and `full_sync` (required); one bad
// task fails the whole payload.
struct SyncPayload {
  std::vector<ScheduledTask> tasks;
  bool full_sync = false;

  static Result<SyncPayload> parse(std::string_view json);
};

// The keep-own-time rule of the task commands: when `existing` has the same schedule (byte for
// byte) and a next run that is set and not earlier than `now` (unix seconds), `incoming` takes
// that next run, whatever the server sent; otherwise it keeps its own.
void keep_own_time(const ScheduledTask* existing, ScheduledTask& incoming, int64_t now);

// What a task command asks, for log lines, which name a task command by its id and this word
// only (its payload holds task commands and environment values): "sync", "update", "delete",
// "run", or "unknown" for any other text.
std::string_view command_kind(std::string_view text);

// Tasks already reported, so that each report is made once. Guarded by the scheduler's mutex;
// neither the task commands nor clear() touch it.
struct Noticed {
  std::set<std::string> unschedulable;  // warned: no next run can be worked out
  std::set<std::string> refused;        // a refused run was reported to the server
};

inline constexpr std::chrono::seconds kDefaultTimeout{300};
// Bytes of each output kept; what follows is read and dropped.
inline constexpr size_t kOutputCap = 65'536;
inline constexpr std::string_view kTruncatedNote = "\n... [output truncated]";

// The text of one captured output: the kept bytes with every invalid UTF-8 sequence replaced by
// U+FFFD, and kTruncatedNote appended when bytes were dropped.
std::string captured_text(std::string_view kept, bool truncated);

// Runs one task. Thread-safe; shared by every run.
class TaskExecutor {
 public:
  // `clock` gives the run's start and end times and measures its time-out (the runner should
  // use the same clock). Both must outlive every run.
  TaskExecutor(std::string agent_id, std::shared_ptr<process::Runner> runner, Clock& clock);

  const std::string& agent_id() const { return agent_id_; }

  // Runs `task` under `execution_id` and returns its result; never fails. Logs INFO "Executing
  // task ..." and then INFO "Task '{}' completed with exit code {} ..." or ERROR "Task '{}'
  // failed: {} ...". The time-out is timeout_seconds when above 0, else kDefaultTimeout; when it
  // passes the task's process group gets SIGKILL and the error is "Task timed out after {}s".
  // An environment name that is empty or holds "=" or NUL, or a NUL in the command, fails the
  // run before anything starts.
  async::Task<TaskExecutionResult> execute_task(ScheduledTask task, std::string execution_id) const;

 private:
  std::string agent_id_;
  std::shared_ptr<process::Runner> runner_;
  Clock& clock_;
};

// The service's scheduler: the task table (in memory only, at most one task per id), the result
// queue its runs report to and the count of runs in progress.
//
// Thread-safety: every operation may be called from any thread. The table's lock (a plain
// read-write mutex) is held only to read or change the map, never across an await; the
// `noticed` mutex likewise.
class TaskScheduler {
 public:
  // An empty table, no runs in progress, no host settings. `clock` gives "now" to the schedules
  // and the loop, and measures the runs' time-outs; it must outlive the scheduler and its runs.
  // Runs go through `runner`, or through a SystemRunner on `clock` when it is null.
  static std::shared_ptr<TaskScheduler> create(std::string agent_id, std::shared_ptr<results::ResultQueue> results,
                                               Clock& clock = real_clock(),
                                               std::shared_ptr<process::Runner> runner = nullptr);

  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Removes every task and returns how many there were.
  size_t clear();
  // Puts `task` under its id, replacing any task with that id.
  void put(ScheduledTask task);
  size_t size() const;
  // A copy of the task held under `task_id`.
  std::optional<ScheduledTask> get(std::string_view task_id) const;

  // The host settings that gate scheduled runs (the policy store's shared record). Set once by
  // the service before the loop starts; without it no run is refused.
  void set_policy(policy::PolicyHandle policy);
  // Nothing when runs may go ahead; else the sentence that refuses "Running commands".
  std::optional<std::string> commands_refused() const;

  // When `schedule` next falls due after the clock's current time (tasks/schedule.h).
  std::optional<schedule::UtcTime> calculate_next_run(std::string_view schedule) const;

  // One cycle of the scheduler loop: works out which enabled tasks are due, moves their next run
  // on, and starts each one that the host settings allow (a refusal is reported to the server
  // once until a run is allowed again). Returns without waiting for the runs.
  async::Task<void> check_and_execute_due_tasks();

  // Starts one run of `task` under `execution_id` as a detached task on `ex` and returns at
  // once; its result goes to the result queue unless the agent enrolled afresh meanwhile.
  void dispatch(const async::Executor& ex, ScheduledTask task, std::string execution_id);

  // A task command: the whole request text beginning "__QUILLMAR_TASK_". A text is the
  // successful answer; an error the failed one. Run-now requests start their run on the
  // calling task's executor.
  async::Task<Result<std::string>> handle_command(std::string text);
  Result<std::string> handle_sync(std::string_view payload);
  Result<std::string> handle_update(std::string_view payload);
  std::string handle_delete(std::string_view task_id);
  Result<std::string> handle_run(const async::Executor& ex, std::string_view argument);

  const std::string& agent_id() const { return executor_->agent_id(); }
  const std::shared_ptr<results::ResultQueue>& results() const { return results_; }
  Clock& clock() const { return clock_; }
  // Runs started and not yet finished (their result not yet in the queue); read by the
  // update-restart wait.
  uint64_t running() const { return running_->load(std::memory_order_acquire); }
  const std::shared_ptr<std::atomic<uint64_t>>& running_counter() const { return running_; }
  // A copy of the report sets.
  Noticed noticed() const;

 private:
  TaskScheduler(std::string agent_id, std::shared_ptr<results::ResultQueue> results, Clock& clock,
                std::shared_ptr<process::Runner> runner);
  int64_t now_seconds() const;

  Clock& clock_;
  std::shared_ptr<results::ResultQueue> results_;
  std::shared_ptr<std::atomic<uint64_t>> running_;
  std::shared_ptr<TaskExecutor> executor_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ScheduledTask> tasks_;
  mutable std::mutex policy_mu_;
  policy::PolicyHandle policy_;
  mutable std::mutex noticed_mu_;
  Noticed noticed_;
};

}  // namespace korvan::tasks::scheduler
