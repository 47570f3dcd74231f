// "--promote-update" on a test system tree: the promotion of what the service staged, the new
// program's "--after-update" run from the launch path, the restarts through systemctl and the
// reporting of each outcome.
#include "update/root.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "env/scoped_env.h"
#include "fs/temp_dir.h"
#include "layout/layout.h"
#include "layout/system.h"
#include "platform/console_user.h"
#include "platform/systemctl.h"
#include "update/root_fixture.h"
#include "update/stage.h"

namespace korvan::update::root {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::ScopedEnv;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using release::Refusal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace update::testing;

std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> out;
  if (!fs::exists(file)) return out;
  const std::string text = read_file(file);
  for (auto line : text::split(text, '\n')) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

struct Captured {
  int code = -1;
  std::string out;
  std::string err;
};

// The product's tree under a temporary system root: staging in the layout's place, the agent in
// the binary directory, systemctl and the console user replaced.
class PromoteUpdate : public PromotionTree {
 protected:
  void SetUp() override {
    build_tree(tree_.path(), layout::Layout::current().update_staging_dir(), tree_ / "usr/lib/korvan");
    write_file(tools_ / "systemctl", fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\n", (tools_ / "calls").string()));
    ::chmod((tools_ / "systemctl").c_str(), 0755);
  }

  PromoteOptions options() const { return PromoteOptions{keys(), nullptr}; }

  Captured run(const std::optional<fs::path>& exe) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Captured c;
    c.code = promote_update_main(exe, options());
    c.out = ::testing::internal::GetCapturedStdout();
    c.err = ::testing::internal::GetCapturedStderr();
    return c;
  }
  std::vector<std::string> systemctl_calls() const { return lines_of(tools_ / "calls"); }

  TempDir tools_{0755};
  // Declared after the tree: the system root goes back before the tree is removed.
  layout::testing::ScopedSystem system_{tree_.path()};
  platform::testing::ScopedSystemctl systemctl_{tools_ / "systemctl"};
  std::optional<platform::ConsoleUser> at_console_;
  platform::testing::ScopedConsoleUser console_{[this] { return at_console_; }};
};

TEST_F(PromoteUpdate, PromotesRunsTheNewProgramFromTheLaunchPathAndRestarts) {
  const ReleaseFiles r = release();
  stage(r);
  const Captured c = run(installed());
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out, "Promoted staged agent 9.0.0\nRestarted com.korvan.agent.service\n");
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(read_file(installed()), r.agent);
  // The program at the launch path is the new one; the old one (where the running program's
  // file now is) never ran.
  EXPECT_THAT(lines_of(tree_ / "ran"), ElementsAre("new --after-update"));
  EXPECT_THAT(systemctl_calls(), ElementsAre("restart com.korvan.agent.service"));
  EXPECT_EQ(read_file(staging() / "promotion-result"), fmt::format("promoted 9.0.0 {}\n", kKey));
}

TEST_F(PromoteUpdate, TheConsoleUsersSessionHelperIsRestartedToo) {
  stage(release("9.0.0", std::string("#!/bin/sh\nexit 0\n")));
  at_console_ = platform::ConsoleUser{65534, "nobody"};
  const Captured c = run(installed());
  EXPECT_EQ(c.out,
            "Session helper updated to 9.0.0\nPromoted staged agent 9.0.0\nRestarted com.korvan.agent.service\n"
            "Restarted com.korvan.session-helper.service for nobody\n");
  EXPECT_THAT(systemctl_calls(), ElementsAre("restart com.korvan.agent.service",
                                             "--user --machine=nobody@ restart com.korvan.session-helper.service"));
  EXPECT_EQ(read_file(bin() / "korvan-session-helper"), "#!/bin/sh\nexit 0\n");
}

TEST_F(PromoteUpdate, NobodyButRootAtTheConsoleRestartsOnlyTheService) {
  stage(release());
  at_console_ = platform::ConsoleUser{0, "root"};
  const Captured c = run(installed());
  EXPECT_THAT(systemctl_calls(), ElementsAre("restart com.korvan.agent.service"));
}

TEST_F(PromoteUpdate, FailedRestartsAndAfterUpdateAreOnlyReported) {
  write_file(tools_ / "systemctl", "#!/bin/sh\necho 'unit not found' >&2\nexit 5\n");
  const ReleaseFiles r = make_release(*a_, "9.0.0", std::nullopt,
                                      std::string("#!/bin/sh\n[ \"$1\" = --version ] && echo korvan-agent 9.0.0 && exit 0\n"
                                                  "echo 'no root' >&2\nexit 1\n"));
  stage(r);
  const Captured c = run(installed());
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out, "Promoted staged agent 9.0.0\n");
  const std::string systemctl = (tools_ / "systemctl").string();
  EXPECT_EQ(c.err, fmt::format("no root\n{} --after-update exited exit status: 1\nunit not found\n"
                               "{} restart com.korvan.agent.service exited exit status: 5\n"
                               "Could not restart com.korvan.agent.service\n",
                               installed().string(), systemctl));
  EXPECT_EQ(read_file(installed()), r.agent);
}

TEST_F(PromoteUpdate, AHelperThatCouldNotBeInstalledIsAWarning) {
  ASSERT_EQ(::mkdir((bin() / "korvan-session-helper.incoming").c_str(), 0755), 0);
  stage(release("9.0.0", std::string("helper")));
  const Captured c = run(installed());
  EXPECT_THAT(c.err, ::testing::StartsWith("Agent updated to 9.0.0 but its session helper could not be: io: writing "
                                           "korvan-session-helper.incoming: "));
  EXPECT_THAT(c.err, HasSubstr(". Screen capture may not work until this is put right.\n"));
  EXPECT_THAT(c.out, ::testing::StartsWith("Promoted staged agent 9.0.0\n"));
  EXPECT_THAT(lines_of(tree_ / "ran"), ElementsAre("new --after-update"));
}

TEST_F(PromoteUpdate, ARefusalIsPrintedWithItsWholeChain) {
  TempDir elsewhere(0755);
  ScopedEnv moved("QUILLMAR_UPDATE_STAGING_DIR", elsewhere.path().string());
  stage(release());
  const Captured c = run(installed());
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, fmt::format("Could not promote the staged update: refused the staged update 9.0.0; the installed "
                               "binary was left in place: staging-unsafe: QUILLMAR_UPDATE_STAGING_DIR puts staged "
                               "updates in {}, but they are only promoted from {}\n",
                               elsewhere.path().string(), staging().string()));
  EXPECT_THAT(systemctl_calls(), IsEmpty());
  EXPECT_EQ(read_file(staging() / "promotion-result"), fmt::format("refused 9.0.0 staging-unsafe transient {}\n", kKey));
}

TEST_F(PromoteUpdate, NothingStagedPrintsNothing) {
  const Captured c = run(installed());
  EXPECT_EQ(c.code, 0);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, "");
  EXPECT_THAT(systemctl_calls(), IsEmpty());
  EXPECT_FALSE(fs::exists(tree_ / "ran"));
}

TEST_F(PromoteUpdate, AProgramWithoutAPathCannotPromote) {
  stage(release());
  const Captured none = run(std::nullopt);
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "Could not promote the staged update: the path of the running program could not be found\n");
  auto bare = promote_pending("korvan-agent", options());
  ASSERT_FALSE(bare);
  EXPECT_EQ(fmt::format("{:#}", bare.error()), "korvan-agent has no directory or file name");
  // Neither touched the record.
  EXPECT_TRUE(fs::exists(staging() / "pending-update"));
}

TEST_F(PromoteUpdate, WhatTheServiceStagesIsPromotedAsTheUpdateJobStartsIt) {
  const ReleaseFiles r = release("9.0.0", std::string("#!/bin/sh\nexit 0\n"));
  const auto v = release::Version::parse_strict(r.version).value();
  // The downloads the update loop leaves, then its hand-off to the root step.
  write_file(staging() / stage::agent_file_name(v), r.agent);
  write_file(staging() / stage::helper_file_name(v), *r.helper);
  TempDir data(0755);
  stage::PendingSwap swap;
  swap.key = kKey;
  swap.version = v;
  swap.data_dir = data.path();
  swap.agent = stage::StagedFile{staging() / stage::agent_file_name(v), installed(), {}};
  swap.agent.entry.sha256 = release::parse_sha256(sha256_of(r.agent)).value();
  swap.helper = stage::StagedFile{staging() / stage::helper_file_name(v), bin() / "korvan-session-helper", {}};
  swap.helper->entry.sha256 = release::parse_sha256(sha256_of(*r.helper)).value();
  ASSERT_TRUE(stage::write_deferred(staging(), swap, r.statement, r.signatures));

  const Captured c = run(installed());
  EXPECT_THAT(c.out, HasSubstr("Promoted staged agent 9.0.0\n"));
  EXPECT_EQ(read_file(installed()), r.agent);
  EXPECT_EQ(read_file(bin() / "korvan-session-helper"), *r.helper);
  EXPECT_THAT(PromotionTree::names_in(staging()), ElementsAre("promotion-result"));
}

TEST(RunReported, ReportsEachWayARunCanEnd) {
  TempDir dir(0755);
  const fs::path script = dir / "prog";
  write_file(script, "#!/bin/sh\necho out \"$@\"\necho err >&2\nexit \"$1\"\n");
  ::chmod(script.c_str(), 0755);
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"0"}, true, "out 0\n", "err\n"},
      {{"4", "x"}, false, "out 4 x\n", fmt::format("err\n{} 4 x exited exit status: 4\n", script.string())},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool ok = run_reported(script, c.args, std::chrono::seconds(20));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(ok, c.ok);
  }
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_reported(dir / "missing", {"--after-update"}, std::chrono::seconds(20)));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::StartsWith(fmt::format("Could not run {} --after-update: ", (dir / "missing").string())));

  write_file(script, "#!/bin/sh\nexec sleep 30\n");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run_reported(script, {}, std::chrono::seconds(0)));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("{} did not finish within 0 s and was stopped\n", script.string()));
}

}  // namespace
}  // namespace korvan::update::root
