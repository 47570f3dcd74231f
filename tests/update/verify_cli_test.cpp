// "--verify-update": its arguments, the self-test report, the verdicts on release directories,
// the private copies it runs candidates from, and the promotion rehearsal.
#include "update/verify_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "env/scoped_env.h"
#include "fs/temp_dir.h"
#include "layout/layout.h"
#include "update/offer_fixture.h"
#include "update/record.h"
#include "update/root_rehearse.h"

namespace korvan::update::verify_cli {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::ScopedEnv;
using korvan::testing::SshSigner;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using release::Refusal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace update::testing;

struct Captured {
  int code = -1;
  std::string out;
  std::string err;
};

template <class F>
Captured capture(F&& f) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Captured c;
  c.code = f();
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

class VerifyUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new SshSigner;
    b_ = new SshSigner;
    stranger_ = new SshSigner;
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete stranger_;
    a_ = b_ = stranger_ = nullptr;
  }

  std::vector<keys::ReleaseKey> keys() const { return keys_of(*a_, *b_); }

  // An agent that prints `printed` for "--version" and records where it was run from.
  std::string agent_printing(std::string_view printed) const {
    return fmt::format("#!/bin/sh\necho \"$0\" >> '{}'\necho korvan-agent {}\n", (tmp_ / "ran-from").string(),
                       printed);
  }

  // A release directory of `version` signed by `signer`.
  fs::path release_dir(std::string_view version = "0.1.130", std::optional<std::string> helper = std::nullopt,
                       std::optional<std::string> agent = std::nullopt, const SshSigner* signer = nullptr) {
    const fs::path dir = work_ / fmt::format("release-{}", ++dirs_);
    const ReleaseFiles r =
        make_release(signer ? *signer : *a_, version, std::move(helper), agent ? *agent : agent_printing(version));
    write_file(dir / "release.statement", r.statement);
    write_file(dir / "release.statement.sig", r.signatures);
    write_file(dir / "quillmar-agent", r.agent);
    if (r.helper) write_file(dir / "quillmar-session-helper", *r.helper);
    return dir;
  }

  Captured run_with(std::vector<std::string> args,
                    const root::unix::CodeSigning& signing = root::unix::NoCodeSigning()) const {
    const auto k = keys();
    return capture([&] { return run(args, k, signing); });
  }

  // Entries of the temporary directory that this tool or the rehearsal makes.
  std::vector<std::string> private_dirs() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("quillmar-verify-") || name.starts_with("korvan-rehearsal-")) out.push_back(name);
    }
    return out;
  }

  TempDir tmp_{0755};
  TempDir work_{0755};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
  int dirs_ = 0;
  static SshSigner* a_;
  static SshSigner* b_;
  static SshSigner* stranger_;
};
SshSigner* VerifyUpdate::a_ = nullptr;
SshSigner* VerifyUpdate::b_ = nullptr;
SshSigner* VerifyUpdate::stranger_ = nullptr;

std::string usage(std::string_view message, std::string_view prog = "korvan-agent") {
  return fmt::format(
      "{}\nusage: {} --verify-update --self-test [--expect-keys FP,FP]\n       {} --verify-update <platform-dir> "
      "[--rehearse]\n",
      message, prog, prog);
}

TEST_F(VerifyUpdate, ArgumentsWithoutAMeaningExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "--verify-update needs --self-test or a release directory"},
      {{"--rehearse"}, "--verify-update cannot take --rehearse"},
      {{"dir", "--self-test"}, "--verify-update cannot take dir --self-test"},
      {{"--self-test", "--expect-keys"}, "--verify-update cannot take --self-test --expect-keys"},
      {{"--self-test", "--rehearse"}, "--verify-update cannot take --self-test --rehearse"},
      {{"-dir", "--rehearse"}, "--verify-update cannot take -dir --rehearse"},
      {{"dir", "--rehearse", "x"}, "--verify-update cannot take dir --rehearse x"},
      {{"--self-test", "--expect-keys", "a", "b"}, "--verify-update cannot take --self-test --expect-keys a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Captured got = run_with(c.args);
    EXPECT_EQ(got.code, 2);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, usage(c.message));
  }
  layout::testing::ScopedLayout legacy(layout::Layout::Legacy);
  EXPECT_EQ(run_with({}).err, usage("--verify-update needs --self-test or a release directory", "quillmar-agent"));
}

TEST_F(VerifyUpdate, SelfTestReportsAndComparesTheKeys) {
  const std::string fa = keys::fingerprint(keys()[0]);
  const std::string fb = keys::fingerprint(keys()[1]);
  const std::string report =
      fmt::format("trust=enforcing\nkeys=korvan-release-a:{},korvan-release-b:{}\nplatform={}\nversion=0.1.129\n"
                  "statement-format=1\n",
                  fa, fb, release::kPlatform);
  const Captured plain = run_with({"--self-test"});
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.out, report);
  EXPECT_EQ(plain.err, "");

  for (const std::string& list : {fa + "," + fb, " " + fb + " ,, " + fa + " ", fa + "," + fa + "," + fb}) {
    SCOPED_TRACE(list);
    const Captured got = run_with({"--self-test", "--expect-keys", list});
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, report);
    EXPECT_EQ(got.err, "");
  }
  const Captured one = run_with({"--self-test", "--expect-keys", fa});
  EXPECT_EQ(one.code, 1);
  EXPECT_EQ(one.out, report);
  const auto [lo, hi] = std::minmax(fa, fb);
  EXPECT_EQ(one.err, fmt::format("self-test refused: this build trusts {{\"{}\", \"{}\"}}, the gate expects {{\"{}\"}}\n",
                                 lo, hi, fa));
}

TEST_F(VerifyUpdate, VerdictsOnReleaseDirectories) {
  const std::string good_agent = agent_printing("0.1.130");
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {"a good release", [&] { return release_dir(); }, 0, "accept 0.1.130 key=korvan-release-a"},
      {"signed by the second key", [&] { return release_dir("0.1.130", std::nullopt, std::nullopt, b_); }, 0,
       "accept 0.1.130 key=korvan-release-b"},
      {"no statement",
       [&] {
         fs::path d = release_dir();
         fs::remove(d / "release.statement");
         return d;
       },
       1, "refuse no-statement"},
      {"agent one byte longer",
       [&] {
         fs::path d = release_dir();
         write_file(d / "quillmar-agent", good_agent + "x");
         return d;
       },
       1,
       fmt::format("refuse size-mismatch quillmar-agent is {} bytes, the statement says {}", good_agent.size() + 1,
                   good_agent.size())},
      {"the build's own version", [&] { return release_dir("0.1.129"); }, 1,
       "refuse not-newer 0.1.129 is not newer than the running 0.1.129"},
      {"an agent that reports another version",
       [&] { return release_dir("0.1.130", std::nullopt, agent_printing("0.1.131")); }, 1,
       "refuse wrong-version-output printed \"korvan-agent 0.1.131\", expected 0.1.130"},
      {"only an untrusted signature", [&] { return release_dir("0.1.130", std::nullopt, std::nullopt, stranger_); }, 1,
       "refuse untrusted-key " + stranger_->openssh_fingerprint()},
      {"a listed helper missing",
       [&] {
         fs::path d = release_dir("0.1.130", std::string("helper"));
         fs::remove(d / "quillmar-session-helper");
         return d;
       },
       1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = c.make();
    const Captured got = run_with({dir.string()});
    EXPECT_EQ(got.code, c.code);
    if (c.line.empty()) {
      EXPECT_THAT(got.out, StartsWith(fmt::format("refuse io reading {}/quillmar-session-helper: ", dir.string())));
    } else {
      EXPECT_EQ(got.out, c.line + "\n");
    }
    EXPECT_EQ(got.err, "");
    EXPECT_THAT(private_dirs(), IsEmpty());
  }
}

TEST_F(VerifyUpdate, TheCandidateRunsFromAPrivateCopyOnly) {
  const fs::path dir = release_dir();
  ASSERT_EQ(run_with({dir.string()}).code, 0);
  const std::string ran = read_file(tmp_ / "ran-from");
  EXPECT_THAT(ran, StartsWith((tmp_ / "quillmar-verify-").string()));
  EXPECT_THAT(ran, ::testing::EndsWith("/quillmar-agent\n"));
  EXPECT_THAT(private_dirs(), IsEmpty());
}

TEST_F(VerifyUpdate, NoPrivateCopyOutlivesACandidateThatTimesOut) {
  const fs::path dir = release_dir();
  fs::path seen;
  auto verified = verify(dir, keys(), release::kPlatform, release::Version{0, 1, 129},
                         [&](const fs::path& candidate, const release::Version&, std::chrono::nanoseconds limit) {
                           seen = candidate;
                           EXPECT_EQ(limit, std::chrono::seconds(30));
                           EXPECT_TRUE(fs::exists(candidate));
                           return std::expected<void, Refusal>(std::unexpect, Refusal(Refusal::CandidateTimeout));
                         });
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), Refusal(Refusal::CandidateTimeout));
  EXPECT_THAT(seen.string(), StartsWith((tmp_ / "quillmar-verify-").string()));
  EXPECT_THAT(private_dirs(), IsEmpty());
}

TEST_F(VerifyUpdate, APrivateDirectoryIsNeverAnExistingName) {
  const fs::path planted = tmp_ / "planted";
  ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
  const fs::path link = tmp_ / "quillmar-verify-link";
  fs::create_directory_symlink(planted, link);
  for (const fs::path& name : {planted, link}) {
    SCOPED_TRACE(name);
    auto made = PrivateDir::create_at(name);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().find<OsError>()->code, EEXIST);
  }
  EXPECT_TRUE(fs::is_empty(planted));
  EXPECT_TRUE(fs::is_symlink(link));

  fs::path kept;
  {
    auto made = PrivateDir::create();
    ASSERT_TRUE(made);
    kept = made->path();
    EXPECT_THAT(kept.filename().string(),
                ::testing::MatchesRegex(fmt::format("quillmar-verify-{}-[0-9]{{9}}-[0-9]+", ::getpid())));
    EXPECT_EQ(korvan::testing::mode_of(kept), 0700);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(VerifyUpdate, ReadingAReleaseFile) {
  write_file(work_ / "big", std::string(20000, 'x'));
  auto big = read_release_file(work_ / "big", Refusal(Refusal::NoStatement));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 16385u);
  auto missing = read_release_file(work_ / "none", Refusal(Refusal::NoStatement));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Refusal(Refusal::NoStatement));
  ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0644), 0);
  auto fifo = read_release_file(work_ / "fifo", Refusal(Refusal::NoStatement));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().kind(), Refusal::Io);
  EXPECT_THAT(fifo.error().detail(), StartsWith(fmt::format("reading {}: ", (work_ / "fifo").string())));
}

TEST_F(VerifyUpdate, ARehearsalPromotesAPrivateCopy) {
  const fs::path dir = release_dir("0.1.130", std::string("#!/bin/sh\nexit 0\n"));
  const Captured got = run_with({dir.string(), "--rehearse"});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.out, "accept 0.1.130 key=korvan-release-a\nrehearsal ok: promoted 0.1.130\nrehearsal ok\n");
  EXPECT_THAT(private_dirs(), IsEmpty());
}

TEST_F(VerifyUpdate, RehearsalRefusalsBeforeAnythingIsLaidOut) {
  const std::string good_agent = agent_printing("0.1.130");
  struct Case {
    const char* what;
    std::function<fs::path()> make;
    std::function<std::string(const fs::path&)> said;
  };
  const Case cases[] = {
      {"no signature file",
       [&] {
         fs::path d = release_dir();
         fs::remove(d / "release.statement.sig");
         return d;
       },
       [](const fs::path& d) {
         return fmt::format("reading {}/release.statement.sig: No such file or directory (os error 2)", d.string());
       }},
      {"an agent that does not match",
       [&] {
         fs::path d = release_dir();
         write_file(d / "quillmar-agent", good_agent + "x");
         return d;
       },
       [&](const fs::path&) {
         return fmt::format("size-mismatch: quillmar-agent is {} bytes, the statement says {}", good_agent.size() + 1,
                            good_agent.size());
       }},
      {"a listed helper missing",
       [&] {
         fs::path d = release_dir("0.1.130", std::string("helper"));
         fs::remove(d / "quillmar-session-helper");
         return d;
       },
       [](const fs::path& d) {
         return fmt::format("reading {}/quillmar-session-helper: No such file or directory (os error 2)", d.string());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = c.make();
    auto said = root::unix::rehearse(dir, keys());
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error(), c.said(dir));
    EXPECT_THAT(private_dirs(), IsEmpty());
  }
}

TEST_F(VerifyUpdate, ARehearsalFromASignedProgramVerifiesSignatures) {
  const fs::path codesign = work_ / "codesign";
  write_file(codesign,
             "#!/bin/sh\nif [ \"$1\" = -dv ]; then echo TeamIdentifier=KORVAN0001 >&2; exit 0; fi\n"
             "echo 'a sealed resource is missing' >&2\nexit 3\n");
  ::chmod(codesign.c_str(), 0755);
  const root::unix::CodesignProgram signing(codesign, "KORVAN0001");
  const Captured got = run_with({release_dir().string(), "--rehearse"}, signing);
  EXPECT_EQ(got.code, 1);
  EXPECT_EQ(got.out,
            "accept 0.1.130 key=korvan-release-a\nrehearsal refused: bad-signature: codesign refused quillmar-agent: a "
            "sealed resource is missing\n");
  EXPECT_THAT(private_dirs(), IsEmpty());
}

TEST(StageDeferred, WritesTheStagedSetAndTheRecordLast) {
  TempDir dir(0755);
  const release::Version v{0, 1, 130};
  ASSERT_TRUE(root::unix::stage_deferred(dir.path(), v, "statement", "sig", "agent", std::string("helper"),
                                         std::string(64, 'b')));
  EXPECT_EQ(read_file(dir / "quillmar-agent-0.1.130.new"), "agent");
  EXPECT_EQ(korvan::testing::mode_of(dir / "quillmar-agent-0.1.130.new"), 0755);
  EXPECT_EQ(read_file(dir / "quillmar-session-helper-0.1.130.new"), "helper");
  EXPECT_EQ(korvan::testing::mode_of(dir / "release-0.1.130.statement"), 0644);
  EXPECT_EQ(read_file(dir / "release-0.1.130.statement.sig"), "sig");
  auto pending = record::parse_record(read_file(dir / "pending-update"));
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->version, v);
  EXPECT_EQ(pending->key, std::string(64, 'b'));
  EXPECT_THAT(read_file(dir / "pending-update"), HasSubstr(sha256_of("helper")));

  // A failed write stops the staging before the record.
  TempDir other(0755);
  ASSERT_EQ(::mkdir((other / "release-0.1.130.statement").c_str(), 0755), 0);
  EXPECT_FALSE(root::unix::stage_deferred(other.path(), v, "statement", "sig", "agent", std::nullopt, "k"));
  EXPECT_FALSE(fs::exists(other / "pending-update"));
}

}  // namespace
}  // namespace korvan::update::verify_cli
