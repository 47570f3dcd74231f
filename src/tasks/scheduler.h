// Scheduled task runs.
//
// TaskExecutionResult is the record of one run of a scheduled task (or of a scheduled run that
// the host settings refused). The run produces it, tasks::results::ResultQueue keeps copies of it
// until the server has it, and the task result forwarder sends it inside a CommandResult whose
// command id is `execution_id` and whose output is "__QUILLMAR_TASK_RESULT__|" + to_json().
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace korvan::tasks::scheduler
