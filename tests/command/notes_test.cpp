#include "command/notes.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "base/log.h"
#include "command/sessions.h"
#include "screen/input.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::command::executor {
namespace {

using std::chrono::seconds;
using Line = log::Line;

// DEBUG lines are admitted while one lives.
class DebugLevel {
 public:
  DebugLevel() : old_(spdlog::get_level()) { spdlog::set_level(spdlog::level::debug); }
  ~DebugLevel() { spdlog::set_level(old_); }

 private:
  spdlog::level::level_enum old_;
};

TEST(NoteCommand, InputIsNeverLoggedBeyondItsId) {
  DebugLevel debug;
  log::Capture cap;
  note_command("Received", "c1", "__QUILLMAR_SHELL_INPUT__|s|secret password");
  note_command("Executing", "c2", "__QUILLMAR_SCREEN_INPUT__|s|{}");
  EXPECT_EQ(cap.lines(), (std::vector<Line>{{"DEBUG", "Received input c1"},
                                            {"DEBUG", "Executing input c2"}}));
}

// A directory request can carry a password: its lines show the op word only, whatever the
// request holds and whether or not it reads.
TEST(NoteCommand, DirectoryRequestsAreLoggedByTheirOpWordOnly) {
  log::Capture cap;
  note_command("Received", "c1",
               "__QUILLMAR_DIRECTORY__|{\"op\":\"set_password\",\"id\":\"x\",\"password\":\"hunter2\"}");
  note_command("Executing", "c2", "__QUILLMAR_DIRECTORY__|{\"password\":\"hunter2\"");
  note_command("Executing", "c3", "__QUILLMAR_DIRECTORY__|{\"op\":\"hunter2\"}");
  EXPECT_EQ(cap.lines(), (std::vector<Line>{{"INFO", "Received directory command c1: set_password"},
                                            {"INFO", "Executing directory command c2: unreadable"},
                                            {"INFO", "Executing directory command c3: unknown"}}));
}

// A task command's payload holds the task's own commands and environment values.
TEST(NoteCommand, TaskCommandsAreLoggedByIdAndKindOnly) {
  log::Capture cap;
  const std::string task = R"({"task_id":"t1","name":"n","command":"curl -H 'X: s3cret'","environment":{"K":"s3cret"}})";
  note_command("Received", "c1", "__QUILLMAR_TASK_SYNC__|{\"tasks\":[" + task + "],\"full_sync\":true}");
  note_command("Executing", "c2", "__QUILLMAR_TASK_UPDATE__|" + task);
  note_command("Received", "c3", "__QUILLMAR_TASK_DELETE__|s3cret");
  note_command("Received", "c4", "__QUILLMAR_TASK_RUN__|s3cret|e1");
  note_command("Executing", "c5", "__QUILLMAR_TASK_SYNCs3cret\n");
  EXPECT_EQ(cap.lines(), (std::vector<Line>{{"INFO", "Received task command c1: sync"},
                                            {"INFO", "Executing task command c2: update"},
                                            {"INFO", "Received task command c3: delete"},
                                            {"INFO", "Received task command c4: run"},
                                            {"INFO", "Executing task command c5: unknown"}}));
}

TEST(NoteCommand, CommandTextIsCleanedAndCut) {
  log::Capture cap;
  note_command("Executing", "c1", "echo hi");
  note_command("Received", "c2", "echo a\nexport TOKEN=x\r\x1b[2J");
  note_command("Executing", "c3", std::string(300, 'a'));
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], (Line{"INFO", "Executing command c1: echo hi"}));
  EXPECT_EQ(lines[1], (Line{"INFO", "Received command c2: echo a?export TOKEN=x??[2J"}));
  EXPECT_EQ(lines[2], (Line{"INFO", "Executing command c3: " + std::string(256, 'a') + "..."}));
}

TEST(Arrivals, LogsEachWindowAfterFiveWholeSeconds) {
  DebugLevel debug;
  log::Capture cap;
  auto t0 = std::chrono::steady_clock::time_point{};
  Arrivals a(t0);
  for (int s = 1; s <= 4; ++s) a.arrived("ls", t0 + seconds(s));
  EXPECT_TRUE(cap.lines().empty());
  a.arrived("ls", t0 + seconds(5));
  EXPECT_EQ(cap.lines(), (std::vector<Line>{
                             {"INFO", "Received 5 commands from the backend in the last 5s"}}));
  EXPECT_EQ(a.commands.count, 0u);
  EXPECT_EQ(a.commands.since, t0 + seconds(5));

  // The input window is separate, and logged at DEBUG.
  cap.clear();
  a.arrived("__QUILLMAR_SCREEN_INPUT__|s|{}", t0 + std::chrono::milliseconds(7500));
  EXPECT_EQ(cap.lines(),
            (std::vector<Line>{
                {"DEBUG", "Received 1 input events from the backend in the last 7s"}}));
  EXPECT_EQ(a.commands.count, 0u);
  a.arrived("ls", t0 + std::chrono::milliseconds(9999));
  EXPECT_EQ(a.commands.count, 1u);
}

TEST(Sessions, TheListIsEmptyHereAndKeysKeepTheirOrder) {
  EXPECT_EQ(sessions::list_sessions_json(), "[]");
  EXPECT_EQ(sessions::sessions_json({{7, "ann", "local", "console", "active", true}}),
            R"([{"id":7,"username":"ann","domain":"local","station":"console",)"
            R"("state":"active","is_console":true}])");
  EXPECT_EQ(sessions::sessions_json({{1, "\xff", "", "", "", false}}), "[]");
}

TEST(InputFailureNotice, WarnsAtMostEveryFifteenSeconds) {
  DebugLevel debug;
  ManualClock clock;
  screen::input::InputFailureNotice notice(clock);
  log::Capture cap;
  for (int i = 0; i < 20; ++i) {
    notice.failed("Remote-terminal input could not be applied", "no such session");
    clock.advance(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(cap.count("Remote-terminal input could not be applied: no such session (said at "
                      "most every 15s)"),
            1u);
  EXPECT_EQ(cap.count("Remote-terminal input could not be applied: no such session"), 19u);
  clock.advance(seconds(5));  // 15 s after the warning
  cap.clear();
  notice.failed("X", "y");
  EXPECT_EQ(cap.lines(), (std::vector<Line>{{"WARN", "X: y (said at most every 15s)"}}));
}

// The reason quotes the session id the server sent: it is logged cleaned, like every outside text.
TEST(InputFailureNotice, ControlCharactersOfTheReasonNeverReachTheLog) {
  ManualClock clock;
  screen::input::InputFailureNotice notice(clock);
  log::Capture cap;
  notice.failed("Remote-terminal input could not be applied", "Session T\x1b[2J\nforged not found");
  const std::vector<Line> lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  for (unsigned char c : lines[0].message) EXPECT_FALSE(c < 0x20 || c == 0x7f) << lines[0].message;
}

}  // namespace
}  // namespace korvan::command::executor
