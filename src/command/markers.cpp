#include "command/markers.h"

namespace korvan::command::markers {

Family classify(std::string_view text) {
  // "__QUILLMAR_POWER__" is no prefix of "__QUILLMAR_POWER_CANCEL__", so no text passes two tests.
  if (text.starts_with(kPower)) return Family::Power;
  if (text.starts_with(kPowerCancel)) return Family::PowerCancel;
  if (text.starts_with(kFilePrefix)) return Family::File;
  if (text.starts_with(kTaskPrefix)) return Family::Task;
  if (text.starts_with(kInventory)) return Family::Inventory;
  if (text.starts_with(kDirectory)) return Family::Directory;
  if (text == kSessionsList) return Family::SessionsList;
  if (text.starts_with(kShellPrefix)) return Family::Shell;
  if (text.starts_with(kScreenPrefix)) return Family::Screen;
  if (text == kUninstall) return Family::Uninstall;
  if (text == kReset) return Family::Reset;
  if (text.starts_with(kRunAsUser)) return Family::RunAsUser;
  return Family::ShellCommand;
}

bool is_input_command(std::string_view text) {
  return text.starts_with(kScreenInput) || text.starts_with(kShellInput);
}

std::string_view shell_text(std::string_view text) {
  if (text.starts_with(kRunAsUser)) return text.substr(kRunAsUser.size());
  return text;
}

Gate gate_of(std::string_view text) {
  if (text.starts_with(kScreenInput) || text.starts_with(kScreenPermission) ||
      text.starts_with(kScreenPrivacy)) {
    return Gate::RemoteControl;
  }
  if (text.starts_with(kScreenPrefix)) return Gate::ScreenSharing;
  if (text.starts_with(kPower) || text.starts_with(kPowerCancel)) return Gate::PowerActions;
  if (text.starts_with(kFilePrefix)) return Gate::FileAccess;
  if (text.starts_with(kTaskRun)) return Gate::RunningCommands;
  if (text.starts_with(kTaskPrefix)) return Gate::None;
  if (text.starts_with(kInventory)) return Gate::None;
  if (text == kSessionsList) return Gate::None;
  if (text == kReset || text == kUninstall) return Gate::RemoteManagement;
  return Gate::RunningCommands;
}

}  // namespace korvan::command::markers
