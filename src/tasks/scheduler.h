// Scheduled task runs.
//
// TaskExecutionResult is the record of one run of a scheduled task (or of a scheduled run that
// the host settings refused). The run produces it, tasks::results::ResultQueue keeps copies of it
// until the server has it, and the task result forwarder sends it inside a CommandResult whose
// command id is `execution_id` and whose output is "__QUILLMAR_TASK_RESULT__|" + to_json().
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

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
  int64_t timeout_seconds = 0;  // 0 or less: 300 s
  std::optional<std::string> working_directory;
  std::optional<std::map<std::string, std::string>> environment;
  std::optional<int64_t> next_run;  // unix seconds

  bool operator==(const ScheduledTask&) const = default;
};

// The service's scheduler: the task table (in memory only, at most one task per id), the result
// queue its runs report to and the count of runs in progress. Shared by handle with the service
// loop, registration and the command executor.
//
// Thread-safety: every operation may be called from any thread. The table's lock is held only
// to read or change the map, never across a wait.
class TaskScheduler {
 public:
  // An empty table, no runs in progress.
  static std::shared_ptr<TaskScheduler> create(std::string agent_id, std::shared_ptr<results::ResultQueue> results);

  TaskScheduler(const TaskScheduler&) = delete;
  TaskScheduler& operator=(const TaskScheduler&) = delete;

  // Removes every task and returns how many there were.
  size_t clear();
  // Puts `task` under its id, replacing any task with that id.
  void put(ScheduledTask task);
  size_t size() const;

  const std::string& agent_id() const { return agent_id_; }
  const std::shared_ptr<results::ResultQueue>& results() const { return results_; }
  // Runs started and not yet finished; read by the update-restart wait.
  uint64_t running() const { return running_->load(std::memory_order_relaxed); }
  const std::shared_ptr<std::atomic<uint64_t>>& running_counter() const { return running_; }

 private:
  TaskScheduler(std::string agent_id, std::shared_ptr<results::ResultQueue> results);

  std::string agent_id_;
  std::shared_ptr<results::ResultQueue> results_;
  std::shared_ptr<std::atomic<uint64_t>> running_;
  mutable std::shared_mutex mu_;
  std::map<std::string, ScheduledTask> tasks_;
};

}  // namespace korvan::tasks::scheduler
