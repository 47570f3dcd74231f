#include "command/executor.h"

#include <exception>

#include <spdlog/spdlog.h>

#include "async/task.h"
#include "async/time.h"
#include "base/text.h"
#include "command/markers.h"
#include "command/sessions.h"
#include "directory/directory.h"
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
    case markers::Family::File: return "File access is";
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
      power(std::make_shared<power::executor::PowerExecutor>(runner, clock)),
      inventory(std::make_shared<inventory::collector::InventoryCollector>(agent_id, runner, clock)),
      file_transfer(std::make_shared<filetransfer::executor::FileTransferExecutor>()),
      clock_(&clock),
      slots_(max_running_commands),
      screen_input_notice_(clock),
      shell_input_notice_(clock) {}

CommandExecutor::~CommandExecutor() = default;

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
    case markers::Family::Power:
      co_return co_await handle_power_command(request, started_at);
    case markers::Family::PowerCancel:
      co_return co_await handle_power_cancel_command(request, started_at);
    case markers::Family::Inventory:
      co_return co_await handle_inventory_command(request, started_at);
    case markers::Family::Directory:
      co_return handle_directory_command(request, started_at);
    case markers::Family::File:
      co_return co_await handle_file_command(request, started_at);
    case markers::Family::Task:
      co_return co_await handle_task_command(request, started_at);
    case markers::Family::Shell:
      if (shells) co_return co_await handle_terminal_command(request, started_at);
      break;
    case markers::Family::Screen:
      if (screen) co_return co_await handle_screen_command(request, started_at);
      break;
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
    spdlog::error("Command {} failed: {}", text::printable(request.command_id(), 256),
                  text::printable(fmt::format("{:#}", error), text::kLoggedErrorChars));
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
  // The patterns are regular expressions whose matchers are built as they are first used: work
  // for the blocking pool, not the io thread that carries every other command.
  if (auto pattern = co_await async::blocking([this, &text] { return is_blocked(text); })) {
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
    spdlog::error("Command {} failed: {}", id, text::printable(outcome.error().message(), text::kLoggedErrorChars));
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

async::Task<CommandResult> CommandExecutor::handle_terminal_command(const CommandRequest& request,
                                                                   int64_t started_at) {
  std::shared_ptr<shell::session::ShellManager> manager = shells;
  Result<std::string> said = co_await manager->handle_command(request.command());
  if (!said) {
    if (markers::is_input_command(request.command())) {
      shell_input_failed(said.error());
    } else {
      spdlog::error("Command {} failed: {}", text::printable(request.command_id(), 256),
                    text::printable(fmt::format("{:#}", said.error()), text::kLoggedErrorChars));
    }
    co_return handler_error(request, agent_id, started_at, now(), said.error());
  }
  CommandResult r = base_result(request, agent_id, started_at, now());
  r.set_success(true);
  r.set_exit_code(0);
  r.set_output(std::move(*said));
  co_return r;
}

CommandResult CommandExecutor::handle_uninstall(const CommandRequest& request,
                                                int64_t started_at) const {
  CommandResult r = base_result(request, agent_id, started_at, now());
  r.set_success(false);
  r.set_exit_code(-1);
  r.set_error(std::string(kUninstallRefusal));
  return r;
}

async::Task<CommandResult> CommandExecutor::handle_task_command(const CommandRequest& request,
                                                                int64_t started_at) {
  if (!task_scheduler) {
    co_return handler_error(request, agent_id, started_at, now(), Error("Task scheduler not initialized"));
  }
  const std::string id = text::printable(request.command_id(), 256);
  spdlog::info("Handling task command: {}", id);
  // Held for the call, so the scheduler outlives it even if the handle is replaced meanwhile.
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler = task_scheduler;
  Result<std::string> answer = co_await scheduler->handle_command(request.command());
  if (!answer) {
    // The server's answer carries the whole error; the log names the command only: a sync or
    // update error can quote its payload, and an unknown command's error is its whole text.
    const std::string_view kind = tasks::scheduler::command_kind(request.command());
    std::string reason = "its payload could not be read";
    if (kind == "unknown") reason = "unknown task command";
    if (kind == "run") reason = text::printable(fmt::format("{:#}", answer.error()), text::kLoggedErrorChars);
    spdlog::error("Task command {} ({}) failed: {}", id, kind, reason);
    co_return handler_error(request, agent_id, started_at, now(), answer.error());
  }
  CommandResult r = base_result(request, agent_id, started_at, now());
  r.set_success(true);
  r.set_exit_code(0);
  r.set_output(std::move(*answer));
  co_return r;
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

namespace {

// The power results: the outcome's text in `output`, and in `error` too when it failed.
CommandResult power_result(CommandResult r, const power::executor::Outcome& outcome) {
  if (outcome) {
    r.set_success(true);
    r.set_exit_code(0);
    r.set_output(*outcome);
  } else {
    r.set_success(false);
    r.set_exit_code(1);
    r.set_output(outcome.error());
    r.set_error(outcome.error());
  }
  return r;
}

CommandResult invalid_format(CommandResult r, std::string_view error) {
  r.set_success(false);
  r.set_exit_code(-1);
  r.set_error(std::string(error));
  return r;
}

}  // namespace

async::Task<CommandResult> CommandExecutor::handle_power_command(const CommandRequest& request,
                                                                 int64_t started_at) {
  auto parsed = power::executor::PowerExecutor::parse_power_command(request.command());
  if (!parsed) {
    spdlog::error("Failed to parse power command: {}", loggable_command(request.command()));
    co_return invalid_format(base_result(request, agent_id, started_at, now()),
                             "Invalid power command format");
  }
  spdlog::info("Power command parsed: action={}, delay={}, force={}, request_id={}",
               power::executor::action_name(parsed->action), parsed->delay,
               parsed->force ? "true" : "false", loggable_command(parsed->request_id));
  std::shared_ptr<power::executor::PowerExecutor> actions = power;
  power::executor::Outcome outcome;
  {
    auto guard = co_await power_lock_.lock();
    outcome = co_await actions->execute(std::move(*parsed));
  }
  co_return power_result(base_result(request, agent_id, started_at, now()), outcome);
}

async::Task<CommandResult> CommandExecutor::handle_power_cancel_command(const CommandRequest& request,
                                                                        int64_t started_at) {
  auto id = power::executor::PowerExecutor::parse_cancel_command(request.command());
  if (!id) {
    spdlog::error("Failed to parse power cancel command: {}", loggable_command(request.command()));
    co_return invalid_format(base_result(request, agent_id, started_at, now()),
                             "Invalid power cancel command format");
  }
  spdlog::info("Cancelling power action: {}", loggable_command(*id));
  std::shared_ptr<power::executor::PowerExecutor> actions = power;
  power::executor::Outcome outcome;
  {
    auto guard = co_await power_lock_.lock();
    outcome = co_await actions->cancel(std::move(*id));
  }
  co_return power_result(base_result(request, agent_id, started_at, now()), outcome);
}

async::Task<CommandResult> CommandExecutor::handle_inventory_command(const CommandRequest& request,
                                                                     int64_t started_at) {
  spdlog::info("Handling inventory command: {}", text::printable(request.command_id(), 256));
  std::shared_ptr<inventory::collector::InventoryCollector> collector = inventory;
  Result<inventory::collector::SoftwareInventory> collected = co_await collector->collect();
  Result<std::string> json = collected ? inventory::collector::to_json(*collected)
                                       : Result<std::string>(std::unexpected(std::move(collected.error())));
  CommandResult r = base_result(request, agent_id, started_at, now());
  if (!json) {
    spdlog::error("Inventory command failed: {:#}", json.error());
    r.set_success(false);
    r.set_exit_code(1);
    r.set_error(fmt::format("{:#}", json.error()));
    co_return r;
  }
  r.set_success(true);
  r.set_exit_code(0);
  r.set_output(std::move(*json));
  co_return r;
}

CommandResult CommandExecutor::handle_directory_command(const CommandRequest& request,
                                                        int64_t started_at) const {
  directory::Answer answer = directory::answer(request.command());
  const std::string_view op = directory::loggable(request.command()).value_or("unknown");
  spdlog::warn("Directory {} {} failed: {}", op, text::printable(request.command_id(), 256),
               answer.code);
  CommandResult r = base_result(request, agent_id, started_at, now());
  r.set_success(answer.ok);
  r.set_exit_code(answer.ok ? 0 : 1);
  r.set_output(std::move(answer.json));
  r.set_error(std::move(answer.message));
  return r;
}

async::Task<CommandResult> CommandExecutor::handle_file_command(const CommandRequest& request,
                                                                int64_t started_at) {
  spdlog::info("Handling file command: {}", text::printable(request.command_id(), 256));
  // Held for the command, so the handler outlives it even if the handle is replaced meanwhile.
  auto files = file_transfer;
  filetransfer::executor::FileOperationResult outcome =
      filetransfer::executor::FileOperationResult::failed("File access is not available in this build");
  if (files) outcome = co_await files->handle_command(request.command());
  CommandResult r = base_result(request, agent_id, started_at, now());
  r.set_success(outcome.success);
  r.set_exit_code(outcome.success ? 0 : 1);
  if (outcome.data) {
    // Names on disk need not be UTF-8; they are already replaced, and the handler keeps any
    // stray byte from failing the whole answer.
    r.set_output(outcome.data->dump(-1, ' ', false, json::Value::error_handler_t::replace));
  } else {
    r.set_output(outcome.message);
  }
  if (!outcome.success) r.set_error(outcome.message);
  co_return r;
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
