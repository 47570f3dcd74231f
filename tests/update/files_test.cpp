#include "update/files.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "support/fs/temp_dir.h"
#include "support/privilege/as_user.h"

namespace korvan {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
namespace uf = update::files;

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found;
}

TEST(UpdateFilesRead, ReadsOneByteMoreThanTheLimitAtMost) {
  TempDir dir;
  testing::write_file(dir / "f", std::string(30, 'x'));
  struct Case {
    size_t limit;
    size_t got;
  } cases[] = {{0, 1}, {20, 21}, {29, 30}, {30, 30}, {1000, 30}, {SIZE_MAX, 30}};
  for (const auto& c : cases) {
    auto bytes = uf::read_up_to(dir / "f", c.limit);
    ASSERT_TRUE(bytes) << c.limit;
    EXPECT_EQ(bytes->size(), c.got) << c.limit;
  }
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(uf::read_up_to(dir / "empty", 0).value(), "");
}

TEST(UpdateFilesRead, CapAcceptsExactSizeAndRefusesOneMore) {
  TempDir dir;
  testing::write_file(dir / "fits", std::string(4096, 'a'));
  testing::write_file(dir / "over", std::string(4097, 'a'));
  EXPECT_EQ(uf::read_capped(dir / "fits", 4096).value().size(), 4096u);
  auto over = uf::read_capped(dir / "over", 4096);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().full(), (dir / "over").string() + " is larger than 4096 bytes");
  ASSERT_NE(over.error().find<uf::TooLarge>(), nullptr);

  auto missing = uf::read_capped(dir / "missing", 4096);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(files::is_not_found(missing.error()));
  EXPECT_THAT(missing.error().full(), ::testing::Not(HasSubstr("larger than")));
}

TEST(UpdateFilesRead, RefusesFifosAndDirectoriesWithoutBlockingAndFollowsLinks) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "sub");
  auto fifo = uf::read_capped(dir / "fifo", 100);  // a writer never comes: must not wait for one
  EXPECT_FALSE(fifo);
  EXPECT_FALSE(uf::read_capped(dir / "sub", 100));

  testing::write_file(dir / "target", "record");
  std::filesystem::create_symlink(dir / "target", dir / "link");
  EXPECT_EQ(uf::read_capped(dir / "link", 100).value(), "record");
}

TEST(UpdateFilesPartPath, AppendsToTheLastComponent) {
  EXPECT_EQ(uf::part_path("/a/b/update-memory.json"), std::filesystem::path("/a/b/update-memory.json.part"));
  EXPECT_EQ(uf::part_path("name"), std::filesystem::path("name.part"));
  EXPECT_EQ(uf::part_path("/a/b/"), std::filesystem::path("/a/b/.part"));
  EXPECT_EQ(uf::part_path("/"), std::filesystem::path("/.part"));
}

TEST(UpdateFilesWrite, CreatesParentsAndReplacesWithExactMode) {
  TempDir dir;
  auto target = dir / "x" / "y" / "record";
  ASSERT_TRUE(uf::write_replacing(target, "first", 0644));
  EXPECT_EQ(testing::read_file(target), "first");

  mode_t old = ::umask(077);
  auto st = uf::write_replacing(target, "second", 0644);
  ::umask(old);
  ASSERT_TRUE(st);
  EXPECT_EQ(testing::read_file(target), "second");
  EXPECT_EQ(testing::mode_of(target), 0644);
  EXPECT_FALSE(present(uf::part_path(target)));
}

TEST(UpdateFilesWrite, StaleTemporaryOfAnyKindIsReplaced) {
  TempDir dir;
  auto target = dir / "record";
  auto part = uf::part_path(target);
  testing::write_file(dir / "victim", "keep");
  struct Plant {
    const char* what;
    std::function<void()> make;
  } plants[] = {
      {"stale file", [&] { testing::write_file(part, "half writ"); }},
      {"link", [&] { std::filesystem::create_symlink(dir / "victim", part); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0); }},
  };
  for (const auto& p : plants) {
    p.make();
    ASSERT_TRUE(uf::write_replacing(target, p.what, 0600)) << p.what;
    EXPECT_EQ(testing::read_file(target), p.what);
    EXPECT_FALSE(present(part)) << p.what;
    EXPECT_EQ(testing::read_file(dir / "victim"), "keep") << p.what;
  }
}

TEST(UpdateFilesWrite, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  auto target = dir / "record";
  std::filesystem::create_directories(target / "inside");
  auto st = uf::write_replacing(target, "bytes", 0600);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().find<OsError>(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
  EXPECT_FALSE(present(uf::part_path(target)));
}

TEST(UpdateFilesWrite, UnwritableDirectoryGivesTheSystemError) {
  TempDir dir(0755);
  testing::write_file(dir / "record", "old");
  auto out = testing::run_as_user("nobody", [&] {
    auto st = uf::write_replacing(dir / "record", "new", 0600);
    return st ? std::string("ok") : st.error().full();
  });
  EXPECT_THAT(out, HasSubstr("Permission denied"));
  EXPECT_EQ(testing::read_file(dir / "record"), "old");
}

TEST(UpdateFilesWrite, KilledWriterNeverLeavesAHalfWrittenTarget) {
  TempDir dir;
  auto target = dir / "record";
  const std::string old_bytes(1 << 20, 'o');
  const std::string new_bytes(8 << 20, 'n');
  ASSERT_TRUE(uf::write_replacing(target, old_bytes, 0600));
  for (int round = 0; round < 5; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (;;) (void)uf::write_replacing(target, new_bytes, 0600);
    }
    ::usleep(2000 + round * 3000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string now = testing::read_file(target);
    EXPECT_TRUE(now == old_bytes || now == new_bytes) << "round " << round << ": " << now.size() << " bytes";
    // The next write clears whatever the killed one left at the temporary name.
    ASSERT_TRUE(uf::write_replacing(target, old_bytes, 0600));
    EXPECT_FALSE(present(uf::part_path(target)));
  }
}

}  // namespace
}  // namespace korvan
