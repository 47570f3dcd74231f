#include "tasks/scheduler.h"

#include <nlohmann/json.hpp>

namespace korvan::tasks::scheduler {

std::string TaskExecutionResult::to_json() const {
  nlohmann::ordered_json j;
  j["task_id"] = task_id;
  j["execution_id"] = execution_id;
  j["agent_id"] = agent_id;
  j["started_at"] = started_at;
  j["completed_at"] = completed_at;
  j["exit_code"] = exit_code;
  j["stdout"] = stdout_text;
  j["stderr"] = stderr_text;
  j["success"] = success;
  j["error_message"] = error_message;
  // The outputs are already made valid UTF-8 by the run; replacing keeps a stray byte from
  // turning into an exception here.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace korvan::tasks::scheduler
