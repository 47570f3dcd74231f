#include "config/secret_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"

namespace korvan::config::secret_file {
namespace {

namespace fs = std::filesystem;
using korvan::testing::mode_of;
using korvan::testing::read_file;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

uid_t owner_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_uid;
}
gid_t group_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_gid;
}

TEST(WriteSecret, TemporaryNameReplacesTheExtension) {
  EXPECT_EQ(temporary_name("/d/identity.json"), "/d/identity.tmp");
  EXPECT_EQ(temporary_name("/d/machine_key.pem"), "/d/machine_key.tmp");
  EXPECT_EQ(temporary_name("/d/policy.seal"), "/d/policy.tmp");
  EXPECT_EQ(temporary_name("/d/pairing-token"), "/d/pairing-token.tmp");
}

TEST(WriteSecret, MissingDirectoryIsCreatedClosedUnderAnyUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    TempDir tmp;
    ScopedUmask um(mask);
    fs::path target = tmp / "a/b/identity.json";
    ASSERT_TRUE(write_secret(target, "secret")) << mask;
    EXPECT_EQ(read_file(target), "secret");
    EXPECT_EQ(mode_of(target), 0600) << mask;
    EXPECT_EQ(mode_of(tmp / "a/b"), 0700) << mask;
    EXPECT_FALSE(fs::exists(tmp / "a/b/identity.tmp"));
  }
}

TEST(WriteSecret, OpenParentIsNarrowedClosedParentLeftAlone) {
  struct Case {
    int before;
    int after;
  };
  for (auto c : {Case{0755, 0700}, Case{0750, 0700}, Case{0777, 0700}, Case{0700, 0700}, Case{0500, 0500}}) {
    TempDir tmp;
    fs::path dir = tmp / "data";
    fs::create_directory(dir);
    ::chmod(dir.c_str(), static_cast<mode_t>(c.before));
    ASSERT_TRUE(write_secret(dir / "identity.json", "x"));
    EXPECT_EQ(mode_of(dir), c.after) << std::oct << c.before;
  }
}

TEST(WriteSecret, ReplacesTargetWithModeSixHundredAndLeftoverTemporaryIsNoObstacle) {
  TempDir tmp;
  ScopedUmask um(0);
  fs::path target = tmp / "identity.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0644);
  write_file(tmp / "identity.tmp", "half written");
  ::chmod((tmp / "identity.tmp").c_str(), 0444);
  ASSERT_TRUE(write_secret(target, "new"));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_FALSE(fs::exists(tmp / "identity.tmp"));
}

TEST(WriteSecret, FailedRenameNamesTargetAndLeavesItIntact) {
  TempDir tmp;
  // A non-empty directory cannot be replaced by a rename.
  fs::path target = tmp / "identity.json";
  write_file(target / "inside", "keep");
  auto r = write_secret(target, "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to move " + target.string() + " into place");
  EXPECT_NE(r.error().find<OsError>(), nullptr);
  EXPECT_EQ(read_file(target / "inside"), "keep");
  // The temporary file stays until the next write of the same target.
  EXPECT_EQ(read_file(tmp / "identity.tmp"), "new");
}

TEST(WriteSecret, FailedWriteNamesTheTemporaryFile) {
  TempDir tmp;
  fs::create_directories(tmp / "identity.tmp/blocker");
  auto r = write_secret(tmp / "identity.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to write " + (tmp / "identity.tmp").string());
  EXPECT_FALSE(fs::exists(tmp / "identity.json"));
}

TEST(WriteSecret, PermissionProblemsStopBeforeAnyByteIsWritten) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  fs::path open_dir = tmp / "open";
  fs::path closed_dir = tmp / "closed";
  fs::create_directory(open_dir);
  fs::create_directory(closed_dir);
  ::chmod(open_dir.c_str(), 0777);
  ::chmod(closed_dir.c_str(), 0700);

  std::string out = korvan::testing::run_as_user("nobody", [&] {
    std::string s;
    auto a = write_secret(open_dir / "identity.json", "x");
    s += a ? "ok" : fmt::format("{:#}", a.error());
    s += "\n";
    auto b = write_secret(closed_dir / "identity.json", "x");
    s += b ? "ok" : fmt::format("{:#}", b.error());
    return s;
  });
  // Another account's open directory cannot be narrowed: nothing is written into it.
  EXPECT_THAT(out, HasSubstr("failed to restrict " + open_dir.string() + ": Operation not permitted (os error 1)"));
  EXPECT_FALSE(fs::exists(open_dir / "identity.tmp"));
  EXPECT_THAT(out, HasSubstr("failed to write " + (closed_dir / "identity.tmp").string() +
                             ": Permission denied (os error 13)"));
}

TEST(WriteSecret, RootWritingIntoAnotherAccountsDirectoryHandsTheFileToThatAccount) {
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  auto nobody = korvan::testing::account("nobody");
  fs::path data = tmp / "data";
  fs::create_directory(data);
  ASSERT_EQ(::chown(data.c_str(), nobody.uid, nobody.gid), 0);

  ASSERT_TRUE(write_secret(data / "identity.json", "the secret"));
  EXPECT_EQ(owner_of(data / "identity.json"), nobody.uid);
  EXPECT_EQ(group_of(data / "identity.json"), nobody.gid);
  EXPECT_EQ(mode_of(data / "identity.json"), 0600);
  std::string seen = korvan::testing::run_as_user("nobody", [&] { return read_file(data / "identity.json"); });
  EXPECT_EQ(seen, "the secret");

  // A root-owned directory keeps root-owned files.
  fs::path own = tmp / "own";
  ASSERT_TRUE(write_secret(own / "identity.json", "x"));
  EXPECT_EQ(owner_of(own / "identity.json"), 0u);
}

TEST(TightenExisting, NarrowsOpenFilesAndLogsTheOldBits) {
  struct Case {
    int before;
    int after;
    std::string log;
  };
  const std::vector<Case> cases = {
      {0644, 0600, "644"}, {0755, 0600, "755"}, {0604, 0600, "604"}, {0600, 0600, ""}, {0400, 0400, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path f = tmp / "identity.json";
    write_file(f, "{}");
    ::chmod(f.c_str(), static_cast<mode_t>(c.before));
    log::Capture cap;
    tighten_existing(f);
    EXPECT_EQ(mode_of(f), c.after);
    if (c.log.empty()) {
      EXPECT_TRUE(cap.lines().empty());
    } else {
      EXPECT_TRUE(cap.contains("INFO", "Tightened permissions on " + f.string() + " from " + c.log +
                                           " to 600; it holds a credential"))
          << c.log;
    }
  }
}

// A link (to the test's own stand-in for a system file) or a FIFO at the name is left alone:
// nothing is followed, changed or waited on.
TEST(TightenExisting, LinksAndFifosAreNeverFollowed) {
  TempDir tmp;
  const fs::path decoy = tmp / "passwd";
  write_file(decoy, "root:x:0:0");
  ::chmod(decoy.c_str(), 0644);
  fs::create_symlink(decoy, tmp / "identity.json");
  ASSERT_EQ(::mkfifo((tmp / "machine_key.pem").c_str(), 0644), 0);
  log::Capture cap;
  tighten_existing(tmp / "identity.json");
  tighten_existing(tmp / "machine_key.pem");
  EXPECT_EQ(mode_of(decoy), 0644);
  EXPECT_EQ(mode_of(tmp / "machine_key.pem"), 0644);
  EXPECT_TRUE(cap.lines().empty());
  // Reading a credential refuses both the same way.
  EXPECT_FALSE(read_tightened(tmp / "identity.json", 1024));
  EXPECT_FALSE(read_tightened(tmp / "machine_key.pem", 1024));
  EXPECT_EQ(mode_of(decoy), 0644);
}

// Whatever sits at the temporary name (a FIFO, a link to a file elsewhere) is removed, never
// opened: the write neither blocks nor writes through it.
TEST(WriteSecret, FifoOrLinkAtTheTemporaryNameIsNoObstacle) {
  TempDir tmp;
  fs::path data = tmp / "data";
  fs::create_directory(data);
  const fs::path decoy = tmp / "decoy";
  write_file(decoy, "untouched");
  ASSERT_EQ(::mkfifo((data / "identity.tmp").c_str(), 0666), 0);
  ASSERT_TRUE(write_secret(data / "identity.json", "one"));
  EXPECT_EQ(read_file(data / "identity.json"), "one");
  fs::create_symlink(decoy, data / "identity.tmp");
  ASSERT_TRUE(write_secret(data / "identity.json", "two"));
  EXPECT_EQ(read_file(data / "identity.json"), "two");
  EXPECT_EQ(read_file(decoy), "untouched");
  EXPECT_EQ(mode_of(data / "identity.json"), 0600);
}

TEST(TightenExisting, MissingFileIsSilentAndFailureIsAWarning) {
  TempDir tmp;
  {
    log::Capture cap;
    tighten_existing(tmp / "missing.json");
    EXPECT_TRUE(cap.lines().empty());
  }
  ::chmod(tmp.path().c_str(), 0755);
  fs::path f = tmp / "identity.json";
  write_file(f, "{}");
  ::chmod(f.c_str(), 0644);
  std::string out = korvan::testing::run_as_user("nobody", [&] {
    log::Capture cap;
    tighten_existing(f);
    std::string s;
    for (const auto& l : cap.lines()) s += l.level + " " + l.message + "\n";
    return s;
  });
  EXPECT_EQ(out, "WARN Could not tighten permissions on " + f.string() +
                     " (currently 644): Operation not permitted (os error 1)\n");
  EXPECT_EQ(mode_of(f), 0644);
}

TEST(RestrictNewDir, ClosesOpenDirectoryAndWarnsForMissingOne) {
  TempDir tmp;
  fs::path d = tmp / "d";
  fs::create_directory(d);
  ::chmod(d.c_str(), 0750);
  log::Capture cap;
  restrict_new_dir(d);
  EXPECT_EQ(mode_of(d), 0700);
  restrict_new_dir(d);
  EXPECT_TRUE(cap.lines().empty());

  restrict_new_dir(tmp / "missing");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].level, "WARN");
  EXPECT_THAT(cap.lines()[0].message,
              StartsWith("Could not restrict " + (tmp / "missing").string() + ": failed to read permissions of "));
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

}  // namespace
}  // namespace korvan::config::secret_file
