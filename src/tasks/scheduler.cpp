#include "tasks/scheduler.h"

#include <uuid/uuid.h>

#include <limits>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "async/task.h"
#include "base/json.h"
#include "base/text.h"
#include "tasks/results.h"

namespace korvan::tasks::scheduler {
namespace {

constexpr std::string_view kSyncPrefix = "__QUILLMAR_TASK_SYNC__|";
constexpr std::string_view kUpdatePrefix = "__QUILLMAR_TASK_UPDATE__|";
constexpr std::string_view kDeletePrefix = "__QUILLMAR_TASK_DELETE__|";
constexpr std::string_view kRunPrefix = "__QUILLMAR_TASK_RUN__|";

// Server texts in log lines.
std::string shown(std::string_view s) { return text::printable(s, 256); }

std::string new_execution_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

Result<ScheduledTask> read_task(const json::Document& doc, const json::Value& value) {
  json::ObjectReader r(doc, value, "struct ScheduledTask");
  ScheduledTask t;
  auto task_id = r.required<std::string>("task_id");
  auto name = r.required<std::string>("name");
  auto command = r.required<std::string>("command");
  auto schedule = r.required<std::string>("schedule");
  auto enabled = r.required<bool>("enabled");
  auto timeout = r.required<int64_t>("timeout_seconds");
  auto working_directory = r.optional<std::string>("working_directory");
  auto environment = r.optional<std::map<std::string, std::string>>("environment");
  auto next_run = r.optional<int64_t>("next_run");
  KORVAN_TRY_STATUS(r.finish());
  t.task_id = std::move(*task_id);
  t.name = std::move(*name);
  t.command = std::move(*command);
  t.schedule = std::move(*schedule);
  t.enabled = *enabled;
  t.timeout_seconds = *timeout;
  t.working_directory = std::move(working_directory);
  t.environment = std::move(environment);
  t.next_run = next_run;
  return t;
}

std::chrono::nanoseconds timeout_of(int64_t seconds) {
  // A time-out too large for the clock never passes.
  constexpr int64_t kMaxSeconds = std::chrono::nanoseconds::max().count() / 1'000'000'000;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(seconds);
}

}  // namespace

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

Result<ScheduledTask> ScheduledTask::parse(std::string_view text) {
  KORVAN_TRY(json::Document doc, json::parse(text));
  return read_task(doc, doc.root());
}

Result<SyncPayload> SyncPayload::parse(std::string_view text) {
  KORVAN_TRY(json::Document doc, json::parse(text));
  json::ObjectReader r(doc, doc.root(), "struct SyncPayload");
  const json::Value* tasks = r.member("tasks");
  auto full_sync = r.required<bool>("full_sync");
  if (r.ok() && tasks == nullptr) {
    if (doc.root().contains("tasks")) {
      r.record(json::invalid_type(nullptr, "a sequence"));
    } else {
      r.record(Error("missing field `tasks`"));
    }
  }
  if (r.ok() && !tasks->is_array()) r.record(json::invalid_type(*tasks, "a sequence"));
  KORVAN_TRY_STATUS(r.finish());
  SyncPayload p;
  p.full_sync = *full_sync;
  p.tasks.reserve(tasks->size());
  for (const auto& item : *tasks) {
    KORVAN_TRY(ScheduledTask t, read_task(doc, item));
    p.tasks.push_back(std::move(t));
  }
  return p;
}

void keep_own_time(const ScheduledTask* existing, ScheduledTask& incoming, int64_t now) {
  if (existing != nullptr && existing->schedule == incoming.schedule && existing->next_run &&
      *existing->next_run >= now) {
    incoming.next_run = existing->next_run;
  }
}

std::string captured_text(std::string_view kept, bool truncated) {
  std::string text = text::lossy_utf8(kept);
  if (truncated) text.append(kTruncatedNote);
  return text;
}

// ---- one run ----

TaskExecutor::TaskExecutor(std::string agent_id, std::shared_ptr<process::Runner> runner, Clock& clock)
    : agent_id_(std::move(agent_id)), runner_(std::move(runner)), clock_(clock) {}

async::Task<TaskExecutionResult> TaskExecutor::execute_task(ScheduledTask task, std::string execution_id) const {
  TaskExecutionResult r;
  r.task_id = task.task_id;
  r.execution_id = execution_id;
  r.agent_id = agent_id_;
  r.started_at = text::unix_seconds(clock_.system_now());
  spdlog::info("Executing task '{}' ({}), execution_id={}", shown(task.name), shown(task.task_id),
               shown(execution_id));

  const int64_t timeout_seconds = task.timeout_seconds > 0 ? task.timeout_seconds : kDefaultTimeout.count();
  process::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", task.command};
  if (task.working_directory) cmd.cwd = *task.working_directory;
  if (task.environment) cmd.env.assign(task.environment->begin(), task.environment->end());
  cmd.timeout = timeout_of(timeout_seconds);
  cmd.stdout_cap = kOutputCap;
  cmd.stderr_cap = kOutputCap;
  // Its own group, so that the time-out also ends what the task started in the background.
  cmd.own_process_group = true;

  auto ran = co_await runner_->run(std::move(cmd));
  r.completed_at = text::unix_seconds(clock_.system_now());
  if (!ran) {
    r.exit_code = -1;
    r.success = false;
    if (ran.error().has<process::TimedOut>()) {
      r.error_message = fmt::format("Task timed out after {}s", timeout_seconds);
    } else {
      r.error_message = ran.error().full();
    }
    spdlog::error("Task '{}' failed: {} (execution_id={})", shown(task.name), shown(r.error_message),
                  shown(execution_id));
    co_return r;
  }
  r.exit_code = ran->status.code_or_minus_one();
  r.stdout_text = captured_text(ran->stdout_bytes, ran->stdout_truncated);
  r.stderr_text = captured_text(ran->stderr_bytes, ran->stderr_truncated);
  r.success = r.exit_code == 0;
  spdlog::info("Task '{}' completed with exit code {} (execution_id={})", shown(task.name), r.exit_code,
               shown(execution_id));
  co_return r;
}

// ---- the scheduler ----

TaskScheduler::TaskScheduler(std::string agent_id, std::shared_ptr<results::ResultQueue> results, Clock& clock,
                             std::shared_ptr<process::Runner> runner)
    : clock_(clock),
      results_(std::move(results)),
      running_(std::make_shared<std::atomic<uint64_t>>(0)),
      executor_(std::make_shared<TaskExecutor>(
          std::move(agent_id), runner ? std::move(runner) : std::make_shared<process::SystemRunner>(clock), clock)) {}

std::shared_ptr<TaskScheduler> TaskScheduler::create(std::string agent_id,
                                                     std::shared_ptr<results::ResultQueue> results, Clock& clock,
                                                     std::shared_ptr<process::Runner> runner) {
  return std::shared_ptr<TaskScheduler>(
      new TaskScheduler(std::move(agent_id), std::move(results), clock, std::move(runner)));
}

int64_t TaskScheduler::now_seconds() const { return text::unix_seconds(clock_.system_now()); }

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

std::optional<ScheduledTask> TaskScheduler::get(std::string_view task_id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(std::string(task_id));
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

void TaskScheduler::set_policy(policy::PolicyHandle policy) {
  std::lock_guard lock(policy_mu_);
  policy_ = std::move(policy);
}

std::optional<std::string> TaskScheduler::commands_refused() const {
  policy::PolicyHandle policy;
  {
    std::lock_guard lock(policy_mu_);
    policy = policy_;
  }
  if (!policy) return std::nullopt;
  policy::HostPolicy p = policy->read();
  if (p.allows(policy::Feature::RunningCommands)) return std::nullopt;
  return p.refusal(policy::Feature::RunningCommands);
}

std::optional<schedule::UtcTime> TaskScheduler::calculate_next_run(std::string_view s) const {
  return schedule::next_run(s, std::chrono::floor<std::chrono::microseconds>(clock_.system_now()));
}

Noticed TaskScheduler::noticed() const {
  std::lock_guard lock(noticed_mu_);
  return noticed_;
}

async::Task<void> TaskScheduler::check_and_execute_due_tasks() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  const auto now = std::chrono::floor<std::chrono::microseconds>(clock_.system_now());
  const int64_t now_s = schedule::unix_seconds(now);

  std::vector<ScheduledTask> due;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, task] : tasks_) {
      if (!task.enabled) continue;
      const auto n = schedule::next_run(task.schedule, now);
      if (!n) {
        bool first;
        {
          std::lock_guard noticed(noticed_mu_);
          first = noticed_.unschedulable.insert(id).second;
        }
        if (first) {
          spdlog::warn("Task '{}' ({}) will not run: this agent cannot work out when from its schedule '{}'",
                       shown(task.name), shown(task.task_id), shown(task.schedule));
        }
        continue;
      }
      {
        std::lock_guard noticed(noticed_mu_);
        noticed_.unschedulable.erase(id);
      }
      bool is_due = false;
      if (task.next_run && schedule::representable(*task.next_run)) {
        const int64_t n_s = schedule::unix_seconds(*n);
        if (*task.next_run > n_s + 60) {
          spdlog::info(
              "Task '{}' ({}) was next due further ahead than its schedule allows; the clock has been put back. "
              "Next run now {}",
              shown(task.name), shown(task.task_id), schedule::utc_text(*n));
          task.next_run = n_s;
        }
        is_due = now_s >= *task.next_run;
      } else {
        // No time of its own yet: due only when the schedule's next time is at hand.
        is_due = *n <= now || duration_cast<seconds>(*n - now).count() <= 15;
      }
      if (is_due) due.push_back(task);
    }
  }

  const auto ex = co_await asio::this_coro::executor;
  for (auto& task : due) {
    std::string execution_id = new_execution_id();
    {
      std::unique_lock lock(mu_);
      auto it = tasks_.find(task.task_id);
      if (it != tasks_.end()) {
        ScheduledTask& stored = it->second;
        if (auto next = calculate_next_run(stored.schedule)) {
          stored.next_run = schedule::unix_seconds(*next);
        } else {
          stored.next_run.reset();
          spdlog::warn("Task '{}' ({}) runs now, but its schedule '{}' gives no next time; it will not run again "
                       "until it is changed",
                       shown(stored.name), shown(stored.task_id), shown(stored.schedule));
        }
      }
    }
    if (auto refusal = commands_refused()) {
      spdlog::info("Scheduled task '{}' ({}) not run: {}", shown(task.name), shown(task.task_id), *refusal);
      bool first;
      {
        std::lock_guard noticed(noticed_mu_);
        first = noticed_.refused.insert(task.task_id).second;
      }
      if (first) {
        TaskExecutionResult r;
        r.task_id = task.task_id;
        r.execution_id = std::move(execution_id);
        r.agent_id = agent_id();
        r.started_at = now_seconds();
        r.completed_at = r.started_at;
        r.exit_code = -1;
        r.success = false;
        r.error_message = fmt::format("{} - this scheduled run did not happen", *refusal);
        results_->push(std::move(r));
      }
      continue;
    }
    {
      std::lock_guard noticed(noticed_mu_);
      noticed_.refused.erase(task.task_id);
    }
    dispatch(ex, std::move(task), std::move(execution_id));
  }
}

namespace {

// Lowers the count of runs in progress when the run's task ends, however it ends.
struct RunningGuard {
  std::shared_ptr<std::atomic<uint64_t>> running;
  ~RunningGuard() { running->fetch_sub(1, std::memory_order_acq_rel); }
};

async::Task<void> run_once(std::shared_ptr<TaskExecutor> executor, std::shared_ptr<results::ResultQueue> results,
                           std::shared_ptr<std::atomic<uint64_t>> running, uint64_t generation, ScheduledTask task,
                           std::string execution_id) {
  RunningGuard guard{std::move(running)};
  TaskExecutionResult r = co_await executor->execute_task(std::move(task), std::move(execution_id));
  // Into the queue before the count goes down: the update-restart wait never sees a finished
  // run that is neither counted nor queued.
  results->push_from(generation, std::move(r));
}

}  // namespace

void TaskScheduler::dispatch(const async::Executor& ex, ScheduledTask task, std::string execution_id) {
  const uint64_t generation = results_->generation();
  running_->fetch_add(1, std::memory_order_acq_rel);
  async::spawn(ex, run_once(executor_, results_, running_, generation, std::move(task), std::move(execution_id)));
}

// ---- task commands ----

std::string_view command_kind(std::string_view text) {
  if (text.starts_with(kSyncPrefix)) return "sync";
  if (text.starts_with(kUpdatePrefix)) return "update";
  if (text.starts_with(kDeletePrefix)) return "delete";
  if (text.starts_with(kRunPrefix)) return "run";
  return "unknown";
}

async::Task<Result<std::string>> TaskScheduler::handle_command(std::string text) {
  std::string_view t = text;
  if (t.starts_with(kSyncPrefix)) co_return handle_sync(t.substr(kSyncPrefix.size()));
  if (t.starts_with(kUpdatePrefix)) co_return handle_update(t.substr(kUpdatePrefix.size()));
  if (t.starts_with(kDeletePrefix)) co_return handle_delete(t.substr(kDeletePrefix.size()));
  if (t.starts_with(kRunPrefix)) {
    const auto ex = co_await asio::this_coro::executor;
    co_return handle_run(ex, t.substr(kRunPrefix.size()));
  }
  co_return failf("Unknown task command: {}", text);
}

Result<std::string> TaskScheduler::handle_sync(std::string_view payload) {
  KORVAN_TRY(SyncPayload sync, SyncPayload::parse(payload));
  std::unique_lock lock(mu_);
  const int64_t now = now_seconds();
  for (auto& task : sync.tasks) {
    auto it = tasks_.find(task.task_id);
    keep_own_time(it == tasks_.end() ? nullptr : &it->second, task, now);
  }
  if (sync.full_sync) tasks_.clear();
  const size_t count = sync.tasks.size();
  for (auto& task : sync.tasks) {
    spdlog::info("Synced task '{}' ({})", shown(task.name), shown(task.task_id));
    auto id = task.task_id;
    tasks_.insert_or_assign(std::move(id), std::move(task));
  }
  spdlog::info("Task sync complete: {} tasks", count);
  return fmt::format("Synced {} tasks", count);
}

Result<std::string> TaskScheduler::handle_update(std::string_view payload) {
  KORVAN_TRY(ScheduledTask task, ScheduledTask::parse(payload));
  std::unique_lock lock(mu_);
  auto it = tasks_.find(task.task_id);
  keep_own_time(it == tasks_.end() ? nullptr : &it->second, task, now_seconds());
  spdlog::info("Task updated: '{}' ({})", shown(task.name), shown(task.task_id));
  std::string answer = fmt::format("Task '{}' updated", task.name);
  auto id = task.task_id;
  tasks_.insert_or_assign(std::move(id), std::move(task));
  return answer;
}

std::string TaskScheduler::handle_delete(std::string_view task_id) {
  std::unique_lock lock(mu_);
  if (tasks_.erase(std::string(task_id)) > 0) {
    spdlog::info("Task deleted: {}", shown(task_id));
    return fmt::format("Task {} deleted", task_id);
  }
  spdlog::warn("Task not found for deletion: {}", shown(task_id));
  return fmt::format("Task {} not found", task_id);
}

Result<std::string> TaskScheduler::handle_run(const async::Executor& ex, std::string_view argument) {
  auto fields = text::split(argument, '|');
  if (fields.size() != 2) return fail("Invalid task run format, expected task_id|execution_id");
  std::optional<ScheduledTask> task = get(fields[0]);
  if (!task) return failf("Task {} not found", fields[0]);
  std::string answer = fmt::format("Task {} triggered (execution_id={})", fields[0], fields[1]);
  dispatch(ex, std::move(*task), std::string(fields[1]));
  return answer;
}

}  // namespace korvan::tasks::scheduler
