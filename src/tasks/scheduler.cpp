#include "tasks/scheduler.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "tasks/results.h"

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

TaskScheduler::TaskScheduler(std::string agent_id, std::shared_ptr<results::ResultQueue> results)
    : agent_id_(std::move(agent_id)),
      results_(std::move(results)),
      running_(std::make_shared<std::atomic<uint64_t>>(0)) {}

std::shared_ptr<TaskScheduler> TaskScheduler::create(std::string agent_id,
                                                     std::shared_ptr<results::ResultQueue> results) {
  return std::shared_ptr<TaskScheduler>(new TaskScheduler(std::move(agent_id), std::move(results)));
}

size_t TaskScheduler::clear() {
  std::map<std::string, ScheduledTask> dropped;
  {
    std::unique_lock lock(mu_);
    dropped.swap(tasks_);
  }
  return dropped.size();
}

void TaskScheduler::put(ScheduledTask task) {
  std::unique_lock lock(mu_);
  auto id = task.task_id;
  tasks_.insert_or_assign(std::move(id), std::move(task));
}

size_t TaskScheduler::size() const {
  std::shared_lock lock(mu_);
  return tasks_.size();
}

}  // namespace korvan::tasks::scheduler
