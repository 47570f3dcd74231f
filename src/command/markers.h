// The in-band markers of server commands: which family a command text belongs to.
//
// A CommandRequest's `command` is either an in-band marker beginning "__QUILLMAR_" or a shell
// command. classify() names the family the dispatch hands the text to; prefix tests compare the
// text's first bytes exactly (case-sensitive, no trimming) and exact tests the whole text, so
// "__QUILLMAR_RESET__ " (trailing space) is a shell command. No text passes two tests.
//
// Pure functions; no state.
#pragma once

#include <string_view>

namespace korvan::command::markers {

inline constexpr std::string_view kReset = "__QUILLMAR_RESET__";
inline constexpr std::string_view kUninstall = "__QUILLMAR_UNINSTALL__";
inline constexpr std::string_view kSessionsList = "__QUILLMAR_SESSIONS_LIST__";
inline constexpr std::string_view kPower = "__QUILLMAR_POWER__";
inline constexpr std::string_view kPowerCancel = "__QUILLMAR_POWER_CANCEL__";
inline constexpr std::string_view kFilePrefix = "__QUILLMAR_FILE_";
inline constexpr std::string_view kTaskPrefix = "__QUILLMAR_TASK_";
inline constexpr std::string_view kTaskRun = "__QUILLMAR_TASK_RUN__|";
inline constexpr std::string_view kInventory = "__QUILLMAR_INVENTORY__";
inline constexpr std::string_view kDirectory = "__QUILLMAR_DIRECTORY__|";
inline constexpr std::string_view kShellPrefix = "__QUILLMAR_SHELL_";
inline constexpr std::string_view kShellInput = "__QUILLMAR_SHELL_INPUT__|";
inline constexpr std::string_view kScreenPrefix = "__QUILLMAR_SCREEN_";
inline constexpr std::string_view kScreenInput = "__QUILLMAR_SCREEN_INPUT__|";
inline constexpr std::string_view kScreenPermission = "__QUILLMAR_SCREEN_PERMISSION__";
inline constexpr std::string_view kScreenPrivacy = "__QUILLMAR_SCREEN_PRIVACY__|";
inline constexpr std::string_view kRunAsUser = "__QUILLMAR_RUNAS_USER__|";

enum class Family {
  Power,
  PowerCancel,
  File,
  Task,
  Inventory,
  Directory,
  SessionsList,
  Shell,
  Screen,
  Uninstall,
  Reset,
  RunAsUser,
  ShellCommand,  // any other text
};

Family classify(std::string_view text);

// Remote input: begins "__QUILLMAR_SCREEN_INPUT__|" or "__QUILLMAR_SHELL_INPUT__|". Its content is
// never logged.
bool is_input_command(std::string_view text);

// The text the shell runs: the remainder after "__QUILLMAR_RUNAS_USER__|", else the whole text.
std::string_view shell_text(std::string_view text);

// Which host-policy switch gates a command text (the gate's first matching rule).
enum class Gate {
  None,
  ScreenSharing,
  RemoteControl,
  RunningCommands,
  FileAccess,
  PowerActions,
  RemoteManagement,
};
Gate gate_of(std::string_view text);

}  // namespace korvan::command::markers
