#include "command/executor.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "async/task.h"
#include "async/time.h"
#include "base/text.h"
#include "command/markers.h"
#include "command/sessions.h"
#include "quillmar.pb.h"

namespace korvan::command::executor {
namespace {

using quillmar::CommandRequest;
using quillmar::CommandResult;

std::optional<policy::Feature> feature_of(markers::Gate gate) {
  switch (gate) {
    case markers::Gate::None: return std::nullopt;
    case markers::Gate::ScreenSharing: return policy::Feature::ScreenSharing;
    case markers::Gate::RemoteControl: return policy::Feature::RemoteControl;
    case markers::Gate::RunningCommands: return policy::Feature::RunningCommands;
    case markers::Gate::FileAccess: return policy::Feature::FileAccess;
    case markers::Gate::PowerActions: return policy::Feature::PowerActions;
    case markers::Gate::RemoteManagement: return policy::Feature::RemoteManagement;
  }
  return std::nullopt;
}

// What a family whose handler is not part of this build is called in its answer.
std::string_view missing_feature(markers::Family family) {
  switch (family) {
    case markers::Family::Power:
    case markers::Family::PowerCancel: return "Power actions are";
    case markers::Family::File: return "File access is";
    case markers::Family::Task: return "Scheduled tasks are";
    case markers::Family::Inventory: return "Inventory is";
    case markers::Family::Directory: return "Directory requests are";
    case markers::Family::Shell: return "Remote terminals are";
    case markers::Family::Screen: return "Screen sharing is";
    default: return "This command is";
  }
}

}  // namespace

CommandResult base_result(const CommandRequest& request, std::string_view agent_id,
                          int64_t started_at, int64_t completed_at) {
  CommandResult r;
  r.set_command_id(request.command_id());
  r.set_agent_id(std::string(agent_id));
  r.set_started_at(started_at);
  r.set_completed_at(completed_at);
  return r;
}

CommandResult handler_error(const CommandRequest& request, std::string_view agent_id,
                            int64_t started_at, int64_t completed_at, const Error& error) {
  CommandResult r = base_result(request, agent_id, started_at, completed_at);
  r.set_success(false);
  r.set_exit_code(1);
  r.set_error(fmt::format("{:#}", error));
  return r;
}

CommandExecutor::CommandExecutor(std::string id, Clock& clock, size_t max_running_commands)
    : agent_id(std::move(id)),
      runner(std::make_shared<process::SystemRunner>()),
      reset_exit(ResetExit::create(clock)),
      clock_(&clock),
      slots_(max_running_commands),
      screen_input_notice_(clock),
      shell_input_notice_(clock) {}

int64_t CommandExecutor::now() const {
  return std::max<int64_t>(0, text::unix_seconds(clock_->system_now()));
}

void CommandExecutor::result_handed_over(const std::string& command_id) {
  if (reset_exit) reset_exit->handed_over(command_id);
}

async::Task<CommandResult> CommandExecutor::execute(CommandRequest request) {
  const int64_t started_at = now();
  std::exception_ptr unexpected;
  try {
    note_command("Executing", request.command_id(), request.command());
    if (auto refusal = policy_refusal(request.command())) {
      co_return refused(request, started_at, *refusal);
    }
    co_return co_await dispatch(request, started_at);
  } catch (...) {
    unexpected = std::current_exception();
  }
  // A cancelled task ends here as cancelled; anything else becomes an answer.
  if (async::is_cancellation(unexpected)) std::rethrow_exception(unexpected);
  std::string what = "unexpected failure";
  try {
    std::rethrow_exception(unexpected);
  } catch (const std::exception& e) {
    what = fmt::format("unexpected failure: {}", e.what());
  } catch (...) {
  }
  spdlog::error("Command {} failed: {}", text::printable(request.command_id(), 256), what);
  co_return handler_error(request, agent_id, started_at, now(), Error(what));
}

async::Task<CommandResult> CommandExecutor::dispatch(const CommandRequest& request,
                                                     int64_t started_at) {
  const std::string& text = request.command();
  const markers::Family family = markers::classify(text);
  switch (family) {
    case markers::Family::Reset:
      co_return handle_reset(request, started_at);
    case markers::Family::Uninstall:
      co_return handle_uninstall(request, started_at);
    case markers::Family::SessionsList:
      co_return handle_sessions_command(request, started_at);
    case markers::Family::RunAsUser:
    case markers::Family::ShellCommand:
      co_return co_await run_shell_command(request, std::string(markers::shell_text(text)),
                                           started_at);
    default:
      break;
  }
  Error error(fmt::format("{} not available in this build", missing_feature(family)));
  if (markers::is_input_command(text)) {
    if (family == markers::Family::Shell) {
      shell_input_failed(error);
    } else {
      screen_input_failed(error);
    }
  } else {
    spdlog::error("Command {} failed: {:#}", text::printable(request.command_id(), 256), error);
  }
  co_return handler_error(request, agent_id, started_at, now(), error);
}

std::optional<std::string> CommandExecutor::policy_refusal(std::string_view command) const {
  std::optional<policy::Feature> feature = feature_of(markers::gate_of(command));
  if (!feature) return std::nullopt;
  if (!policy) {
    // Without the host settings nothing gated may run: they may be switched off here.
    return fmt::format("{} is not allowed: this computer's host settings are not available",
                       policy::feature_name(*feature));
  }
  policy::HostPolicy p = policy->read();
  if (p.allows(*feature)) return std::nullopt;
  return p.refusal(*feature);
}

CommandResult CommandExecutor::refused(const CommandRequest& request, int64_t started_at,
                                       const std::string& refusal) const {
  if (markers::is_input_command(request.command())) {
    spdlog::debug("Refused input {}: {}", text::printable(request.command_id(), 256), refusal);
  } else {
    spdlog::info("Refused command {}: {}", text::printable(request.command_id(), 256), refusal);
  }
  CommandResult r = base_result(request, agent_id, started_at, now());
  r.set_success(false);
  r.set_exit_code(-1);
  r.set_error_output(refusal);
  r.set_error(refusal);
  return r;
}

async::Task<CommandResult> CommandExecutor::run_shell_command(const CommandRequest& request,
                                                              std::string text,
                                                              int64_t started_at) {
  const std::string id = text::printable(request.command_id(), 256);
  if (auto pattern = is_blocked(text)) {
    spdlog::warn("Blocked dangerous command: {} ({}) - matched pattern: {}", id,
                 loggable_command(request.command()), *pattern);
    CommandResult r = base_result(request, agent_id, started_at, started_at);
    r.set_success(false);
    r.set_exit_code(-1);
    r.set_error("Command blocked for security reasons");
    co_return r;
  }

  std::chrono::seconds timeout(request.timeout_seconds() > 0 ? request.timeout_seconds() : 300);

  // A turn among the running commands; the time-out counts from here, waiting included.
  const auto arrived = clock_->steady_now();
  const auto deadline = timeout >= Clock::SteadyPoint::max() - arrived
                            ? Clock::SteadyPoint::max()
                            : arrived + std::chrono::duration_cast<Clock::SteadyPoint::duration>(timeout);
  std::optional<CommandSlots::Slot> slot = slots_.try_acquire();
  std::optional<std::chrono::nanoseconds> time_left;
  if (!slot) {
    spdlog::debug("Command {} waits for its turn: {} commands are running", id,
                  slots_.capacity());
    auto turn = co_await async::race(slots_.acquire(), async::sleep_until(*clock_, deadline));
    if (turn.index() == 1) {
      const std::string limit = timeout_text(timeout);
      spdlog::warn("Command {} timed out after {} before it could start: {} commands were running",
                   id, limit, slots_.capacity());
      CommandResult r = base_result(request, agent_id, started_at, now());
      r.set_success(false);
      r.set_exit_code(-1);
      r.set_error(fmt::format("Command timed out after {}", limit));
      co_return r;
    }
    slot.emplace(std::move(std::get<0>(turn)));
    time_left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock_->steady_now());
  }

  std::map<std::string, std::string> environment(request.environment().begin(),
                                                 request.environment().end());
  // Held for the run, so the runner outlives it even if the handle is replaced meanwhile.
  std::shared_ptr<process::Runner> shell_runner = runner;
  auto outcome = co_await run_shell(*shell_runner, std::move(text), timeout,
                                    request.working_directory(), std::move(environment), limits,
                                    time_left);
  slot.reset();

  CommandResult r = base_result(request, agent_id, started_at, now());
  if (!outcome) {
    spdlog::error("Command {} failed: {}", id, outcome.error());
    r.set_success(false);
    r.set_exit_code(-1);
    r.set_error(fmt::format("{:#}", outcome.error()));
    co_return r;
  }
  spdlog::info("Command {} completed with exit code {}", id, outcome->exit_code);
  r.set_success(outcome->exit_code == 0);
  r.set_exit_code(outcome->exit_code);
  r.set_output(std::move(outcome->out));
  r.set_error_output(std::move(outcome->err));
  co_return r;
}

CommandResult CommandExecutor::handle_reset(const CommandRequest& request, int64_t started_at) {
  std::optional<std::string> failure = reset_to_base_state(data_dir);
  CommandResult r = base_result(request, agent_id, started_at, now());
  if (failure) {
    r.set_success(false);
    r.set_exit_code(-1);
    r.set_error(*failure);
    return r;
  }
  if (reset_exit) reset_exit->arm(request.command_id());
  r.set_success(true);
  r.set_exit_code(0);
  r.set_output("Agent reset to base state; relaunching unenrolled");
  return r;
}

CommandResult CommandExecutor::handle_uninstall(const CommandRequest& request,
                                                int64_t started_at) const {
  CommandResult r = base_result(request, agent_id, started_at, now());
  r.set_success(false);
  r.set_exit_code(-1);
  r.set_error(std::string(kUninstallRefusal));
  return r;
}

CommandResult CommandExecutor::handle_sessions_command(const CommandRequest& request,
                                                       int64_t started_at) const {
  spdlog::info("Handling session-list command: {}", text::printable(request.command_id(), 256));
  CommandResult r = base_result(request, agent_id, started_at, now());
  r.set_success(true);
  r.set_exit_code(0);
  r.set_output(sessions::list_sessions_json());
  return r;
}

void CommandExecutor::shell_input_failed(const Error& error) {
  std::lock_guard lock(shell_notice_mu_);
  shell_input_notice_.failed("Remote-terminal input could not be applied",
                             fmt::format("{}", error));
}

void CommandExecutor::screen_input_failed(const Error& error) {
  std::lock_guard lock(screen_notice_mu_);
  screen_input_notice_.failed("Remote-desktop input could not be applied",
                              fmt::format("{}", error));
}

}  // namespace korvan::command::executor
