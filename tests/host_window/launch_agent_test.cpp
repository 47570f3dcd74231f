#include "host_window/launch_agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "layout/system.h"
#include "layout/units.h"
#include "platform/console_user.h"
#include "support/fs/temp_dir.h"

namespace korvan::host_ui::launch_agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A fake systemctl that records each call as one line and answers "is-active" from the file
// "active": a number of calls still to answer yes (counting down), "always", or absent (no).
class LaunchAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(tools_ / "systemctl", fmt::format(R"(#!/bin/sh
echo "$*" >> '{0}/calls'
case "$*" in *is-active*)
  a=$(cat '{0}/active' 2>/dev/null) || exit 3
  [ "$a" = always ] && exit 0
  [ "$a" -gt 0 ] 2>/dev/null || exit 3
  echo $((a - 1)) > '{0}/active'
  exit 0;;
esac
exit 0
)",
                                                          tools_.path().string()));
    ::chmod((tools_ / "systemctl").c_str(), 0755);
    options.systemctl = tools_ / "systemctl";
    options.sleep = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }

  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::ifstream in(tools_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(tools_ / "calls");
    return out;
  }
  void active(const std::string& answer) { testing::write_file(tools_ / "active", answer); }

  std::string run() {
    std::ostringstream out, err;
    Status s = ensure_installed(out, err, options);
    EXPECT_TRUE(s) << fmt::format("{:#}", s.error());
    return out.str() + err.str();
  }

  std::string unit() const {
    return layout::unit_name(layout::Layout::current().host_ui_label(), layout::UnitKind::service);
  }
  std::string as_ana(const std::string& verb) const { return "--user --machine=ana@.host " + verb; }

  testing::TempDir root_;
  testing::TempDir tools_;
  layout::testing::ScopedSystem system_{root_.path()};
  std::optional<korvan::platform::ConsoleUser> user;
  korvan::platform::testing::ScopedConsoleUser console_{[this] { return user; }};
  Options options;
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(LaunchAgent, NobodySignedInTwice) {
  const std::string first = run();
  for (const auto& f : files(layout::Layout::current())) {
    EXPECT_THAT(first, HasSubstr("Installed " + f.path.string() + "\n"));
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(testing::read_file(f.path), f.text);
    EXPECT_TRUE(f.path.string().starts_with(root_.path().string()));
  }
  EXPECT_THAT(first, HasSubstr("Nobody is signed in; the host window starts at the next login.\n"));
  EXPECT_EQ(run(), "Nobody is signed in; the host window starts at the next login.\n");
  EXPECT_THAT(calls(), ElementsAre());
}

TEST_F(LaunchAgent, TheFilesSayWhatTheyStart) {
  const auto f = files(layout::Layout::current());
  ASSERT_EQ(f.size(), 4u);
  EXPECT_THAT(f[0].text, HasSubstr("--host-ui --from-service"));
  EXPECT_THAT(f[1].text, HasSubstr("Exec=systemctl --user start " + unit() + "\n"));
  EXPECT_THAT(f[2].text, HasSubstr("Name=Korvan\n"));
  EXPECT_THAT(f[2].text, HasSubstr("Exec=/usr/local/bin/korvan-agent --host-ui\n"));
  for (const char* step : {"--apply-policy", "--host-share", "--host-join"}) {
    EXPECT_THAT(f[3].text, HasSubstr(fmt::format("<annotate key=\"org.freedesktop.policykit.exec.argv1\">{}</annotate>", step)));
  }
  EXPECT_THAT(files(layout::Layout::Legacy)[2].text, HasSubstr("Exec=/usr/local/bin/quillmar-agent --host-ui\n"));
}

// `cmake --install` installs the copies under dist/ (at the same path below dist/; the unit is
// compared with the other units under dist/systemd). They must be the program's own texts, or
// --after-update would rewrite them after every install. With KORVAN_WRITE_DIST=1 in the
// environment this test writes the copies instead of comparing them.
TEST(LaunchAgentDist, TheInstalledCopiesAreTheProgramsTexts) {
  const layout::Layout current = layout::Layout::Current;
  if (current.host_ui_label() != "com.korvan.host-ui") GTEST_SKIP() << "dist/ carries the default label prefix";
  const auto all = files(current);
  const bool write = std::getenv("KORVAN_WRITE_DIST") != nullptr;
  for (size_t i = 1; i < all.size(); ++i) {
    const fs::path copy = fs::path(KORVAN_DIST_DIR) / all[i].path.relative_path();
    if (write) {
      fs::create_directories(copy.parent_path());
      testing::write_file(copy, all[i].text);
      continue;
    }
    std::ifstream in(copy, std::ios::binary);
    std::ostringstream have;
    have << in.rdbuf();
    EXPECT_TRUE(in.good() || in.eof()) << copy;
    EXPECT_EQ(have.str(), all[i].text) << copy;
  }
}

TEST_F(LaunchAgent, SignedInWithUnchangedFilesRestartsARunningWindowOrStartsOne) {
  (void)run();
  calls();
  user = korvan::platform::ConsoleUser{1000, "ana"};
  active("always");
  EXPECT_EQ(run(), fmt::format("Restarted {} for ana\n", unit()));
  EXPECT_THAT(calls(), ElementsAre(as_ana("is-active --quiet " + unit()), as_ana("restart " + unit())));
  fs::remove(tools_ / "active");
  EXPECT_EQ(run(), "Started the host window for uid 1000\n");
  EXPECT_THAT(calls(), ElementsAre(as_ana("is-active --quiet " + unit()), as_ana("start " + unit())));
}

TEST_F(LaunchAgent, AChangedUnitIsReloadedStoppedAndStartedAnew) {
  user = korvan::platform::ConsoleUser{1000, "ana"};
  active("3");  // running; still listed at the first two looks after the stop
  const std::string said = run();
  EXPECT_THAT(said, HasSubstr("Started the host window for uid 1000\n"));
  EXPECT_THAT(calls(), ElementsAre(as_ana("daemon-reload"), as_ana("is-active --quiet " + unit()),
                                   as_ana("stop " + unit()), as_ana("is-active --quiet " + unit()),
                                   as_ana("is-active --quiet " + unit()), as_ana("is-active --quiet " + unit()),
                                   as_ana("is-active --quiet " + unit()), as_ana("start " + unit())));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 500ms}));
}

TEST_F(LaunchAgent, AUnitStillActiveAfterTenLooksIsRestarted) {
  user = korvan::platform::ConsoleUser{1000, "ana"};
  active("always");
  EXPECT_THAT(run(), HasSubstr(fmt::format("Restarted {} for ana\n", unit())));
  EXPECT_EQ(pauses.size(), 10u);
  const auto c = calls();
  EXPECT_EQ(c.back(), as_ana("restart " + unit()));
}

TEST_F(LaunchAgent, TheLegacyFilesGoAfterTheirUnitIsStopped) {
  const auto legacy = files(layout::Layout::Legacy);
  for (const auto& f : legacy) testing::write_file(f.path, "old");
  user = korvan::platform::ConsoleUser{1000, "ana"};
  const std::string said = run();
  const std::string legacy_unit = layout::unit_name(layout::Layout(layout::Layout::Legacy).host_ui_label(),
                                                    layout::UnitKind::service);
  EXPECT_THAT(said, HasSubstr(fmt::format("Stopped {} for ana\n", legacy_unit)));
  for (const auto& f : legacy) {
    EXPECT_THAT(said, HasSubstr("Removed " + f.path.string() + "\n"));
    EXPECT_FALSE(fs::exists(f.path));
  }
  EXPECT_EQ(calls().front(), as_ana("stop " + legacy_unit));
}

TEST_F(LaunchAgent, AFileThatCannotBeWrittenFailsTheStep) {
  // A folder where the autostart folder goes.
  testing::write_file(layout::system_path("/etc/xdg/autostart"), "not a folder");
  std::ostringstream out, err;
  Status s = ensure_installed(out, err, options);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().full(), HasSubstr("creating " + layout::system_path("/etc/xdg/autostart").string()));
}

}  // namespace
}  // namespace korvan::host_ui::launch_agent
