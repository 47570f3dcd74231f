#include "command/markers.h"

#include <gtest/gtest.h>

namespace korvan::command::markers {
namespace {

struct ClassifyCase {
  std::string_view text;
  Family family;
};

TEST(Markers, ClassifiesByPrefixOrWholeText) {
  const ClassifyCase cases[] = {
      {"__QUILLMAR_POWER__|restart|0|false", Family::Power},
      {"__QUILLMAR_POWER_CANCEL__|abc", Family::PowerCancel},
      {"__QUILLMAR_FILE_LIST__|/tmp", Family::File},
      {"__QUILLMAR_FILE_", Family::File},
      {"__QUILLMAR_TASK_SYNC__|{}", Family::Task},
      {"__QUILLMAR_TASK_RUN__|t|e", Family::Task},
      {"__QUILLMAR_INVENTORY__", Family::Inventory},
      {"__QUILLMAR_INVENTORY__x", Family::Inventory},
      {"__QUILLMAR_DIRECTORY__|{}", Family::Directory},
      {"__QUILLMAR_SESSIONS_LIST__", Family::SessionsList},
      {"__QUILLMAR_SHELL_OPEN__|s|zsh|80|24", Family::Shell},
      {"__QUILLMAR_SHELL_INPUT__|s|ls", Family::Shell},
      {"__QUILLMAR_SCREEN_OPEN__|x", Family::Screen},
      {"__QUILLMAR_SCREEN_INPUT__|s|{}", Family::Screen},
      {"__QUILLMAR_UNINSTALL__", Family::Uninstall},
      {"__QUILLMAR_RESET__", Family::Reset},
      {"__QUILLMAR_RUNAS_USER__|id", Family::RunAsUser},
      // Exact markers with anything more, prefixes without their "|", other cases or leading
      // space are shell commands.
      {"__QUILLMAR_RESET__ ", Family::ShellCommand},
      {" __QUILLMAR_RESET__", Family::ShellCommand},
      {"__QUILLMAR_UNINSTALL__\n", Family::ShellCommand},
      {"__QUILLMAR_SESSIONS_LIST__|x", Family::ShellCommand},
      {"__QUILLMAR_DIRECTORY__", Family::ShellCommand},
      {"__QUILLMAR_RUNAS_USER__", Family::ShellCommand},
      {"__quillmar_reset__", Family::ShellCommand},
      {"__QUILLMAR_POWER_", Family::ShellCommand},
      {"__QUILLMAR_STREAM_INIT__", Family::ShellCommand},
      {"echo hi", Family::ShellCommand},
      {"", Family::ShellCommand},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify(c.text), c.family) << c.text;
  }
}

TEST(Markers, InputCommandsAndShellText) {
  EXPECT_TRUE(is_input_command("__QUILLMAR_SHELL_INPUT__|s|x"));
  EXPECT_TRUE(is_input_command("__QUILLMAR_SCREEN_INPUT__|s|{}"));
  EXPECT_FALSE(is_input_command("__QUILLMAR_SHELL_INPUT__"));
  EXPECT_FALSE(is_input_command("__QUILLMAR_SHELL_OPEN__|s"));

  EXPECT_EQ(shell_text("__QUILLMAR_RUNAS_USER__|echo a|b"), "echo a|b");
  EXPECT_EQ(shell_text("__QUILLMAR_RUNAS_USER__|"), "");
  EXPECT_EQ(shell_text("echo x"), "echo x");
}

TEST(Markers, GateOfEachCommandKind) {
  const std::pair<std::string_view, Gate> cases[] = {
      {"__QUILLMAR_SCREEN_INPUT__|s|{}", Gate::RemoteControl},
      {"__QUILLMAR_SCREEN_PERMISSION__|s|true", Gate::RemoteControl},
      {"__QUILLMAR_SCREEN_PRIVACY__|s", Gate::RemoteControl},
      {"__QUILLMAR_SCREEN_PRIVACY__", Gate::ScreenSharing},
      {"__QUILLMAR_SCREEN_OPEN__|s", Gate::ScreenSharing},
      {"__QUILLMAR_SCREEN_DISPLAY__|s|1", Gate::ScreenSharing},
      {"__QUILLMAR_POWER__|restart", Gate::PowerActions},
      {"__QUILLMAR_POWER_CANCEL__|a", Gate::PowerActions},
      {"__QUILLMAR_FILE_DELETE__|/x", Gate::FileAccess},
      {"__QUILLMAR_TASK_RUN__|t|e", Gate::RunningCommands},
      {"__QUILLMAR_TASK_SYNC__|{}", Gate::None},
      {"__QUILLMAR_TASK_DELETE__|t", Gate::None},
      {"__QUILLMAR_INVENTORY__", Gate::None},
      {"__QUILLMAR_SESSIONS_LIST__", Gate::None},
      {"__QUILLMAR_SESSIONS_LIST__|x", Gate::RunningCommands},
      {"__QUILLMAR_RESET__", Gate::RemoteManagement},
      {"__QUILLMAR_UNINSTALL__", Gate::RemoteManagement},
      {"__QUILLMAR_RESET__ ", Gate::RunningCommands},
      {"__QUILLMAR_SHELL_OPEN__|s", Gate::RunningCommands},
      {"__QUILLMAR_DIRECTORY__|{}", Gate::RunningCommands},
      {"__QUILLMAR_RUNAS_USER__|id", Gate::RunningCommands},
      {"ls /", Gate::RunningCommands},
  };
  for (const auto& [text, gate] : cases) {
    EXPECT_EQ(gate_of(text), gate) << text;
  }
}

}  // namespace
}  // namespace korvan::command::markers
