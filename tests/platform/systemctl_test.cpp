#include "platform/systemctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fs/temp_dir.h"

namespace korvan::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using korvan::testing::write_file;

// A fake systemctl: a script that appends each call's arguments to a log, one per line, with a
// line "--end--" after each call, reports whether its standard input was at end, and exits
// with the status in the file "status" (0 without it).
class FakeSystemctl : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(program(), fmt::format(R"(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a" >> '{0}/calls'; done
if read -r line; then echo "stdin:$line" >> '{0}/calls'; fi
printf '%s\n' '--end--' >> '{0}/calls'
[ -f '{0}/kill' ] && kill -9 $$
exit $(cat '{0}/status' 2>/dev/null || echo 0)
)",
                                      dir_.path().string()));
    ::chmod(program().c_str(), 0755);
  }
  fs::path program() const { return dir_ / "systemctl"; }
  // Each call's arguments, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      if (line == "--end--") {
        out.push_back(current);
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }
  korvan::testing::TempDir dir_;
};

TEST_F(FakeSystemctl, ArgumentVectorsOfEachCall) {
  testing::ScopedSystemctl fake(program());
  Systemctl systemctl;
  EXPECT_EQ(systemctl.program(), program());
  ASSERT_TRUE(systemctl.restart("com.example.agent.service"));
  ASSERT_TRUE(systemctl.daemon_reload());
  ASSERT_TRUE(systemctl.user("alice", Systemctl::Verb::restart, "com.example.session-helper.service"));
  ASSERT_TRUE(systemctl.user("bob", Systemctl::Verb::start, "com.example.host-ui.service"));
  ASSERT_TRUE(systemctl.user("bob", Systemctl::Verb::stop, "com.example.host-ui.service"));
  // Standard input is /dev/null: the fake's read finds nothing, so no "stdin:" line.
  EXPECT_THAT(calls(),
              ElementsAre(ElementsAre("restart", "com.example.agent.service"), ElementsAre("daemon-reload"),
                          ElementsAre("--user", "--machine=alice@.host", "restart", "com.example.session-helper.service"),
                          ElementsAre("--user", "--machine=bob@.host", "start", "com.example.host-ui.service"),
                          ElementsAre("--user", "--machine=bob@.host", "stop", "com.example.host-ui.service")));
}

TEST_F(FakeSystemctl, FailuresAreReportedNotSwallowed) {
  Systemctl systemctl(program());
  write_file(dir_ / "status", "3\n");
  auto failed = systemctl.restart("x.service");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), program().string() + " restart x.service ended with status 3");

  fs::remove(dir_ / "status");
  write_file(dir_ / "kill", "");
  auto killed = systemctl.daemon_reload();
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), program().string() + " daemon-reload was ended by signal 9");

  auto missing = Systemctl(dir_ / "no-such-program").restart("x.service");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not run " + (dir_ / "no-such-program").string());
}

TEST_F(FakeSystemctl, UserNamesThatWouldChangeTheCallAreRefused) {
  Systemctl systemctl(program());
  for (const char* name : {"", "-H", "--system", "a@b", "a b", "a\tb", "a\nb"}) {
    auto r = systemctl.user(name, Systemctl::Verb::start, "x.service");
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), fmt::format("not a user name systemctl can be given: {}", name));
  }
  EXPECT_TRUE(calls().empty());
}

TEST(Systemctl, TheRealProgramByDefault) { EXPECT_EQ(Systemctl().program(), fs::path("/usr/bin/systemctl")); }

}  // namespace
}  // namespace korvan::platform
