// The session helper program's command line, run as a child process.
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "cli/session_helper.h"
#include "layout/layout.h"
#include "support/fs/temp_dir.h"
#include "support/process/run_program.h"

namespace korvan {
namespace {

const std::filesystem::path kHelper = KORVAN_HELPER_PATH;

std::string unrecognised(std::string_view name, std::string_view arg) {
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
      {{"--one", "--two"}, 2, "", unrecognised("korvan-session-helper", "--one")},
      {{"-"}, 2, "", unrecognised("korvan-session-helper", "-")},
      {{"--"}, 2, "", unrecognised("korvan-session-helper", "--")},
      {{"-hV"}, 2, "", unrecognised("korvan-session-helper", "-hV")},
      {{"--HELP"}, 2, "", unrecognised("korvan-session-helper", "--HELP")},
      {{"word", "", "--check-portal", "--nope"}, 2, "", unrecognised("korvan-session-helper", "--nope")},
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
  EXPECT_EQ(r.err, unrecognised("quillmar-session-helper", "-x"));
}

TEST(SessionHelperCommandLine, IgnoredArgumentsLetTheHelperRunUntilSigterm) {
  testing::TempDir run(0755);
  testing::ProgramOptions options;
  options.env["QUILLMAR_RUNTIME_DIR"] = run.path().string();
  options.env["DISPLAY"] = std::nullopt;
  testing::RunningProgram helper(kHelper, {"word", "", "--check-portal"}, options);
  ASSERT_TRUE(helper.wait_for_output("Not connected to the agent yet on", 20'000));
  helper.signal(SIGTERM);
  auto r = helper.wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("session helper exiting"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace korvan
