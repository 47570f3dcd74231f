// The root promotion step killed just after each change it makes to a file (in a process of its
// own, korvan-promote-step): the installed programs are whole and runnable, the old ones or the
// new ones, and the next start of the step finishes the promotion.
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "fs/temp_dir.h"
#include "process/run_program.h"
#include "update/root_fixture.h"

namespace korvan::update::root::unix {
namespace {

namespace fs = std::filesystem;
using korvan::testing::ProgramResult;
using korvan::testing::read_file;
using korvan::testing::run_program;
using korvan::testing::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using namespace update::testing;

const std::string kOldHelper = "#!/bin/sh\necho old helper\n";
const std::string kNewHelper = "#!/bin/sh\necho new helper\n";

class StoppedStep : public PromotionTree {
 protected:
  // The tree as an earlier update left it: old programs in place, older ones beside them, and
  // the release staged with its record.
  void lay_out(const ReleaseFiles& r) {
    for (const fs::path& dir : {staging(), bin()}) {
      for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
    }
    install_old_agent();
    write_file(bin() / "korvan-agent.old", "#!/bin/sh\necho korvan-agent 0.9.0\n");
    write_file(bin() / "korvan-session-helper", kOldHelper);
    write_file(bin() / "korvan-session-helper.old", "#!/bin/sh\necho older helper\n");
    for (const char* name : {"korvan-agent.old", "korvan-session-helper", "korvan-session-helper.old"}) {
      ::chmod((bin() / name).c_str(), 0755);
    }
    stage(r);
  }

  // One start of the step, as the program now in place would make it (its version is the one it
  // was built with), killed after the `kill_after`-th file change when one is given.
  ProgramResult start(std::string_view running, std::optional<int> kill_after = std::nullopt) const {
    std::vector<std::string> args = {tree_.path().string(), staging().string(),     bin().string(),
                                     std::string(running),  text::hex(a_->public_key()), text::hex(b_->public_key())};
    if (kill_after) args.push_back(std::to_string(*kill_after));
    return run_program(fs::read_symlink("/proc/self/exe").parent_path() / "korvan-promote-step", args);
  }

  static std::vector<std::string> steps_of(const ProgramResult& run) {
    std::vector<std::string> steps;
    for (std::string_view line : text::split(run.out, '\n')) {
      if (!line.starts_with("step ")) continue;
      line.remove_prefix(5);
      steps.emplace_back(line.substr(line.find(' ') + 1));
    }
    return steps;
  }
};

TEST_F(StoppedStep, KilledAfterAnyFileChangeTheProgramsStayWholeAndTheNextStartFinishes) {
  const ReleaseFiles r = release("9.0.0", kNewHelper);

  lay_out(r);
  const ProgramResult whole = start("1.0.0");
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_THAT(whole.out, EndsWith("installed 9.0.0 updated\n"));
  const std::vector<std::string> steps = steps_of(whole);
  EXPECT_THAT(steps, ElementsAreArray({
                         "renamed pending-update to pending-update.taken",
                         "wrote korvan-agent.incoming",
                         "removed korvan-agent.old",
                         "linked korvan-agent to korvan-agent.old",
                         "renamed korvan-agent.incoming to korvan-agent",
                         "wrote korvan-session-helper.incoming",
                         "removed korvan-session-helper.old",
                         "linked korvan-session-helper to korvan-session-helper.old",
                         "renamed korvan-session-helper.incoming to korvan-session-helper",
                         "wrote promotion-result.part",
                         "renamed promotion-result.part to promotion-result",
                         "removed pending-update.taken",
                         "removed quillmar-agent-9.0.0.new",
                         "removed quillmar-session-helper-9.0.0.new",
                         "removed release-9.0.0.statement",
                         "removed release-9.0.0.statement.sig",
                     }));

  for (size_t n = 1; n <= steps.size(); ++n) {
    SCOPED_TRACE(fmt::format("killed after \"{}\"", steps[n - 1]));
    lay_out(r);
    const ProgramResult killed = start("1.0.0", static_cast<int>(n));
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;

    // Whole and runnable, the old program or the new one.
    const std::string agent = read_file(installed());
    ASSERT_TRUE(agent == old_agent_ || agent == r.agent);
    const bool agent_is_new = agent == r.agent;
    const ProgramResult version = run_program(installed(), {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, agent_is_new ? "korvan-agent 9.0.0\n" : "korvan-agent 1.0.0\n");
    const std::string helper = read_file(bin() / "korvan-session-helper");
    EXPECT_TRUE(helper == kOldHelper || helper == kNewHelper) << helper;
    EXPECT_EQ(run_program(bin() / "korvan-session-helper", {}).status, 0);

    // The next start (at boot, or when the service stages again) is made by the program in place.
    const ProgramResult next = start(agent_is_new ? "9.0.0" : "1.0.0");
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(next.out.ends_with("installed 9.0.0 updated\n") || next.out == "nothing staged\n") << next.out;
    EXPECT_EQ(read_file(installed()), r.agent);
    EXPECT_EQ(read_file(bin() / "korvan-agent.old"), old_agent_);
    EXPECT_EQ(read_file(bin() / "korvan-session-helper"), kNewHelper);
    EXPECT_EQ(read_file(bin() / "korvan-session-helper.old"), kOldHelper);
    EXPECT_THAT(names_in(bin()), ElementsAre("korvan-agent", "korvan-agent.old", "korvan-session-helper",
                                             "korvan-session-helper.old"));
    EXPECT_EQ(result_file(), fmt::format("promoted 9.0.0 {}\n", kKey));
    if (next.out != "nothing staged\n") EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
    // A start after that finds nothing to do.
    EXPECT_EQ(start("9.0.0").out, "nothing staged\n");
  }
}

TEST_F(StoppedStep, AnAgentInPlaceThatIsNotTheSignedOneIsNotTakenAsPromoted) {
  // A taken record of the running version whose agent in place differs from the signed one is an
  // ordinary refusal: nothing is installed over a program of the same version.
  const ReleaseFiles r = release("9.0.0");
  lay_out(r);
  ASSERT_EQ(::rename((staging() / "pending-update").c_str(), (staging() / "pending-update.taken").c_str()), 0);
  write_file(installed(), "#!/bin/sh\necho korvan-agent 9.0.0\n");
  const ProgramResult next = start("9.0.0");
  EXPECT_THAT(next.out, EndsWith("\nrejected not-newer: 9.0.0 is not newer than the running 9.0.0\n"));
  EXPECT_EQ(read_file(installed()), "#!/bin/sh\necho korvan-agent 9.0.0\n");
  EXPECT_THAT(*result_file(), ::testing::StartsWith("refused 9.0.0 not-newer "));
  EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
}

}  // namespace
}  // namespace korvan::update::root::unix
