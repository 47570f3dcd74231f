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
// Families whose handlers are not part of this build (files, tasks, terminals, screen, power,
// inventory, directory) answer with the handler-error result "... is not available in this
// build": never a success that did nothing.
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
#include "base/clock.h"
#include "build_config.h"
#include "base/error.h"
#include "command/blocklist.h"
#include "command/notes.h"
#include "command/reset.h"
#include "command/shell.h"
#include "command/slots.h"
#include "policy/host_policy.h"
#include "screen/input.h"

namespace quillmar {
class CommandRequest;
class CommandResult;
}  // namespace quillmar

namespace korvan::command::executor {

class CommandExecutor {
 public:
  // `clock` measures the waits for a slot and the input-failure notices; the runner has its own.
  explicit CommandExecutor(std::string agent_id, Clock& clock = real_clock(),
                           size_t max_running_commands = build::kMaxRunningCommands);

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

  // Runs one command; never fails.
  async::Task<quillmar::CommandResult> execute(quillmar::CommandRequest request);

  // The command stream has handed the result `command_id` to the open call.
  void result_handed_over(const std::string& command_id);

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
  quillmar::CommandResult handle_sessions_command(const quillmar::CommandRequest& request,
                                                  int64_t started_at) const;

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
