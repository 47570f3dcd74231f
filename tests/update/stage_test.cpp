// The steps of a staging on their own: offer checks, memory keys, the hand-off files, the
// self-swap, the clean-up of left-overs and where a process stages.
#include "update/stage.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "env/scoped_env.h"
#include "layout/layout.h"
#include "fs/temp_dir.h"
#include "log/capture.h"
#include "privilege/as_user.h"
#include "update/memory.h"
#include "update/offer_fixture.h"

namespace korvan::update::stage {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::ScopedEnv;
using korvan::testing::SshSigner;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using release::Refusal;
using release::Version;
using namespace update::testing;

const Version kRunning{0, 1, 129};

std::string to_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

class Offers : public ::testing::Test {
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
  }
  std::vector<keys::ReleaseKey> keys() const { return keys_of(*a_, *b_); }
  const url::Url base_ = transport::check_base_url("https://updates.example.com").value();

  static SshSigner* a_;
  static SshSigner* b_;
  static SshSigner* stranger_;
};
SshSigner* Offers::a_ = nullptr;
SshSigner* Offers::b_ = nullptr;
SshSigner* Offers::stranger_ = nullptr;

TEST_F(Offers, ValidationRefusesTheFormOfAnOffer) {
  const ReleaseFiles r = make_release(*a_, "0.1.130");
  struct Case {
    const char* what;
    std::function<void(AvailableUpdate&)> change;
    std::string detail;
  };
  const Case cases[] = {
      {"two-part version", [](AvailableUpdate& o) { o.version = "1.2"; }, "\"1.2\" is not a version of the form x.y.z"},
      {"version with control bytes", [](AvailableUpdate& o) { o.version = "1.2.3\n"; },
       "\"1.2.3?\" is not a version of the form x.y.z"},
      {"no download path", [](AvailableUpdate& o) { o.download_url.clear(); }, "the offer names no download path"},
      {"download path off the server", [](AvailableUpdate& o) { o.download_url = "@evil.example/a"; },
       "the download path \"@evil.example/a\" leads off the update server"},
      {"helper path off the server",
       [](AvailableUpdate& o) {
         o.helper_download_url = ":8443/h";
         o.helper_sha256 = std::string(64, 'b');
       },
       "the download path \":8443/h\" leads off the update server"},
      {"helper path without hash", [](AvailableUpdate& o) { o.helper_download_url = "/h"; },
       "the offer has a session helper's download path but not its hash"},
      {"helper hash without path", [](AvailableUpdate& o) { o.helper_sha256 = std::string(64, 'b'); },
       "the offer has a session helper's hash but not its download path"},
  };
  for (const auto& c : cases) {
    AvailableUpdate offer = offer_for(r);
    c.change(offer);
    auto v = validate_offer(offer, base_);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error(), Refusal(Refusal::MalformedOffer, c.detail)) << c.what;
  }
  auto ok = validate_offer(offer_for(r), base_);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (Version{0, 1, 130}));
}

TEST_F(Offers, JudgingTakesOnlyWhatATrustedKeySignedForThisPlatformAndIsNewer) {
  const std::string helper = "#!/bin/sh\necho helper\n";
  const ReleaseFiles r = make_release(*a_, "0.1.130");
  const ReleaseFiles with_helper = make_release(*b_, "0.1.130", helper);
  struct Case {
    const char* what;
    AvailableUpdate offer;
    Refusal::Kind kind;
    std::string detail;  // checked when not empty
  };
  std::vector<Case> cases;
  auto changed = [&](const ReleaseFiles& base, std::function<void(AvailableUpdate&)> f) {
    AvailableUpdate o = offer_for(base);
    f(o);
    return o;
  };
  cases.push_back({"neither statement nor signatures", changed(r, [](auto& o) {
                     o.statement.reset();
                     o.statement_sig.reset();
                   }),
                   Refusal::NoStatement, ""});
  cases.push_back({"statement alone", changed(r, [](auto& o) { o.statement_sig.reset(); }), Refusal::MalformedOffer,
                   "the offer carries a statement or its signatures, but not both"});
  cases.push_back({"signatures alone", changed(r, [](auto& o) { o.statement.reset(); }), Refusal::MalformedOffer,
                   "the offer carries a statement or its signatures, but not both"});
  cases.push_back({"signed by a stranger", changed(r, [&](auto& o) {
                     o.statement_sig = stranger_->sign(*o.statement, build::kReleaseSignatureNamespace);
                   }),
                   Refusal::UntrustedKey, ""});
  cases.push_back({"signature over another statement", changed(r, [&](auto& o) {
                     o.statement_sig = a_->sign(*o.statement + " ", build::kReleaseSignatureNamespace);
                   }),
                   Refusal::BadSignature, ""});
  cases.push_back({"signature in another namespace", changed(r, [&](auto& o) {
                     o.statement_sig = a_->sign(*o.statement, "file");
                   }),
                   Refusal::BadSignature, ""});
  cases.push_back({"statement changed after signing", changed(r, [&](auto& o) {
                     (*o.statement)[o.statement->find("0.1.130")] = '1';
                   }),
                   Refusal::BadSignature, ""});
  cases.push_back({"another platform", [&] {
                     ReleaseFiles other = r;
                     other.statement = statement_for("0.1.130", r.agent, std::nullopt, "darwin-amd64");
                     other.signatures = a_->sign(other.statement, build::kReleaseSignatureNamespace);
                     return offer_for(other);
                   }(),
                   Refusal::WrongPlatform, ""});
  cases.push_back({"a downgrade", offer_for(make_release(*a_, "0.1.128")), Refusal::NotNewer, ""});
  cases.push_back({"the running version again", offer_for(make_release(*a_, "0.1.129")), Refusal::NotNewer, ""});
  cases.push_back({"offered version not the signed one", changed(r, [](auto& o) { o.version = "0.1.131"; }),
                   Refusal::VersionMismatch, ""});
  const std::string other_hash = std::string(64, 'c');
  cases.push_back({"agent hash not the signed one", changed(r, [&](auto& o) { o.sha256 = other_hash; }),
                   Refusal::ShaMismatch,
                   "the offer's agent hash " + other_hash + " is not the signed " + sha256_of(r.agent)});
  cases.push_back({"agent hash one digit short", changed(r, [&](auto& o) { o.sha256.pop_back(); }),
                   Refusal::ShaMismatch, ""});
  cases.push_back({"statement lists a helper, offer none", changed(with_helper, [](auto& o) {
                     o.helper_sha256.reset();
                     o.helper_download_url.reset();
                   }),
                   Refusal::HelperMismatch, "the statement lists a session helper and the offer does not agree"});
  cases.push_back({"helper hash not the signed one",
                   changed(with_helper, [&](auto& o) { o.helper_sha256 = other_hash; }), Refusal::HelperMismatch,
                   "the statement lists a session helper and the offer does not agree"});
  cases.push_back({"offer names a helper, statement none", changed(r, [&](auto& o) {
                     o.helper_sha256 = sha256_of(helper);
                     o.helper_download_url = "/files/helper";
                   }),
                   Refusal::HelperMismatch, "the statement lists no session helper and the offer does not agree"});
  for (const auto& c : cases) {
    auto offered = Version::parse_strict(c.offer.version).value();
    auto judged = judge_offer(c.offer, offered, keys(), release::kPlatform, kRunning);
    ASSERT_FALSE(judged) << c.what;
    EXPECT_EQ(judged.error().kind(), c.kind) << c.what << ": " << judged.error();
    if (!c.detail.empty()) EXPECT_EQ(judged.error().detail(), c.detail) << c.what;
  }

  // Upper-case hex of the signed hashes is the same hash.
  AvailableUpdate upper = offer_for(with_helper);
  upper.sha256 = to_upper(upper.sha256);
  upper.helper_sha256 = to_upper(*upper.helper_sha256);
  auto accepted = judge_offer(upper, Version{0, 1, 130}, keys(), release::kPlatform, kRunning);
  ASSERT_TRUE(accepted) << accepted.error();
  EXPECT_EQ(accepted->key_name, "korvan-release-b");
  ASSERT_TRUE(accepted->helper);
  EXPECT_EQ(accepted->agent.sha256_hex(), sha256_of(with_helper.agent));
}

TEST_F(Offers, MemoryKeys) {
  const ReleaseFiles r = make_release(*a_, "0.1.130", std::string("helper"));
  AvailableUpdate lower = offer_for(r);
  AvailableUpdate upper = lower;
  upper.sha256 = to_upper(upper.sha256);
  upper.helper_sha256 = to_upper(*upper.helper_sha256);
  const Version v{0, 1, 130};
  EXPECT_EQ(offer_key(lower, v), offer_key(upper, v));
  EXPECT_TRUE(record::is_key(offer_key(lower, v)));
  AvailableUpdate resigned = lower;
  resigned.statement_sig = b_->sign(r.statement, build::kReleaseSignatureNamespace);
  EXPECT_NE(offer_key(lower, v), offer_key(resigned, v));

  // The malformed key takes every field as sent, so case matters there, and it cannot be fooled
  // by moving the boundary between two neighbouring fields.
  EXPECT_NE(malformed_offer_key(lower), malformed_offer_key(upper));
  AvailableUpdate split_a;
  split_a.version = "1.2";
  split_a.sha256 = ".3abc";
  AvailableUpdate split_b;
  split_b.version = "1.2.3";
  split_b.sha256 = "abc";
  EXPECT_NE(malformed_offer_key(split_a), malformed_offer_key(split_b));
  AvailableUpdate empty_helper = split_a;
  empty_helper.helper_sha256 = "";
  // An empty field and an absent one are written alike (length 0).
  EXPECT_EQ(malformed_offer_key(split_a), malformed_offer_key(empty_helper));
  EXPECT_TRUE(record::is_key(malformed_offer_key(split_a)));
  EXPECT_EQ(malformed_offer_key(split_a), malformed_offer_key(split_a));
}

TEST(StagingLeftover, OnlyTheNamesAStagingWrites) {
  const std::pair<const char*, bool> cases[] = {
      {"quillmar-agent-1.2.3.new", true},
      {"quillmar-session-helper-1.2.3.new", true},
      {"quillmar-agent-1.2.3.new.exe", true},
      {"release-1.2.3.statement", true},
      {"release-1.2.3.statement.sig", true},
      {"pending-update.part", true},
      {"quillmar-agent-1.2.3.new.part", true},
      {"release-1.2.3.statement.part", true},
      {"pending-update", false},
      {"quillmar-agent-1.2.3.old", false},
      {"release-notes.txt", false},
      {"promotion-result", false},
      {"korvan-agent", false},
      {"Quillmar-agent-1.2.3.new", false},
      {"quillmar-agent-1.2.3.NEW", false},
      {"korvan-agent-1.2.3.new", false},
      {"x.part", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_staging_leftover(name), expected) << name;
}

TEST(StageErrorLine, OneSentencePerKind) {
  EXPECT_EQ(StageError::refused(Version{1, 2, 3}, Refusal(Refusal::NoStatement)).to_string(),
            "agent 1.2.3 refused: no-statement");
  EXPECT_EQ(StageError::not_due(std::nullopt, "malformed-offer").to_string(),
            "agent - was refused before (malformed-offer) and is not due another look yet");
  EXPECT_EQ(StageError::awaiting_root(Version{0, 1, 130}).to_string(),
            "agent 0.1.130 is staged and waiting for the root step");
}

// ---- Files ----

StagedFile staged(const fs::path& staged_path, const fs::path& target, std::string_view bytes) {
  write_file(staged_path, bytes);
  return StagedFile{staged_path, target, release::FileSpec{"quillmar-agent", *release::parse_sha256(sha256_of(bytes)), bytes.size()}};
}

TEST(SwapIn, KeepsTheOldBinaryBesideAndPutsItBackWhenTheNewOneCannotMove) {
  TempDir dir;
  write_file(dir / "korvan-agent", "old");
  write_file(dir / "korvan-agent.old", "older");
  write_file(dir / "new", "new");
  auto kept = swap_in(dir / "korvan-agent", dir / "new");
  ASSERT_TRUE(kept) << kept.error().full();
  EXPECT_EQ(*kept, dir / "korvan-agent.old");
  EXPECT_EQ(read_file(dir / "korvan-agent"), "new");
  EXPECT_EQ(read_file(dir / "korvan-agent.old"), "old");
  EXPECT_FALSE(fs::exists(dir / "new"));

  auto missing = swap_in(dir / "korvan-agent", dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "moving the new binary into place");
  EXPECT_EQ(read_file(dir / "korvan-agent"), "new");

  // Something that is not a file where the old binary goes: nothing moves.
  write_file(dir / "korvan-agent.old" / "keep", "x");
  write_file(dir / "new", "newer");
  auto stuck = swap_in(dir / "korvan-agent", dir / "new");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "moving " + (dir / "korvan-agent").string() + " aside");
  EXPECT_EQ(read_file(dir / "korvan-agent"), "new");
  EXPECT_EQ(read_file(dir / "new"), "newer");
}

TEST(SwapIn, ANameWithNothingInstalledYetIsGivenTheNewFile) {
  TempDir dir;
  write_file(dir / "new", "new");
  auto kept = swap_in(dir / "korvan-session-helper", dir / "new");
  ASSERT_TRUE(kept) << kept.error().full();
  EXPECT_EQ(*kept, std::nullopt);
  EXPECT_EQ(read_file(dir / "korvan-session-helper"), "new");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(fs::exists(dir / "korvan-session-helper.old"));
}

TEST(SwapIn, TheInstalledNameNeverGoesMissing) {
  // A process killed between the two steps of a swap must still leave a binary to start: a
  // reader that looks all through a run of swaps always finds one.
  TempDir dir;
  write_file(dir / "korvan-agent", "0");
  std::atomic<bool> done{false};
  std::atomic<int> missing{0};
  std::thread watcher([&] {
    while (!done) {
      struct stat st;
      if (::stat((dir / "korvan-agent").c_str(), &st) != 0) ++missing;
    }
  });
  for (int i = 1; i <= 300; ++i) {
    write_file(dir / "new", std::to_string(i));
    ASSERT_TRUE(swap_in(dir / "korvan-agent", dir / "new"));
  }
  done = true;
  watcher.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(read_file(dir / "korvan-agent"), "300");
  EXPECT_EQ(read_file(dir / "korvan-agent.old"), "299");
}

TEST(CompleteSwap, AStagedFileChangedAfterItsDownloadMovesNothing) {
  TempDir dir;
  write_file(dir / "korvan-agent", "installed agent");
  write_file(dir / "korvan-session-helper", "installed helper");
  const std::pair<const char*, std::function<void(const fs::path&)>> tampering[] = {
      {"one byte changed", [](const fs::path& p) { write_file(p, "new agenT"); }},
      {"one byte longer", [](const fs::path& p) { write_file(p, "new agent!"); }},
      {"gone", [](const fs::path& p) { fs::remove(p); }},
      {"a FIFO in its place",
       [](const fs::path& p) {
         fs::remove(p);
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
       }},
      {"a link to another file", [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(dir / "korvan-agent", p);
       }},
  };
  for (const auto& [what, tamper] : tampering) {
    for (bool in_helper : {false, true}) {
      PendingSwap swap{.key = std::string(64, 'a'),
                       .agent = staged(dir / "quillmar-agent-0.1.130.new", dir / "korvan-agent", "new agent"),
                       .data_dir = dir.path(),
                       .helper = staged(dir / "quillmar-session-helper-0.1.130.new", dir / "korvan-session-helper",
                                        "new agent"),
                       .version = Version{0, 1, 130}};
      tamper(in_helper ? swap.helper->staged : swap.agent.staged);
      auto done = complete_swap(swap);
      ASSERT_FALSE(done) << what;
      EXPECT_TRUE(done.error().kind() == Refusal::ShaMismatch || done.error().kind() == Refusal::SizeMismatch ||
                  done.error().kind() == Refusal::Io)
          << what << ": " << done.error();
      EXPECT_EQ(read_file(dir / "korvan-agent"), "installed agent") << what;
      EXPECT_EQ(read_file(dir / "korvan-session-helper"), "installed helper") << what;
      EXPECT_FALSE(fs::exists(dir / "korvan-agent.old")) << what;
      fs::remove(swap.agent.staged);
      fs::remove(swap.helper->staged);
    }
  }
}

// 0.1.130 staged in `dir` over "korvan-agent" and "korvan-session-helper".
PendingSwap release_of_0_1_130(const TempDir& dir) {
  return PendingSwap{.key = std::string(64, 'a'),
                     .agent = staged(dir / "quillmar-agent-0.1.130.new", dir / "korvan-agent", "new agent"),
                     .data_dir = dir.path(),
                     .helper = staged(dir / "quillmar-session-helper-0.1.130.new", dir / "korvan-session-helper",
                                      "new helper"),
                     .version = Version{0, 1, 130}};
}

TEST(CompleteSwap, AHelperThatCannotBeSwappedLeavesTheAgentSwapped) {
  TempDir dir;
  write_file(dir / "korvan-agent", "installed agent");
  write_file(dir / "korvan-session-helper", "installed helper");
  // Something the helper cannot be set aside over: a directory with a file in it.
  write_file(dir / "korvan-session-helper.old" / "keep", "x");
  const PendingSwap swap = release_of_0_1_130(dir);
  log::Capture log;
  auto kept = complete_swap(swap);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept, dir / "korvan-agent.old");
  EXPECT_EQ(read_file(dir / "korvan-agent"), "new agent");
  EXPECT_EQ(read_file(dir / "korvan-agent.old"), "installed agent");
  EXPECT_EQ(read_file(dir / "korvan-session-helper"), "installed helper");
  EXPECT_FALSE(fs::exists(swap.helper->staged));
  EXPECT_TRUE(log.contains("INFO", "Agent 0.1.130 is in place; the previous binary is kept at " +
                                       (dir / "korvan-agent.old").string()));
  bool warned = false;
  for (const auto& line : log.lines()) {
    warned |= line.level == "WARN" && line.message.starts_with("Agent updated to 0.1.130 but its session helper could not be: moving ") &&
              line.message.ends_with(". Screen capture may not work until this is put right.");
  }
  EXPECT_TRUE(warned);
}

TEST(CompleteSwap, ASessionHelperTheReleaseBringsForTheFirstTimeIsInstalled) {
  TempDir dir;
  write_file(dir / "korvan-agent", "installed agent");
  const PendingSwap swap = release_of_0_1_130(dir);
  log::Capture log;
  auto kept = complete_swap(swap);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(read_file(dir / "korvan-agent"), "new agent");
  EXPECT_EQ(read_file(dir / "korvan-session-helper"), "new helper");
  EXPECT_FALSE(fs::exists(dir / "korvan-session-helper.old"));
  EXPECT_FALSE(fs::exists(swap.helper->staged));
  EXPECT_TRUE(log.contains("INFO", "Session helper updated to 0.1.130"));
  for (const auto& line : log.lines()) EXPECT_NE(line.level, "WARN") << line.message;
}

// The names renamed into place in `dir`, in order, while `body` runs.
std::vector<std::string> renamed_into(const fs::path& dir, const std::function<void()>& body) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO), 0);
  body();
  std::vector<std::string> names;
  alignas(inotify_event) char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0) names.emplace_back(ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(fd);
  return names;
}

TEST(WriteDeferred, TheRecordComesLastAndNothingIsLeftHalfWritten) {
  TempDir staging;
  TempDir data;
  PendingSwap swap{.key = std::string(64, 'b'),
                   .agent = staged(staging / "quillmar-agent-0.1.130.new", "/opt/korvan/korvan-agent", "agent"),
                   .data_dir = data.path(),
                   .helper = staged(staging / "quillmar-session-helper-0.1.130.new",
                                    "/opt/korvan/korvan-session-helper", "helper"),
                   .version = Version{0, 1, 130}};
  // Left-overs of an interrupted earlier write.
  write_file(staging / "pending-update.part", "half");
  auto names = renamed_into(staging.path(), [&] {
    auto done = write_deferred(staging.path(), swap, "the statement", "the signatures");
    ASSERT_TRUE(done) << done.error();
  });
  EXPECT_EQ(names, (std::vector<std::string>{"release-0.1.130.statement", "release-0.1.130.statement.sig",
                                             "pending-update"}));
  EXPECT_EQ(read_file(staging / "release-0.1.130.statement"), "the statement");
  EXPECT_EQ(read_file(staging / "release-0.1.130.statement.sig"), "the signatures");
  auto record = record::parse_record(read_file(staging / "pending-update"));
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->version, (Version{0, 1, 130}));
  EXPECT_EQ(record->key, std::string(64, 'b'));
  EXPECT_EQ(read_file(staging / "pending-update"),
            record::render_record(Version{0, 1, 130}, sha256_of("agent"), swap.agent.staged,
                                  record::StagedFile{sha256_of("helper"), swap.helper->staged}, swap.key));
  EXPECT_EQ(read_file(data / "update-staged"), "staged 0.1.130 " + std::string(64, 'b') + "\n");
  EXPECT_FALSE(fs::exists(staging / "pending-update.part"));
  EXPECT_EQ(korvan::testing::mode_of(staging / "pending-update"), 0644);
}

TEST(WriteDeferred, AStatementThatCannotBeWrittenWritesNoRecord) {
  TempDir staging;
  TempDir data;
  PendingSwap swap{.key = std::string(64, 'b'),
                   .agent = staged(staging / "quillmar-agent-0.1.130.new", "/x/korvan-agent", "agent"),
                   .data_dir = data.path(),
                   .helper = std::nullopt,
                   .version = Version{0, 1, 130}};
  // A non-empty directory where the statement goes.
  write_file(staging / "release-0.1.130.statement" / "x", "x");
  auto done = write_deferred(staging.path(), swap, "s", "sig");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), Refusal::Io);
  EXPECT_TRUE(done.error().detail().starts_with("writing the staged statement: ")) << done.error();
  EXPECT_FALSE(fs::exists(staging / "pending-update"));
  EXPECT_FALSE(fs::exists(data / "update-staged"));

  // A marker that cannot be written is only a warning.
  fs::remove_all(staging / "release-0.1.130.statement");
  write_file(data / "update-staged" / "x", "x");
  log::Capture log;
  auto marked = write_deferred(staging.path(), swap, "s", "sig");
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_TRUE(fs::exists(staging / "pending-update"));
  bool warned = false;
  for (const auto& line : log.lines()) {
    warned |= line.level == "WARN" && line.message.starts_with("Could not write the staged-update marker: ");
  }
  EXPECT_TRUE(warned);
}

TEST(CleanStaging, RemovesLeftoversAndPlantedThingsWithoutFollowingOrWaiting) {
  TempDir staging;
  TempDir elsewhere;
  write_file(elsewhere / "precious", "keep me");
  write_file(staging / "pending-update", "old record");
  write_file(staging / "quillmar-agent-0.1.130.new", "stale");
  write_file(staging / "release-0.1.130.statement.sig", "stale");
  write_file(staging / "release-notes.txt", "keep");
  write_file(staging / "promotion-result", "keep");
  write_file(staging / "korvan-agent.old", "keep");
  // A link and a FIFO planted under leftover names: the link goes, its target stays; the FIFO
  // goes without anyone opening it.
  fs::create_symlink(elsewhere / "precious", staging / "quillmar-session-helper-0.1.130.new");
  ASSERT_EQ(::mkfifo((staging / "release-0.1.130.statement").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((staging / "quillmar-agent-0.1.130.new.part").c_str(), 0600), 0);
  clean_staging(staging.path());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(staging.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"release-notes.txt", "promotion-result", "korvan-agent.old"}));
  EXPECT_EQ(read_file(elsewhere / "precious"), "keep me");
  // A directory that cannot be listed is left alone silently.
  clean_staging(staging / "missing");
}

// ---- Where a process stages ----

TEST(PendingDir, TheStagingOverrideThenTheDataDirectoryThenTheRootStagingDirectory) {
  {
    ScopedEnv staging("QUILLMAR_UPDATE_STAGING_DIR", "/tmp/stage here");
    ScopedEnv data("QUILLMAR_DATA_DIR", "/tmp/data");
    EXPECT_EQ(pending_dir(), fs::path("/tmp/stage here"));
  }
  {
    ScopedEnv staging("QUILLMAR_UPDATE_STAGING_DIR", std::nullopt);
    ScopedEnv data("QUILLMAR_DATA_DIR", "/tmp/data");
    EXPECT_EQ(pending_dir(), fs::path("/tmp/data/updates"));
  }
  {
    ScopedEnv staging("QUILLMAR_UPDATE_STAGING_DIR", std::nullopt);
    ScopedEnv data("QUILLMAR_DATA_DIR", std::nullopt);
    EXPECT_EQ(pending_dir(), ::korvan::layout::Layout::current().update_staging_dir());
  }
}

TEST(StagingDir, InPlaceWhenTheBinaryDirectoryIsWritable) {
  TempDir dir;
  TempDir pending;
  ScopedEnv staging_env("QUILLMAR_UPDATE_STAGING_DIR", pending.path().string());
  write_file(dir / "korvan-agent", "x");
  auto layout = Layout::for_executable(dir / "korvan-agent", "/data");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_TRUE(layout->in_place);
  EXPECT_EQ(layout->staging_dir, dir.path());
  EXPECT_FALSE(fs::exists(dir / ::korvan::layout::Layout::current().write_probe_name()));
  // A doubled separator or a "." component is the same directory.
  auto doubled = Layout::for_executable(dir.path().string() + "//./korvan-agent", "/data");
  ASSERT_TRUE(doubled);
  EXPECT_TRUE(doubled->in_place);

  auto bare = Layout::for_executable("korvan-agent", "/data");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), Refusal(Refusal::Io, "the running binary has no parent directory"));
}

TEST(StagingDir, APlantedFifoOrLinkAtTheProbeNameIsNeitherWaitedOnNorFollowed) {
  TempDir dir;
  TempDir pending;
  TempDir elsewhere;
  ScopedEnv staging_env("QUILLMAR_UPDATE_STAGING_DIR", pending.path().string());
  const fs::path probe = dir / ::korvan::layout::Layout::current().write_probe_name();
  ASSERT_EQ(::mkfifo(probe.c_str(), 0600), 0);
  auto with_fifo = update::staging_dir(dir / "korvan-agent");
  ASSERT_TRUE(with_fifo);
  EXPECT_EQ(*with_fifo, pending.path());
  fs::remove(probe);
  write_file(elsewhere / "target", "keep me");
  fs::create_symlink(elsewhere / "target", probe);
  auto with_link = update::staging_dir(dir / "korvan-agent");
  ASSERT_TRUE(with_link);
  EXPECT_EQ(*with_link, pending.path());
  EXPECT_EQ(read_file(elsewhere / "target"), "keep me");
}

TEST(StagingDir, ARootOwnedBinaryDirectoryStagesInThePendingDirectoryWithAWarning) {
  TempDir dir(0755);
  TempDir pending(0777);
  write_file(dir / "korvan-agent", "x");
  ScopedEnv staging_env("QUILLMAR_UPDATE_STAGING_DIR", pending.path().string());
  const std::string out = korvan::testing::run_as_user("nobody", [&] {
    auto layout = Layout::for_executable(dir / "korvan-agent", "/data");
    if (!layout) return layout.error().to_string();
    log::Capture log;
    warn_if_staging_moved(*layout);
    return fmt::format("{} {} {}", layout->in_place, layout->staging_dir.string(), log.lines().size());
  });
  EXPECT_EQ(out, fmt::format("false {} 1", pending.path().string()));
}

TEST(WarnIfStagingMoved, OnlyWhenNotInPlaceAndNotTheRootStagingDirectory) {
  const fs::path root = ::korvan::layout::Layout::current().update_staging_dir();
  Layout moved{.executable = "/opt/k/korvan-agent", .staging_dir = "/tmp/elsewhere", .data_dir = "/d", .in_place = false};
  Layout rooted = moved;
  rooted.staging_dir = root.string() + "/./";
  Layout in_place = moved;
  in_place.in_place = true;
  log::Capture log;
  warn_if_staging_moved(moved);
  warn_if_staging_moved(rooted);
  warn_if_staging_moved(in_place);
  warn_if_staging_moved(moved);
  EXPECT_EQ(log.count("Staging updates in /tmp/elsewhere, but the root step only promotes from " + root.string() +
                      "; QUILLMAR_UPDATE_STAGING_DIR or QUILLMAR_DATA_DIR moves the first and not the second"),
            2u);
  EXPECT_EQ(log.lines().size(), 2u);
}

}  // namespace
}  // namespace korvan::update::stage
