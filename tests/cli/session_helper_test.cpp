// The session helper program's command line, run as a child process.
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "cli/session_helper.h"
#include "screen/ipc.h"
#include "screen/launcher_unix.h"
#include "support/async/run.h"
#include "support/x11/xvfb.h"
#include "layout/layout.h"
#include "support/fs/temp_dir.h"
#include "support/process/proc.h"
#include "support/process/run_program.h"

namespace korvan {
namespace {

const std::filesystem::path kHelper = KORVAN_HELPER_PATH;

std::string helper_refusal(std::string_view name, std::string_view arg) {
  return fmt::format("{}: unrecognised option '{}'\nTry '{} --help' for the available options.\n", name, arg, name);
}

TEST(SessionHelperCommandLine, ScansInOrderAndRefusesWhatItDoesNotKnow) {
  const std::string version = fmt::format("korvan-session-helper {}\n", "0.1.129");
  const std::string help = session_helper::help_text(layout::Layout::Current);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"--version", "--help"}, 0, help, ""},
      {{"--licenses", "-V"}, 0, version, ""},
      {{"-h", "--bogus"}, 0, help, ""},
      {{"--bogus", "-h"}, 0, help, ""},
      {{"--one", "--two"}, 2, "", helper_refusal("korvan-session-helper", "--one")},
      {{"-"}, 2, "", helper_refusal("korvan-session-helper", "-")},
      {{"--"}, 2, "", helper_refusal("korvan-session-helper", "--")},
      {{"-hV"}, 2, "", helper_refusal("korvan-session-helper", "-hV")},
      {{"--HELP"}, 2, "", helper_refusal("korvan-session-helper", "--HELP")},
      {{"word", "", "--nope"}, 2, "", helper_refusal("korvan-session-helper", "--nope")},
      // Wayland screen casts are not captured: there is no portal to check.
      {{"--check-portal"}, 2, "", helper_refusal("korvan-session-helper", "--check-portal")},
  };
  for (const auto& c : cases) {
    auto r = testing::run_program(kHelper, c.args);
    EXPECT_EQ(r.status, c.status) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.out, c.out) << fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.err, c.err) << fmt::format("{}", fmt::join(c.args, " "));
  }
  EXPECT_TRUE(help.starts_with(version + "\nCaptures the screen inside a logged-in desktop session"));
  EXPECT_EQ(testing::run_program(kHelper, {"--licenses"}).status, 0);

  // A copy under the legacy name speaks as the legacy program.
  testing::TempDir dir(0755);
  auto legacy = testing::copy_program(kHelper, dir.path(), "quillmar-session-helper");
  auto r = testing::run_program(legacy, {"-V"});
  EXPECT_EQ(r.out, fmt::format("quillmar-session-helper {}\n", "0.1.129"));
  r = testing::run_program(legacy, {"-x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, helper_refusal("quillmar-session-helper", "-x"));
}

TEST(SessionHelperCommandLine, IgnoredArgumentsLetTheHelperRunUntilSigterm) {
  testing::TempDir run(0755);
  testing::ProgramOptions options;
  options.env["QUILLMAR_RUNTIME_DIR"] = run.path().string();
  options.env["DISPLAY"] = std::nullopt;
  testing::RunningProgram helper(kHelper, {"word", ""}, options);
  // Without a display the helper waits for the session to hand it one.
  ASSERT_TRUE(helper.wait_for_output("No X display in this helper's environment yet", 20'000));
  helper.signal(SIGTERM);
  auto r = helper.wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("session helper exiting"), std::string::npos) << r.out;
}

// A SIGTERM or SIGINT that comes before the helper has done anything (here: pending when it
// starts) ends it in order like a later one, never by the signal's default action. An immediate
// mode watches for neither: it lets the signal go, and the signal ends it.
TEST(SessionHelperCommandLine, ASignalBeforeTheHelperGotGoingEndsItInOrder) {
  testing::TempDir run(0755);
  for (int sig : {SIGTERM, SIGINT}) {
    testing::ProgramOptions options;
    options.env["QUILLMAR_RUNTIME_DIR"] = run.path().string();
    options.env["DISPLAY"] = std::nullopt;
    options.pending_signals = {sig};
    testing::RunningProgram helper(kHelper, {}, options);
    ASSERT_TRUE(helper.wait_for_output("session helper exiting", 20'000)) << sig;
    auto r = helper.wait();
    EXPECT_EQ(r.status, 0) << sig << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find("session helper starting"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("session helper exiting"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("session helper connected"), std::string::npos) << r.out;

    auto version = testing::run_program(kHelper, {"--version"}, options);
    EXPECT_EQ(version.status, 128 + sig) << version.out << version.err;
  }
}

// The session helper never runs the host window: none of its libraries is mapped in it.
TEST(SessionHelperCommandLine, HasNoneOfTheHostWindowLibraries) {
  testing::TempDir run(0755);
  testing::ProgramOptions options;
  options.env["QUILLMAR_RUNTIME_DIR"] = run.path().string();
  options.env["DISPLAY"] = std::nullopt;
  testing::RunningProgram helper(kHelper, {}, options);
  // Without a display the helper waits for the session to hand it one.
  ASSERT_TRUE(helper.wait_for_output("No X display in this helper's environment yet", 20'000));
  const std::string_view xcb[] = {"libxcb.so"};
  EXPECT_EQ(testing::mapped_files(helper.pid(), xcb).size(), 1u);  // the maps were read
  EXPECT_EQ(testing::mapped_files(helper.pid(), testing::kHostWindowLibraries), std::vector<std::string>{});
}

}  // namespace
}  // namespace korvan

namespace korvan {
namespace {

using namespace std::chrono_literals;

// The helper program in an X session, against a listener that plays the agent.
TEST(SessionHelperProgram, CapturesForTheAgentAndEndsCleanlyOnSigterm) {
  auto xvfb = testing::Xvfb::start({.width = 320, .height = 240});
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().full();
  testing::TempDir run(0755);
  testing::ProgramOptions options;
  options.env["QUILLMAR_RUNTIME_DIR"] = run.path().string();
  options.env["DISPLAY"] = (*xvfb)->display();
  options.env["WAYLAND_DISPLAY"] = std::nullopt;
  options.env["XDG_SESSION_TYPE"] = std::nullopt;
  testing::RunningProgram helper(kHelper, {}, options);

  async::Runtime rt;
  const auto path = run.path() / "screen-helper.sock";
  auto waited = testing::run_task(rt, screen::launcher_unix::SessionHelper::launch_at(path), 60s);
  ASSERT_TRUE(waited.has_value()) << waited.error().full();
  auto& channel = waited->channel();
  auto ask = [&](const screen::ipc::AgentToHelper& m) {
    Status st = testing::run_task(rt, channel.send(m));
    ASSERT_TRUE(st.has_value()) << st.error().full();
  };
  ask(screen::ipc::to_helper::DescribeSession{});
  auto info = testing::run_task(rt, channel.next_message<screen::ipc::HelperToAgent>());
  ASSERT_TRUE(info.has_value()) << info.error().full();
  EXPECT_EQ(info->message, screen::ipc::HelperToAgent(screen::ipc::to_agent::SessionInfo{0, true, "0.1.129"}));
  ask(screen::ipc::to_helper::StartCapture{"helper", ""});
  // The first frame is a whole JPEG picture of the X screen.
  for (;;) {
    auto in = testing::run_task(rt, channel.next_message<screen::ipc::HelperToAgent>());
    ASSERT_TRUE(in.has_value()) << in.error().full();
    if (const auto* f = std::get_if<screen::ipc::to_agent::Frame>(&in->message)) {
      EXPECT_EQ(f->sequence, 1u);
      EXPECT_TRUE(f->keyframe);
      EXPECT_EQ(f->width, 320);
      ASSERT_TRUE(in->payload.has_value());
      EXPECT_TRUE(in->payload->starts_with("\xff\xd8"));
      break;
    }
  }
  helper.signal(SIGTERM);
  // The helper ends at its next round; frames sent meanwhile are read, so that no full socket
  // holds a send up.
  for (;;) {
    auto in = testing::run_task(rt, channel.next_message<screen::ipc::HelperToAgent>());
    if (!in) break;
  }
  ASSERT_TRUE(helper.wait_for_output("session helper exiting", 20'000));
  auto r = helper.wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("session helper exiting"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(fmt::format("X display {}: screen capture available, input injection available",
                                   (*xvfb)->display())),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace korvan
