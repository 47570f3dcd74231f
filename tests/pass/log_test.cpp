// What the log keeps of the server's commands: every command kind, sent over the command stream
// with secrets where its payload carries them and control characters in every text field (ids,
// names, paths), leaves no secret in the log and no line that a line break or an escape in a
// peer's text could forge or garble.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "over_the_stream.h"

namespace korvan::pass {
namespace {

// Control characters a peer may put in any text: line breaks that would start a forged line,
// an escape that would rewrite a terminal showing the log, a bell and a NUL.
const std::string kControls = std::string("\n2026-12-17T10:00:00.000000Z  INFO forged\r\x1b[2J\x07") + '\0' + "end";

std::string with_controls(std::string text) { return text + kControls; }

TEST_F(OverTheStream, NoSecretAndNoControlCharacterOfAnyCommandReachesTheLog) {
  // Power actions stay switched off: the commands are logged and refused, nothing is run.
  policy::HostPolicy settings;
  settings.power = false;
  policy->replace(settings);

  const std::vector<std::string> secrets = {"s3cret-task-command", "s3cret-env-value",   "s3cret-update-command",
                                            "s3cret-unknown-task", "s3cret-dir-password", "s3cret-shell-input",
                                            "s3cret-screen-input"};
  const std::string task = R"({"task_id":"t1)" + std::string("\\n\\u001b[2J") +
                           R"(","name":"n\nforged","command":"curl -H 'X: s3cret-task-command'",)"
                           R"("schedule":"interval:1h","enabled":false,"timeout_seconds":60,)"
                           R"("environment":{"TOKEN":"s3cret-env-value"}})";
  const std::vector<std::string> commands = {
      // Plain commands: their text is logged, cleaned.
      with_controls("echo plain"),
      with_controls("__QUILLMAR_RUNAS_USER__|echo as a user"),
      // Task commands: by id and kind only.
      R"(__QUILLMAR_TASK_SYNC__|{"tasks":[)" + task + R"(],"full_sync":true})",
      "__QUILLMAR_TASK_UPDATE__|" + task,
      R"(__QUILLMAR_TASK_UPDATE__|{"task_id":"t2","command":"s3cret-update-command","timeout_seconds":"s3cret-update-command"})",
      with_controls("__QUILLMAR_TASK_RUN__|t1\n|e1"),
      with_controls("__QUILLMAR_TASK_DELETE__|t9"),
      with_controls("__QUILLMAR_TASK_RESTART__|s3cret-unknown-task"),
      with_controls("__QUILLMAR_TASK_ACK__|e1"),
      // Terminals: input by id only.
      with_controls("__QUILLMAR_SHELL_OPEN__|T\x1b[2J|sh|80|24|user|") + "bmFtZQ",
      "__QUILLMAR_SHELL_INPUT__|T\x1b[2J|echo s3cret-shell-input" + kControls,
      with_controls("__QUILLMAR_SHELL_INPUT__|missing|s3cret-shell-input"),
      with_controls("__QUILLMAR_SHELL_RESIZE__|T\x1b[2J|100|30"),
      with_controls("__QUILLMAR_SHELL_CLOSE__|T\x1b[2J"),
      with_controls("__QUILLMAR_SHELL_BOGUS__|"),
      // Screen sharing (no screen here): each answered as not available.
      with_controls("__QUILLMAR_SCREEN_OPEN__|S1|"),
      "__QUILLMAR_SCREEN_INPUT__|S1|s3cret-screen-input" + kControls,
      with_controls("__QUILLMAR_SCREEN_CLOSE__|S1"),
      // Files and relays.
      with_controls("__QUILLMAR_FILE_LIST__|/nonexistent/dir") + "|false|1",
      with_controls("__QUILLMAR_FILE_MKDIR__|/nonexistent/dir"),
      with_controls("__QUILLMAR_FILE_DELETE__|/nonexistent/file") + "|false",
      with_controls("__QUILLMAR_FILE_RENAME__|/nonexistent/a") + "|/nonexistent/b",
      with_controls("__QUILLMAR_FILE_CANCEL__|x"),
      with_controls("__QUILLMAR_FILE_RELAY_UPLOAD__t1|/nonexistent/up"),
      with_controls("__QUILLMAR_FILE_RELAY_DOWNLOAD__t2|/nonexistent/down"),
      with_controls("__QUILLMAR_VAULT_BACKUP__|t3"),
      // Directory requests: by op word only.
      R"(__QUILLMAR_DIRECTORY__|{"op":"set_password","id":"u1)" + std::string("\\n") +
          R"(","password":"s3cret-dir-password"})",
      // Power (switched off), sessions, inventory, uninstall.
      with_controls("__QUILLMAR_POWER__|restart|60|false|r1"),
      with_controls("__QUILLMAR_POWER_CANCEL__|r1"),
      "__QUILLMAR_SESSIONS_LIST__",
      "__QUILLMAR_UNINSTALL__",
  };
  std::vector<std::pair<std::string, std::string>> answered;  // id, command
  for (size_t i = 0; i < commands.size(); ++i) {
    // An acknowledgement and an ordinary screen input event get no answer.
    const bool unanswered = commands[i].starts_with("__QUILLMAR_TASK_ACK__|") ||
                            commands[i].starts_with("__QUILLMAR_SCREEN_INPUT__|");
    const std::string id = push(commands[i], with_controls("c" + std::to_string(i)));
    if (!unanswered) answered.emplace_back(id, commands[i]);
  }
  const bool all = server->wait_until(
      [&] {
        for (const auto& [id, command] : answered) {
          if (!result_of(id)) return false;
        }
        return true;
      },
      30s);
  for (const auto& [id, command] : answered) {
    EXPECT_TRUE(all || result_of(id)) << "no answer to " << text::printable(command, 120);
  }
  // The relays answer on their own; everything that runs has ended once the runtime has.
  TearDown();
  runtime.reset();

  const std::vector<log::Line> lines = logs->lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const auto& secret : secrets) EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
    for (unsigned char c : line.message) {
      EXPECT_FALSE(c < 0x20 || c == 0x7f) << "control character " << int(c) << " in: " << text::printable(line.message, 400);
    }
  }
  // The commands were logged, and by what they are.
  EXPECT_TRUE(logs->contains("INFO", "Received task command c2?2026-12-17T10:00:00.000000Z  INFO forged??[2J??end: sync"));
  EXPECT_TRUE(logs->contains("ERROR", "Task command c7?2026-12-17T10:00:00.000000Z  INFO forged??[2J??end (unknown) "
                                      "failed: unknown task command"));
}

}  // namespace
}  // namespace korvan::pass
