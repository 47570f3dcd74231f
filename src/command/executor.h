// The one place where a server command becomes work.
//
// The command stream hands every CommandRequest it does not take itself to execute(), as a rule
// in one task per command:
//
//   auto executor = std::make_shared<command::executor::CommandExecutor>(agent_id);
//   executor->data_dir = layout.data_dir;
//   executor->policy = policy_store->record();
//   ...
//   quillmar::CommandResult result = co_await executor->execute(request);
//   send(result);                                     // then, once it is on the call:
//   executor->result_handed_over(result.command_id()); // lets a reset end the process
//
// execute() logs the command, applies the host-policy gate, recognises the in-band marker
// families (command/markers.h), hands each to its handler, runs any other text as a shell
// command (command/shell.h) through the child-process runner, and always yields exactly one
// CommandResult; it never throws (anything unexpected becomes the handler-error result).
//
// Task commands go to the service's task scheduler (TaskScheduler::handle_command). File
// commands go to the executor's FileTransferExecutor (`file_transfer`), whose answer becomes the
// file result: output the listing's compact JSON or the message, exit code 0 or 1, and on
// failure the message as the error.
//
// Terminal commands go to the connection's terminals (`shells`), screen commands to the
// connection's screen manager (`screen`); without one they answer with the handler-error result
// "... is not available in this build": never a success that did nothing.
// Power actions, the software inventory and directory requests have their handlers here
// (power/, inventory/, directory/).
//
// Power commands are handled one at a time, under the executor's power lock, which is taken
// before the power table's own lock and never after it. Delayed actions outlive the executor
// (power/executor.h).
//
// Shell commands (plain and run-as-user) take one of the executor's running-command slots: at
// most `max_running_commands` run at once (build::kMaxRunningCommands unless the constructor is
// given another number), and the others wait in arrival order, their time-out counting from
// their arrival. Other families never wait for a slot.
//
// Sharing: one executor per connection, shared by all command tasks through a shared_ptr; the
// caller keeps it alive while execute() runs. Fill the public handles before the first command;
// afterwards the executor is read-only except for the two input-failure notices, each behind its
// own mutex, and the reset exit, which is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "async/runtime.h"
#include "async/sync.h"
#include "base/clock.h"
#include "build_config.h"
#include "base/error.h"
#include "command/blocklist.h"
#include "command/notes.h"
#include "command/reset.h"
#include "command/shell.h"
#include "command/slots.h"
#include "filetransfer/executor.h"
#include "inventory/collector.h"
#include "power/executor.h"
#include "policy/host_policy.h"
#include "screen/input.h"
#include "shell/manager.h"
#include "tasks/scheduler.h"

namespace quillmar {
class CommandRequest;
class CommandResult;
}  // namespace quillmar

namespace korvan::screen::session {
class ScreenManager;
}  // namespace korvan::screen::session

namespace korvan::command::executor {

class CommandExecutor {
 public:
  // `clock` measures the waits for a slot and the input-failure notices; the runner has its own.
  explicit CommandExecutor(std::string agent_id, Clock& clock = real_clock(),
                           size_t max_running_commands = build::kMaxRunningCommands);
  // Out of line: g++ 12's -O1 UBSan misreads the inlined release of the power lock's empty wait
  // list in the shared pointer's disposer.
  ~CommandExecutor();

  // This agent's id; copied into every result.
  std::string agent_id;
  // The agent data directory, needed by reset.
  std::optional<std::filesystem::path> data_dir;
  // The host settings. Without a handle every gated command is refused.
  policy::PolicyHandle policy;
  // Limits of a shell command's process.
  ShellLimits limits;
  // Starts shell commands; its clock measures their time-outs. The real runner on the real
  // clock unless a test gives another.
  std::shared_ptr<process::Runner> runner;
  // Ends the process after a reset; tests give one with their own exit hook.
  std::shared_ptr<ResetExit> reset_exit;
  // Carries out power actions: the real runner, the executor's clock for delays and the
  // agent's own search path unless a test gives another.
  std::shared_ptr<power::executor::PowerExecutor> power;
  // Gathers the software inventory; built like `power`.
  std::shared_ptr<inventory::collector::InventoryCollector> inventory;
  // Carries out file commands. The default configuration (no protected locations) until the
  // per-connection runtime gives one with the service's protected-location list.
  std::shared_ptr<filetransfer::executor::FileTransferExecutor> file_transfer;
  // The service's task scheduler, which the task commands edit and run; without it every task
  // command fails with "Task scheduler not initialized".
  std::shared_ptr<tasks::scheduler::TaskScheduler> task_scheduler;
  // The connection's terminals; without one, terminal commands are answered as not available.
  std::shared_ptr<shell::session::ShellManager> shells;
  // The connection's screen sessions; without one, screen commands are answered as not available.
  std::shared_ptr<screen::session::ScreenManager> screen;

  // Runs one command; never fails.
  async::Task<quillmar::CommandResult> execute(quillmar::CommandRequest request);

  // The command stream has handed the result `command_id` to the open call.
  void result_handed_over(const std::string& command_id);

  // A burst of screen input (ScreenManager::begin_input_burst); a failed send at its end is
  // reported as failed screen input is.
  void begin_screen_input_burst();
  async::Task<void> end_screen_input_burst();

  // The refusal text when the host policy does not allow `command`.
  std::optional<std::string> policy_refusal(std::string_view command) const;
  // The refused result (success false, exit code -1, the text in error_output and error).
  quillmar::CommandResult refused(const quillmar::CommandRequest& request, int64_t started_at,
                                  const std::string& refusal) const;
  // Shell commands running now, and waiting for a slot.
  size_t running_commands() const { return slots_.running(); }
  size_t waiting_commands() const { return slots_.waiting(); }

  // The first blocklist pattern matching `command`.
  std::optional<std::string> is_blocked(std::string_view command) const {
    return blocklist_.is_blocked(command);
  }

  quillmar::CommandResult handle_reset(const quillmar::CommandRequest& request,
                                       int64_t started_at);
  quillmar::CommandResult handle_uninstall(const quillmar::CommandRequest& request,
                                           int64_t started_at) const;
  // A task command ("__QUILLMAR_TASK_..."): logs "Handling task command: {}" with the command id
  // (never the text, which may hold secrets), and answers the scheduler's text with success and
  // exit code 0, its error with the handler-error result (ERROR "Task command failed: {:#}").
  async::Task<quillmar::CommandResult> handle_task_command(const quillmar::CommandRequest& request,
                                                           int64_t started_at);
  quillmar::CommandResult handle_sessions_command(const quillmar::CommandRequest& request,
                                                  int64_t started_at) const;
  async::Task<quillmar::CommandResult> handle_power_command(const quillmar::CommandRequest& request,
                                                            int64_t started_at);
  async::Task<quillmar::CommandResult> handle_power_cancel_command(
      const quillmar::CommandRequest& request, int64_t started_at);
  async::Task<quillmar::CommandResult> handle_inventory_command(
      const quillmar::CommandRequest& request, int64_t started_at);
  // Completes at once, whatever time-out the request carries.
  quillmar::CommandResult handle_directory_command(const quillmar::CommandRequest& request,
                                                   int64_t started_at) const;
  async::Task<quillmar::CommandResult> handle_file_command(const quillmar::CommandRequest& request,
                                                           int64_t started_at);
  // The four terminal markers, through `shells`: its text as the output, or its error (a failed
  // input through the input-failure notice).
  async::Task<quillmar::CommandResult> handle_terminal_command(const quillmar::CommandRequest& request,
                                                               int64_t started_at);

  // The seven screen markers, through `screen`: its text as the output, or its error. A failed
  // input goes through the input-failure notice; an open the server no longer wants and a
  // refusal at the computer are logged at INFO "Screen command {} not carried out: {:#}", any
  // other failure at ERROR "Screen command failed: {:#}".
  async::Task<quillmar::CommandResult> handle_screen_command(const quillmar::CommandRequest& request,
                                                             int64_t started_at);

  // Failed remote input: WARN at most every 15 s per kind, DEBUG otherwise.
  void shell_input_failed(const Error& error);
  void screen_input_failed(const Error& error);

  static constexpr std::string_view kUninstallRefusal =
      "remote uninstall is not supported on this platform: the agent runs unprivileged and "
      "cannot remove its own service or files. Uninstall the agent locally (as root), or use "
      "reset to unenrol it.";

 private:
  async::Task<quillmar::CommandResult> dispatch(const quillmar::CommandRequest& request,
                                                int64_t started_at);
  async::Task<quillmar::CommandResult> run_shell_command(const quillmar::CommandRequest& request,
                                                         std::string text, int64_t started_at);
  int64_t now() const;

  Clock* clock_;
  Blocklist blocklist_;
  CommandSlots slots_;
  std::mutex screen_notice_mu_;
  screen::input::InputFailureNotice screen_input_notice_;
  std::mutex shell_notice_mu_;
  screen::input::InputFailureNotice shell_input_notice_;
  // Held for the whole of each power and cancel command.
  async::Mutex power_lock_;
};

// Result shapes shared with the family handlers.
quillmar::CommandResult base_result(const quillmar::CommandRequest& request,
                                    std::string_view agent_id, int64_t started_at,
                                    int64_t completed_at);
// success false, exit code 1, `error` = the error in chain form.
quillmar::CommandResult handler_error(const quillmar::CommandRequest& request,
                                      std::string_view agent_id, int64_t started_at,
                                      int64_t completed_at, const Error& error);

}  // namespace korvan::command::executor
