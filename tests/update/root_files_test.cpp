// The root step's file primitives against what an unprivileged writer can plant: links, pipes,
// hard links, directories where files belong, files swapped after they were opened, files longer
// than their caps, and paths that leave the trusted root.
#include "update/root_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/temp_dir.h"
#include "privilege/as_user.h"
#include "update/offer_fixture.h"

namespace korvan::update::root::unix {
namespace {

namespace fs = std::filesystem;
using korvan::testing::read_file;
using korvan::testing::run_as_user;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using release::Refusal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RootFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_fd_ = Fd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir_fd_.ok());
  }
  int dir() const { return dir_fd_.get(); }

  TempDir dir_{0755};
  Fd dir_fd_;
};

release::FileSpec spec_of(std::string_view bytes) {
  release::FileSpec entry;
  entry.name = "quillmar-agent";
  entry.sha256 = release::parse_sha256(update::testing::sha256_of(bytes)).value();
  entry.size = bytes.size();
  return entry;
}

TEST_F(RootFiles, OpeningRefusesWhatIsNotOneRegularFile) {
  write_file(dir_ / "target", "secret");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    std::optional<Refusal> refusal;  // none: absent
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, std::nullopt},
      {"symbolic link", [&](const fs::path& p) { fs::create_symlink(dir_ / "target", p); },
       Refusal(Refusal::StagingUnsafe, "entry is a symbolic link")},
      {"dangling link", [&](const fs::path& p) { fs::create_symlink(dir_ / "nowhere", p); },
       Refusal(Refusal::StagingUnsafe, "entry is a symbolic link")},
      {"named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
       Refusal(Refusal::StagingUnsafe, "entry is not a regular file")},
      {"directory", [](const fs::path& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
       Refusal(Refusal::StagingUnsafe, "entry is not a regular file")},
      {"hard link", [&](const fs::path& p) { ASSERT_EQ(::link((dir_ / "target").c_str(), p.c_str()), 0); },
       Refusal(Refusal::StagingUnsafe, "entry has 2 names; a staged file must have exactly one")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path entry = dir_ / "entry";
    c.plant(entry);
    auto staged = open_staged(dir(), "entry");
    if (c.refusal) {
      ASSERT_FALSE(staged);
      EXPECT_EQ(staged.error(), *c.refusal);
    } else {
      ASSERT_TRUE(staged);
      EXPECT_FALSE(*staged);
    }
    auto small = read_small(dir(), "entry");
    EXPECT_EQ(small.has_value(), !c.refusal);
    std::error_code ec;
    fs::remove(entry, ec);
  }
  EXPECT_EQ(read_file(dir_ / "target"), "secret");
}

TEST_F(RootFiles, ReadingIsCappedAtOneByteMore) {
  write_file(dir_ / "big", std::string(5000, 'x'));
  write_file(dir_ / "exact", std::string(4096, 'x'));
  for (auto [name, want] : {std::pair{"big", 4097u}, std::pair{"exact", 4096u}}) {
    auto opened = open_file(dir(), name);
    ASSERT_TRUE(opened && *opened);
    auto bytes = read_capped(std::move(**opened), 4096, name);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), want) << name;
  }
  write_file(dir_ / "statement", std::string(20000, 's'));
  auto small = read_small(dir(), "statement");
  ASSERT_TRUE(small && *small);
  EXPECT_EQ((*small)->size(), kSmallFileCap + 1);
}

TEST_F(RootFiles, ADescriptorKeepsTheFileThatWasChecked) {
  // Swapping another file in after the check changes nothing of what is read.
  write_file(dir_ / "agent", "checked bytes");
  auto staged = open_staged(dir(), "agent");
  ASSERT_TRUE(staged && *staged);
  write_file(dir_ / "other", "swapped in");
  fs::rename(dir_ / "other", dir_ / "agent");
  auto bytes = read_capped(std::move((*staged)->fd), kNoCap, "agent");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "checked bytes");
}

TEST_F(RootFiles, VerifiedReadsCheckSizeThenContent) {
  const std::string agent = "#!/bin/sh\necho korvan-agent 9.0.0\n";
  write_file(dir_ / "agent", agent);
  auto good = read_verified(dir(), "agent", spec_of(agent));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, agent);

  auto longer = read_verified(dir(), "agent", spec_of(agent.substr(1)));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), Refusal(Refusal::SizeMismatch, fmt::format("agent is {} bytes on disk, the statement says {}",
                                                                       agent.size(), agent.size() - 1)));
  std::string other = agent;
  other[0] = '%';
  auto changed = read_verified(dir(), "agent", spec_of(other));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), Refusal::ShaMismatch);

  auto missing = read_verified(dir(), "absent", spec_of(agent));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Refusal(Refusal::Io, "absent is not in the staging directory"));
}

TEST_F(RootFiles, WriteNewReplacesAPlantedLinkAndNeverWritesThroughIt) {
  // The directory belongs to the unprivileged writer, who plants the link.
  const auto nobody = korvan::testing::account("nobody");
  ASSERT_EQ(::chown(dir_.path().c_str(), nobody.uid, nobody.gid), 0);
  TempDir outside(0755);
  const fs::path target = outside / "root-only";
  write_file(target, "untouched");
  const fs::path link = dir_ / "promotion-result";
  EXPECT_EQ(run_as_user("nobody",
                        [&] {
                          std::error_code ec;
                          fs::create_symlink(target, link, ec);
                          return ec ? ec.message() : std::string("ok");
                        }),
            "ok");
  ASSERT_TRUE(write_new(dir(), "promotion-result", "new text\n", 0600, 0644));
  EXPECT_EQ(read_file(target), "untouched");
  const struct stat st = korvan::testing::lstat_of(link);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read_file(link), "new text\n");
}

TEST_F(RootFiles, WriteNewFailsWholeAndLeavesNoFile) {
  ASSERT_EQ(::mkdir((dir_ / "taken").c_str(), 0755), 0);
  auto onto_dir = write_new(dir(), "taken", "x", 0700, 0755);
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().kind(), Refusal::Io);
  EXPECT_THAT(onto_dir.error().detail(), StartsWith("writing taken: File exists"));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));

  auto nul = write_new(dir(), std::string_view("a\0b", 3), "x", 0700, 0755);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind(), Refusal::Io);
}

TEST_F(RootFiles, RenameWithinGivesTheSystemError) {
  write_file(dir_ / "a", "a");
  ASSERT_TRUE(rename_within(dir(), "a", "b"));
  EXPECT_EQ(read_file(dir_ / "b"), "a");
  auto missing = rename_within(dir(), "a", "c");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().find<OsError>(), nullptr);
  EXPECT_EQ(missing.error().find<OsError>()->code, ENOENT);
}

TEST_F(RootFiles, WalkRefusesPathsThatAreNotPlainDirectories) {
  const fs::path root = dir_.path();
  fs::create_directories(root / "a/b/c");
  write_file(root / "a/file", "x");
  fs::create_directory_symlink(root / "a/b", root / "a/link");
  struct Case {
    fs::path target;
    std::string detail;
  };
  const Case cases[] = {
      {root / "a/link/c", (root / "a/link").string() + " is a symbolic link"},
      {root / "a/link", (root / "a/link").string() + " is a symbolic link"},
      {root / "a/file/c", (root / "a/file").string() + " is not a directory"},
      {root / "a/file", (root / "a/file").string() + " is not a directory"},
      {root / "a/../a/b", (root / "a/../a/b").string() + " is not a plain path below " + root.string()},
      {root / "a/./b", (root / "a/./b").string() + " is not a plain path below " + root.string()},
      {root, root.string() + " is " + root.string() + " itself"},
      {"/elsewhere/a", "/elsewhere/a is not under " + root.string()},
      {root.parent_path(), root.parent_path().string() + " is not under " + root.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto walked = walk(root, c.target);
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error(), Refusal(Refusal::StagingUnsafe, c.detail));
  }
  auto nul = walk(root, root / std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_THAT(nul.error().detail(), HasSubstr(" could not be opened: "));
}

TEST_F(RootFiles, WalkGivesEveryDirectoryPassedOrMissing) {
  const fs::path root = dir_.path();
  fs::create_directories(root / "a/b");
  ::chmod((root / "a").c_str(), 0751);
  auto walked = walk(root.string() + "/", root / "a//b/");
  ASSERT_TRUE(walked);
  auto* opened = std::get_if<Opened>(&*walked);
  ASSERT_NE(opened, nullptr);
  ASSERT_EQ(opened->passed.size(), 2u);
  EXPECT_EQ(opened->passed[0].path, root / "a");
  EXPECT_EQ(opened->passed[0].st.st_mode & 07777, 0751u);
  EXPECT_EQ(opened->passed[1].path, root / "a/b");
  EXPECT_TRUE(opened->fd.ok());

  for (const fs::path& target : {root / "a/none", root / "a/none/deeper"}) {
    auto missing = walk(root, target);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(std::holds_alternative<Missing>(*missing));
  }
  auto no_root = walk(root / "gone", root / "gone/a");
  ASSERT_TRUE(no_root);
  EXPECT_TRUE(std::holds_alternative<Missing>(*no_root));
}

TEST_F(RootFiles, TheBinaryDirectoryMustBeTheOwnersAlone) {
  const fs::path root = dir_.path();
  fs::create_directories(root / "opt/bin");
  ::chmod((root / "opt").c_str(), 0755);
  ::chmod((root / "opt/bin").c_str(), 0755);
  RootLayout layout{root, root / "staging", root / "opt/bin", 0};
  ASSERT_TRUE(open_bin_dir(layout));

  ASSERT_EQ(::chown((root / "opt/bin").c_str(), 65534, 65534), 0);
  auto foreign = open_bin_dir(layout);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(),
            Refusal(Refusal::StagingUnsafe, (root / "opt/bin").string() + " belongs to uid 65534, not 0"));
  ASSERT_EQ(::chown((root / "opt/bin").c_str(), 0, 0), 0);

  ::chmod((root / "opt").c_str(), 01777);
  auto open_to_all = open_bin_dir(layout);
  ASSERT_FALSE(open_to_all);
  EXPECT_EQ(open_to_all.error(), Refusal(Refusal::StagingUnsafe, (root / "opt").string() +
                                                                     " can be written by its group or by others (mode 1777)"));
  ::chmod((root / "opt").c_str(), 0755);

  layout.bin_dir = root / "opt/none";
  auto missing = open_bin_dir(layout);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), Refusal(Refusal::Io, (root / "opt/none").string() + " does not exist"));
}

TEST(RootPrivateFiles, MakeDirWriteWholeAndThePrivateDirectory) {
  fs::path kept;
  {
    auto dir = PrivateDir::create();
    ASSERT_TRUE(dir);
    kept = dir->path();
    EXPECT_THAT(kept.filename().string(), StartsWith("korvan-rehearsal-"));
    EXPECT_EQ(korvan::testing::mode_of(kept), 0700);

    ASSERT_TRUE(make_dir(kept / "bin"));
    EXPECT_EQ(korvan::testing::mode_of(kept / "bin"), 0750);
    auto again = make_dir(kept / "bin");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().find<OsError>()->code, EEXIST);
    EXPECT_FALSE(make_dir(kept / "x/y"));

    ASSERT_TRUE(write_whole(kept / "bin/agent", "bytes", 0755));
    EXPECT_EQ(read_file(kept / "bin/agent"), "bytes");
    EXPECT_EQ(korvan::testing::mode_of(kept / "bin/agent"), 0755);
    EXPECT_FALSE(fs::exists(kept / "bin/agent.part"));

    PrivateDir moved = std::move(*dir);
    EXPECT_EQ(moved.path(), kept);
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace korvan::update::root::unix
