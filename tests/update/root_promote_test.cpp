// The root promotion step's body over a test tree: what it refuses in the staging directory and
// the record, what it writes back, the budget, and the installer with a code-signing program.
#include "update/root_promote.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/text.h"
#include "fs/temp_dir.h"
#include "privilege/as_user.h"
#include "update/files.h"
#include "update/root_fixture.h"

namespace korvan::update::root::unix {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::run_as_user;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using release::Refusal;
using release::Version;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace update::testing;

const Version k900{9, 0, 0};

Rejected as_rejected(const Promotion& p) {
  static const Rejected none{std::nullopt, std::nullopt, Refusal(Refusal::Io, "not rejected")};
  const auto* r = std::get_if<Rejected>(&p);
  EXPECT_NE(r, nullptr) << "the promotion was not rejected";
  return r ? *r : none;
}

Installed as_installed(const Promotion& p) {
  static const Installed none{std::nullopt, Version{}, HelperOutcome{}};
  const auto* i = std::get_if<Installed>(&p);
  if (!i) {
    const auto* r = std::get_if<Rejected>(&p);
    ADD_FAILURE() << "not installed: " << (r ? r->refusal.to_string() : std::string("nothing staged"));
  }
  return i ? *i : none;
}

const std::vector<std::string> kAllStaged = {"pending-update", "quillmar-agent-9.0.0.new", "release-9.0.0.statement",
                                             "release-9.0.0.statement.sig"};

using Promote = PromotionTree;

TEST_F(Promote, NothingStagedOrNoStagingDirectoryDoesNothing) {
  EXPECT_TRUE(std::holds_alternative<NothingStaged>(promote()));
  EXPECT_TRUE(staging_names().empty());
  fs::remove(staging());
  EXPECT_TRUE(std::holds_alternative<NothingStaged>(promote()));
  EXPECT_EQ(read_file(installed()), old_agent_);
}

TEST_F(Promote, InstallsTheAgentKeepsTheOldOneAndRecordsTheOutcome) {
  const ReleaseFiles r = release();
  stage(r);
  const Installed done = as_installed(promote());
  EXPECT_EQ(done.version, k900);
  EXPECT_EQ(done.key, kKey);
  EXPECT_EQ(done.helper.kind, HelperOutcome::NotInRelease);
  EXPECT_EQ(read_file(installed()), r.agent);
  EXPECT_EQ(korvan::testing::mode_of(installed()), 0755);
  EXPECT_EQ(read_file(bin() / "korvan-agent.old"), old_agent_);
  EXPECT_THAT(names_in(bin()), ElementsAre("korvan-agent", "korvan-agent.old"));
  EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
  EXPECT_EQ(result_file(), fmt::format("promoted 9.0.0 {}\n", kKey));
  EXPECT_EQ(korvan::testing::mode_of(staging() / "promotion-result"), 0644);
  // The trial run is "--version" only: nothing of the new program ran otherwise.
  EXPECT_FALSE(fs::exists(tree_ / "ran"));
}

TEST_F(Promote, InstallsTheSessionHelperUnderTheLayoutsName) {
  stage(release("9.0.0", std::string("#!/bin/sh\necho helper\n")));
  const Installed done = as_installed(promote());
  EXPECT_EQ(done.helper, (HelperOutcome{HelperOutcome::Updated, {}}));
  EXPECT_EQ(read_file(bin() / "korvan-session-helper"), "#!/bin/sh\necho helper\n");
  EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
}

TEST_F(Promote, AHelperThatCannotBeInstalledLeavesTheNewAgent) {
  // A directory where the helper's incoming file goes cannot be replaced by a file.
  ASSERT_EQ(::mkdir((bin() / "korvan-session-helper.incoming").c_str(), 0755), 0);
  const ReleaseFiles r = release("9.0.0", std::string("helper bytes"));
  stage(r);
  const Installed done = as_installed(promote());
  EXPECT_EQ(done.helper.kind, HelperOutcome::NotInstalled);
  EXPECT_THAT(done.helper.text, StartsWith("io: writing korvan-session-helper.incoming: "));
  EXPECT_EQ(read_file(installed()), r.agent);
  EXPECT_EQ(result_file(), fmt::format("promoted 9.0.0 {}\n", kKey));
}

TEST_F(Promote, ALeftOverFromAKilledInstallIsReplaced) {
  // A step killed while writing leaves a partial incoming file; the installed name never is one.
  write_file(bin() / "korvan-agent.incoming", "#!/bin/sh\necho korvan-ag");
  const ReleaseFiles r = release();
  stage(r);
  as_installed(promote());
  EXPECT_EQ(read_file(installed()), r.agent);
  EXPECT_FALSE(fs::exists(bin() / "korvan-agent.incoming"));
}

TEST_F(Promote, AFailedTrialRunLeavesTheInstalledProgram) {
  const ReleaseFiles r = make_release(*a_, "9.0.0", std::nullopt, std::string("#!/bin/sh\necho korvan-agent 8.0.0\n"));
  write_file(bin() / "korvan-agent.old", "an older one");
  stage(r);
  const Rejected no = as_rejected(promote());
  EXPECT_EQ(no.refusal.kind(), Refusal::WrongVersionOutput);
  EXPECT_EQ(read_file(installed()), old_agent_);
  EXPECT_EQ(read_file(bin() / "korvan-agent.old"), "an older one");
  EXPECT_FALSE(fs::exists(bin() / "korvan-agent.incoming"));
  EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
  EXPECT_THAT(*result_file(), StartsWith("refused 9.0.0 wrong-version-output "));
}

TEST_F(Promote, OverrideObjections) {
  TempDir elsewhere(0755);
  {
    // No record: refused, nothing written, nothing removed.
    RootEnv env;
    env.staging_override = elsewhere.path();
    const Rejected no = as_rejected(promote(env));
    EXPECT_EQ(no.refusal, Refusal(Refusal::StagingUnsafe,
                                  fmt::format("QUILLMAR_UPDATE_STAGING_DIR puts staged updates in {}, but they are only "
                                              "promoted from {}",
                                              elsewhere.path().string(), staging().string())));
    EXPECT_FALSE(no.version);
    EXPECT_TRUE(staging_names().empty());
  }
  {
    // With a record: the record and the version's files go, the refusal is recorded.
    stage(release());
    RootEnv env;
    env.data_dir_override = elsewhere.path();
    const Rejected no = as_rejected(promote(env));
    EXPECT_EQ(no.version, k900);
    EXPECT_EQ(no.key, kKey);
    EXPECT_THAT(no.refusal.detail(), StartsWith(fmt::format("QUILLMAR_DATA_DIR puts staged updates in {}/updates,",
                                                            elsewhere.path().string())));
    EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
    EXPECT_EQ(result_file(), fmt::format("refused 9.0.0 staging-unsafe transient {}\n", kKey));
    EXPECT_EQ(read_file(installed()), old_agent_);
  }
}

TEST_F(Promote, ADataDirectoryThatReachesStagingThroughALinkIsNoObjection) {
  TempDir data(0755);
  fs::create_directory_symlink(staging(), data / "updates");
  stage(release());
  RootEnv env;
  env.data_dir_override = data.path();
  env.staging_override = tree_ / "var/lib/korvan/./updates/";
  as_installed(promote(env));
}

TEST_F(Promote, UnsafeDirectoriesOnTheWayLeaveEverythingInPlace) {
  stage(release());
  struct Case {
    const char* what;
    std::function<void()> make;
    std::function<void()> undo;
    std::string detail;
  };
  const fs::path var = tree_ / "var";
  const fs::path lib = tree_ / "var/lib";
  const Case cases[] = {
      {"0777 directory", [&] { ::chmod(var.c_str(), 0777); }, [&] { ::chmod(var.c_str(), 0755); },
       fmt::format("{} can be written by its group or by others (mode 777)", var.string())},
      {"group-writable staging", [&] { ::chmod(staging().c_str(), 0775); }, [&] { ::chmod(staging().c_str(), 0755); },
       fmt::format("{} can be written by its group or by others (mode 775)", staging().string())},
      {"directory of another user", [&] { ASSERT_EQ(::chown(lib.c_str(), 65534, 65534), 0); },
       [&] { ASSERT_EQ(::chown(lib.c_str(), 0, 0), 0); },
       fmt::format("{} belongs to uid 65534, which is neither 0 nor the staging directory's owner", lib.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const Rejected no = as_rejected(promote());
    EXPECT_EQ(no.refusal, Refusal(Refusal::StagingUnsafe, c.detail));
    EXPECT_EQ(staging_names(), kAllStaged);
    c.undo();
  }
  // Put right, the same record is promoted.
  as_installed(promote());
}

TEST_F(Promote, AStagingDirectoryThatIsALinkIsRefused) {
  fs::rename(staging(), tree_ / "var/lib/korvan/real");
  fs::create_directory_symlink(tree_ / "var/lib/korvan/real", staging());
  stage(release());
  const Rejected no = as_rejected(promote());
  EXPECT_EQ(no.refusal, Refusal(Refusal::StagingUnsafe, staging().string() + " is a symbolic link"));
  EXPECT_EQ(names_in(tree_ / "var/lib/korvan/real"), kAllStaged);
}

TEST_F(Promote, AStagingDirectoryOfTheServiceAccountIsAccepted) {
  // The service account owns the staging directory and writes the release into it itself.
  const auto nobody = korvan::testing::account("nobody");
  ASSERT_EQ(::chown(staging().c_str(), nobody.uid, nobody.gid), 0);
  const ReleaseFiles r = release();
  const std::string record = record_for(r);
  const fs::path dir = staging();
  EXPECT_EQ(run_as_user("nobody",
                        [&] {
                          write_file(dir / "release-9.0.0.statement", r.statement);
                          write_file(dir / "release-9.0.0.statement.sig", r.signatures);
                          write_file(dir / "quillmar-agent-9.0.0.new", r.agent);
                          write_file(dir / "pending-update", record);
                          return std::string("ok");
                        }),
            "ok");
  as_installed(promote());
  EXPECT_EQ(read_file(installed()), r.agent);
}

TEST_F(Promote, PlantedRecordsAreRemovedAndRefused) {
  const fs::path outside = tree_ / "outside";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::string detail;
  };
  const Case cases[] = {
      {"symbolic link",
       [&](const fs::path& p) { fs::create_symlink(outside, p); },
       "{} is a symbolic link"},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       "{} is not a regular file"},
      {"hard link", [&](const fs::path& p) { ASSERT_EQ(::link(outside.c_str(), p.c_str()), 0); },
       "{} has 2 names; a staged file must have exactly one"},
      {"directory", [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       "{} is not a regular file"},
  };
  // A new record, and one left taken by a step that was stopped, are looked at the same way.
  for (const std::string_view name : {kPendingUpdate, kTakenUpdate}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} at {}", c.what, name));
      write_file(outside, record_for(release()));
      c.plant(staging() / name);
      const Rejected no = as_rejected(promote());
      EXPECT_EQ(no.refusal, Refusal(Refusal::StagingUnsafe, fmt::format(fmt::runtime(c.detail), name)));
      EXPECT_FALSE(no.version);
      EXPECT_EQ(result_file(), "refused - staging-unsafe transient -\n");
      // The entry itself went (an empty directory is not a record either: it stays, harmless).
      if (std::string_view(c.what) != "directory") EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
      EXPECT_EQ(read_file(outside), record_for(release()));
      fs::remove(staging() / name);
      fs::remove(staging() / "promotion-result");
    }
  }
}

TEST_F(Promote, RefusalsAfterTheRecordRemoveTheStagedFiles) {
  struct Case {
    const char* what;
    std::function<void()> change;
    Refusal::Kind kind;
    std::string detail;
    bool version_known = true;
  };
  const Case cases[] = {
      {"oversized record", [&] { write_file(staging() / "pending-update", record_for(release()) + std::string(5000, 'x')); },
       Refusal::MalformedRecord, "pending-update: larger than any real record", false},
      {"no signature file", [&] { fs::remove(staging() / "release-9.0.0.statement.sig"); }, Refusal::NoStatement, ""},
      {"oversized signature file",
       [&] { write_file(staging() / "release-9.0.0.statement.sig", release().signatures + std::string(20000, '\n')); },
       Refusal::Oversized, ""},
      {"no statement", [&] { fs::remove(staging() / "release-9.0.0.statement"); }, Refusal::NoStatement, ""},
      {"unlisted helper staged", [&] { write_file(staging() / "quillmar-session-helper-9.0.0.new", "x"); },
       Refusal::HelperMismatch, "quillmar-session-helper-9.0.0.new is staged but the statement lists no session helper"},
      {"agent one byte longer", [&] { write_file(staging() / "quillmar-agent-9.0.0.new", release().agent + "x"); },
       Refusal::SizeMismatch,
       fmt::format("quillmar-agent-9.0.0.new is {} bytes on disk, the statement says {}", release().agent.size() + 1,
                   release().agent.size())},
      {"agent changed", [&] {
         std::string agent = release().agent;
         agent[agent.size() - 2] = 'X';
         write_file(staging() / "quillmar-agent-9.0.0.new", agent);
       },
       Refusal::ShaMismatch, ""},
      {"agent missing", [&] { fs::remove(staging() / "quillmar-agent-9.0.0.new"); }, Refusal::Io,
       "quillmar-agent-9.0.0.new is not in the staging directory"},
      {"agent hard-linked", [&] {
         fs::remove(tree_ / "agent-twin");
         ASSERT_EQ(::link((staging() / "quillmar-agent-9.0.0.new").c_str(), (tree_ / "agent-twin").c_str()), 0);
       },
       Refusal::StagingUnsafe, "quillmar-agent-9.0.0.new has 2 names; a staged file must have exactly one"},
      {"agent is a link", [&] {
         write_file(tree_ / "agent-real", release().agent);
         fs::remove(staging() / "quillmar-agent-9.0.0.new");
         fs::create_symlink(tree_ / "agent-real", staging() / "quillmar-agent-9.0.0.new");
       },
       Refusal::StagingUnsafe, "quillmar-agent-9.0.0.new is a symbolic link"},
      {"statement signed by a stranger", [&] {
         korvan::testing::SshSigner stranger;
         write_file(staging() / "release-9.0.0.statement.sig",
                    stranger.sign(release().statement, build::kReleaseSignatureNamespace));
       },
       Refusal::UntrustedKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stage(release());
    c.change();
    const Rejected no = as_rejected(promote());
    EXPECT_EQ(no.refusal.kind(), c.kind) << no.refusal;
    if (!c.detail.empty()) EXPECT_EQ(no.refusal.detail(), c.detail);
    if (c.version_known) {
      EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
      EXPECT_THAT(*result_file(), StartsWith("refused 9.0.0 "));
    } else {
      // Without a version nothing is known to be the record's: only the record itself goes.
      EXPECT_THAT(staging_names(), ElementsAre("promotion-result", "quillmar-agent-9.0.0.new", "release-9.0.0.statement",
                                               "release-9.0.0.statement.sig"));
      EXPECT_THAT(*result_file(), StartsWith("refused - "));
    }
    EXPECT_EQ(read_file(installed()), old_agent_);
    EXPECT_THAT(names_in(bin()), ElementsAre("korvan-agent"));
    fs::remove(staging() / "promotion-result");
  }
}

TEST_F(Promote, ADirectoryWhereTheStatementBelongsIsRefusedAndLeftAlone) {
  stage(release());
  fs::remove(staging() / "release-9.0.0.statement");
  ASSERT_EQ(::mkdir((staging() / "release-9.0.0.statement").c_str(), 0755), 0);
  const Rejected no = as_rejected(promote());
  EXPECT_EQ(no.refusal, Refusal(Refusal::StagingUnsafe, "release-9.0.0.statement is not a regular file"));
  EXPECT_THAT(staging_names(), ElementsAre("promotion-result", "release-9.0.0.statement"));
  EXPECT_EQ(read_file(installed()), old_agent_);
}

TEST_F(Promote, ARecordThatLiesAboutTheVersionIsRefused) {
  // The record names 9.0.0, whose staged statement is really a signed statement of 9.0.1.
  const ReleaseFiles real = release("9.0.1");
  ReleaseFiles lie = real;
  lie.version = "9.0.0";
  stage(lie);
  const Rejected no = as_rejected(promote());
  EXPECT_EQ(no.refusal, Refusal::version_mismatch(Version{9, 0, 1}, k900));
  EXPECT_EQ(read_file(installed()), old_agent_);
  EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
}

TEST_F(Promote, LoaderVariablesAreWarnedAboutAndMarked) {
  stage(release());
  const std::vector<std::string> entries = {"PATH=/usr/bin", "LD_PRELOAD=/tmp/x.so", "DYLD_X=1", "DYLD_=1",
                                            "ld_preload=1"};
  const RootEnv env = RootEnv::from_entries(entries);
  EXPECT_THAT(env.loader_vars, ElementsAre("DYLD_", "DYLD_X", "LD_PRELOAD"));
  ::testing::internal::CaptureStderr();
  as_installed(promote(env));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: the update step was started with DYLD_, DYLD_X, LD_PRELOAD set. It cannot undo how it was "
            "loaded; whatever set it can run code as root, and should be found.\n");
  EXPECT_EQ(result_file(), fmt::format("promoted 9.0.0 {} env-warning\n", kKey));
}

TEST_F(Promote, TheEnvironmentKeepsOnlyWhatTheStepUses) {
  const std::vector<std::string> entries = {"QUILLMAR_DATA_DIR=/a", "QUILLMAR_DATA_DIR=/b",
                                            "QUILLMAR_UPDATE_STAGING_DIR=/c", "quillmar_data_dir=/d",
                                            "GCONV_PATH=x", "LD_AUDIT=y", "LD_LIBRARY_PATH=z"};
  const RootEnv env = RootEnv::from_entries(entries);
  EXPECT_EQ(env.data_dir_override, fs::path("/b"));
  EXPECT_EQ(env.staging_override, fs::path("/c"));
  EXPECT_THAT(env.loader_vars, ElementsAre("GCONV_PATH", "LD_AUDIT", "LD_LIBRARY_PATH"));
}

TEST_F(Promote, EveryDynamicLoaderVariableIsALoaderVariable) {
  // The loader reads more than the three best known: LD_DEBUG_OUTPUT names a file it writes,
  // LD_BIND_NOW and LD_PROFILE change what it does, and later versions add more.
  const std::vector<std::string> entries = {"LD_DEBUG_OUTPUT=/etc/x", "LD_BIND_NOW=1", "LD_PROFILE=libc.so.6",
                                            "LD_ORIGIN_PATH=/tmp", "LD_=1", "LDX=1", "OLD_PATH=1", "GCONV=1",
                                            "GCONV_PATHS=1", "HOME=/root"};
  EXPECT_THAT(RootEnv::from_entries(entries).loader_vars,
              ElementsAre("LD_", "LD_BIND_NOW", "LD_DEBUG_OUTPUT", "LD_ORIGIN_PATH", "LD_PROFILE"));

  stage(release());
  const std::vector<std::string> one = {"LD_DEBUG_OUTPUT=/etc/x"};
  ::testing::internal::CaptureStderr();
  as_installed(promote(RootEnv::from_entries(one)));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              StartsWith("Warning: the update step was started with LD_DEBUG_OUTPUT set."));
  EXPECT_EQ(result_file(), fmt::format("promoted 9.0.0 {} env-warning\n", kKey));
}

TEST_F(Promote, ARecordedOutcomeReplacesAPlantedLinkWithoutWritingThroughIt) {
  // The service account owns the staging directory and plants a link where the result goes.
  const auto nobody = korvan::testing::account("nobody");
  ASSERT_EQ(::chown(staging().c_str(), nobody.uid, nobody.gid), 0);
  const fs::path target = tree_ / "root-file";
  write_file(target, "root's own\n");
  const fs::path link = staging() / "promotion-result";
  EXPECT_EQ(run_as_user("nobody",
                        [&] {
                          std::error_code ec;
                          fs::create_symlink(target, link, ec);
                          return ec ? ec.message() : std::string("ok");
                        }),
            "ok");
  stage(release());
  as_installed(promote());
  EXPECT_EQ(read_file(target), "root's own\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link)));
  EXPECT_EQ(korvan::testing::lstat_of(link).st_uid, 0u);
}

TEST_F(Promote, AReaderOfTheOutcomeFindsAWholeRecordOrNone) {
  // The service reads the outcome whenever it likes: a read between the file's creation and its
  // write took an empty record for a broken one and deleted it.
  Fd dir(::open(staging().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir.ok());
  std::atomic<bool> done{false};
  std::atomic<int> whole{0};
  std::atomic<int> broken{0};
  std::thread reader([&] {
    while (!done) {
      auto bytes = files::read_capped(staging() / "promotion-result", 4096);
      if (!bytes && korvan::files::is_not_found(bytes.error())) continue;
      if (bytes && record::PromotionResult::parse(*bytes)) {
        ++whole;
      } else {
        ++broken;
      }
    }
  });
  for (uint32_t i = 0; i < 400; ++i) {
    write_result(dir.get(), record::PromotionResult{record::Promoted{Version{9, 0, i}, kKey}}, false);
  }
  done = true;
  reader.join();
  EXPECT_EQ(broken.load(), 0);
  EXPECT_GT(whole.load(), 0);
  EXPECT_THAT(staging_names(), ElementsAre("promotion-result"));
  EXPECT_EQ(result_file(), fmt::format("promoted 9.0.399 {}\n", kKey));
}

TEST_F(Promote, TheBudgetIsCheckedBeforeEachStage) {
  using namespace std::chrono_literals;
  stage(release());
  const Budget spent{std::chrono::steady_clock::now() - 41s, Budget::kLimit};
  const Rejected no = as_rejected(promote({}, NoCodeSigning(), spent));
  EXPECT_EQ(no.refusal.kind(), Refusal::BudgetExceeded);
  EXPECT_THAT(no.refusal.detail(), MatchesRegex("41\\.[0-9] s of the 40\\.0 s allowed had gone before reading the "
                                                "statement"));
  EXPECT_EQ(read_file(installed()), old_agent_);
}

TEST_F(Promote, ATrialRunCutShortByTheBudgetIsRefusedForIt) {
  using namespace std::chrono_literals;
  const ReleaseFiles r = make_release(*a_, "9.0.0", std::nullopt, std::string("#!/bin/sh\nexec sleep 30\n"));
  stage(r);
  const Budget late{std::chrono::steady_clock::now() - 39s, Budget::kLimit};
  const Rejected no = as_rejected(promote({}, NoCodeSigning(), late));
  EXPECT_EQ(no.refusal.kind(), Refusal::BudgetExceeded);
  EXPECT_THAT(no.refusal.detail(),
              MatchesRegex("the new binary's --version was still running when the step's time ran out \\(((0\\.[0-9])|(1\\.0)) "
                           "s were left for it\\)"));
  EXPECT_EQ(read_file(installed()), old_agent_);
  EXPECT_FALSE(fs::exists(bin() / "korvan-agent.incoming"));
}

// A codesign stand-in: records each call's arguments, answers "-dv" with `display` on standard
// error, and ends a "--verify" with `verify` (sh text).
class Codesign : public PromotionTree {
 protected:
  fs::path fake(std::string_view display, std::string_view verify) {
    const fs::path program = tools_ / "codesign";
    write_file(program, fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nif [ \"$1\" = -dv ]; then\n"
                                    "printf '%s\\n' '{}' >&2\nexit 0\nfi\n{}\n",
                                    (tools_ / "calls").string(), display, verify));
    ::chmod(program.c_str(), 0755);
    return program;
  }
  std::vector<std::string> calls() const {
    if (!fs::exists(tools_ / "calls")) return {};
    std::vector<std::string> out;
    const std::string text = read_file(tools_ / "calls");
    for (auto line : text::split(text, '\n')) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }
  TempDir tools_{0755};
};

TEST_F(Codesign, VerificationOutcomes) {
  struct Case {
    const char* verify;
    std::optional<Refusal> refusal;
  };
  const Case cases[] = {
      {"exit 0", std::nullopt},
      {"echo ' bad seal ' >&2; exit 1", Refusal(Refusal::BadSignature, "codesign refused quillmar-agent: bad seal")},
      {"echo 'not signed' >&2; exit 3", Refusal(Refusal::BadSignature, "codesign refused quillmar-agent: not signed")},
      {"printf 'odd\\001' >&2; exit 2",
       Refusal(Refusal::Io, "codesign could not check quillmar-agent (exit status: 2): odd?")},
      {"kill -9 $$", Refusal(Refusal::Io, "codesign could not check quillmar-agent (signal: 9): ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verify);
    fs::remove(tools_ / "calls");
    const CodesignProgram codesign(fake("TeamIdentifier=KORVAN0001", c.verify), "KORVAN0001");
    const ReleaseFiles r = release();
    stage(r);
    const Promotion p = promote({}, codesign);
    const std::string incoming = (bin() / "korvan-agent.incoming").string();
    EXPECT_THAT(calls(), ElementsAre(
                             "-dv --verbose=4 " + installed().string(),
                             "--verify --strict --deep -R=identifier \"quillmar-agent\" and anchor apple generic and "
                             "certificate leaf[subject.OU] = \"KORVAN0001\" " + incoming));
    if (c.refusal) {
      EXPECT_EQ(as_rejected(p).refusal, *c.refusal);
      EXPECT_EQ(read_file(installed()), old_agent_);
      EXPECT_FALSE(fs::exists(incoming));
    } else {
      as_installed(p);
      EXPECT_EQ(read_file(installed()), r.agent);
      // The next release starts from this one.
      write_file(installed(), old_agent_);
    }
  }
}

TEST_F(Codesign, TheHelperIsVerifiedWithItsOwnIdentifierAndNotRun) {
  const CodesignProgram codesign(fake("TeamIdentifier=KORVAN0001", "exit 0"), "KORVAN0001");
  stage(release("9.0.0", std::string("#!/bin/sh\nexit 7\n")));
  EXPECT_EQ(as_installed(promote({}, codesign)).helper.kind, HelperOutcome::Updated);
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_THAT(seen[2], HasSubstr("-R=identifier \"quillmar-session-helper\" and"));
}

TEST_F(Codesign, AnUnsignedInstalledAgentSkipsVerification) {
  for (std::string_view display : {"TeamIdentifier=not set", "Identifier=korvan-agent", "TeamIdentifier=  "}) {
    SCOPED_TRACE(display);
    fs::remove(tools_ / "calls");
    install_old_agent();
    const CodesignProgram codesign(fake(display, "exit 1"), "KORVAN0001");
    stage(release());
    as_installed(promote({}, codesign));
    EXPECT_EQ(calls().size(), 1u);
  }
  // The same answer with a carriage return and white space around a real identifier counts.
  const CodesignProgram crlf(fake("TeamIdentifier= ABC \r", "exit 0"), "KORVAN0001");
  EXPECT_TRUE(crlf.installed_is_signed(installed()));
}

TEST_F(Codesign, AMissingProgramCountsAsSignedAndThenRefuses) {
  const CodesignProgram missing(tools_ / "no-such-codesign", "KORVAN0001");
  EXPECT_TRUE(missing.installed_is_signed(installed()));
  stage(release());
  const Rejected no = as_rejected(promote({}, missing));
  EXPECT_EQ(no.refusal.kind(), Refusal::Io);
  EXPECT_THAT(no.refusal.detail(), StartsWith("checking quillmar-agent with codesign: could not run it: "));
  EXPECT_EQ(read_file(installed()), old_agent_);
}

TEST(CodeSigning, TheLinuxProductAnswersUnsigned) {
  EXPECT_FALSE(NoCodeSigning().installed_is_signed("/nonexistent/korvan-agent"));
}

}  // namespace
}  // namespace korvan::update::root::unix
