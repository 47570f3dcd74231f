#include "base/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fs/temp_dir.h"

namespace korvan::files {
namespace {

namespace fs = std::filesystem;
using korvan::testing::lstat_of;
using korvan::testing::read_file;
using korvan::testing::TempDir;
using korvan::testing::write_file;
using ::testing::HasSubstr;

// What a read gave: the bytes, or the whole error chain.
std::string outcome(const Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error().full(); }

// Runs `body` in a forked child (for process-wide limits a test must not leave behind) and
// returns the text it wrote back.
std::string in_child(const std::function<std::string()>& body) {
  int p[2];
  if (::pipe(p) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::string out = body();
    (void)write_all(p[1], out);
    ::_exit(0);
  }
  ::close(p[1]);
  Fd from(p[0]);
  auto out = read_all(from.get(), 1 << 20);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out ? *out : "unreadable";
}

class FileRead : public ::testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(FileRead, TakesOnlyRegularFilesWithinTheCap) {
  write_file(tmp_ / "small", "hello");
  write_file(tmp_ / "empty", "");
  write_file(tmp_ / "exact", std::string(64, 'x'));
  write_file(tmp_ / "over", std::string(65, 'x'));
  fs::create_directory(tmp_ / "dir");
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(tmp_ / "small", tmp_ / "link");
  fs::create_symlink(tmp_ / "nowhere", tmp_ / "dangling");

  struct Case {
    fs::path path;
    Links links;
    std::string want;
  };
  const Case cases[] = {
      {tmp_ / "small", Links::refuse, "ok: hello"},
      {tmp_ / "empty", Links::refuse, "ok: "},
      {tmp_ / "exact", Links::refuse, "ok: " + std::string(64, 'x')},
      {tmp_ / "over", Links::refuse, "error: it is larger than 64 bytes"},
      {tmp_ / "missing", Links::refuse, "error: No such file or directory (os error 2)"},
      {tmp_ / "dir", Links::refuse, "error: Is a directory (os error 21)"},
      // A FIFO with no writer would block an ordinary open for ever.
      {tmp_ / "fifo", Links::refuse, "error: it is not a regular file"},
      {tmp_ / "fifo", Links::follow, "error: it is not a regular file"},
      {"/dev/zero", Links::follow, "error: it is not a regular file"},
      {tmp_ / "link", Links::refuse, "error: Too many levels of symbolic links (os error 40)"},
      {tmp_ / "link", Links::follow, "ok: hello"},
      {tmp_ / "dangling", Links::follow, "error: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read(c.path, 64, c.links)), c.want) << c.path;
  }
}

TEST_F(FileRead, RefusalsAreFoundByType) {
  write_file(tmp_ / "over", std::string(10, 'x'));
  ASSERT_EQ(::mkfifo((tmp_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(tmp_ / "dir");

  auto large = read(tmp_ / "over", 9);
  ASSERT_FALSE(large);
  ASSERT_NE(large.error().find<TooLarge>(), nullptr);
  EXPECT_EQ(large.error().find<TooLarge>()->limit, 9u);

  auto fifo = read(tmp_ / "fifo", 9);
  ASSERT_FALSE(fifo);
  ASSERT_NE(fifo.error().find<NotRegular>(), nullptr);
  EXPECT_EQ(fifo.error().find<NotRegular>()->type, S_IFIFO);
  EXPECT_TRUE(is_not_regular(fifo.error()));
  EXPECT_FALSE(is_not_found(fifo.error()));

  auto dir = read(tmp_ / "dir", 9);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(is_not_regular(dir.error()));

  auto missing = read(tmp_ / "missing", 9);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_FALSE(is_not_regular(missing.error()));
}

TEST_F(FileRead, MoreBytesThanTheSizeShownAreStillCapped) {
  // /proc files report size 0 and then produce their contents, as a file growing while it is
  // read would: the cap holds on what arrives, not on what fstat said.
  auto status = read("/proc/self/status", 16);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().has<TooLarge>());
  EXPECT_TRUE(read("/proc/self/status", kMaxSettingsFile));

  // A pipe that holds more than the cap: read_all stops one byte past it, never drains it all.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd in(p[0]), out(p[1]);
  ASSERT_TRUE(write_all(out.get(), std::string(1000, 'y')));
  auto piped = read_all(in.get(), 100);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(), "it is larger than 100 bytes");
  char rest[2000];
  EXPECT_EQ(::read(in.get(), rest, sizeof rest), 1000 - 101);
}

TEST_F(FileRead, OpenRegularReportsWhatItOpenedAndTakesADirectoryDescriptor) {
  write_file(tmp_ / "f", "abc");
  ::chmod((tmp_ / "f").c_str(), 0640);
  Fd dir(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto opened = open_regular("f", Links::refuse, dir.get());
  ASSERT_TRUE(opened) << opened.error().full();
  EXPECT_EQ(opened->st.st_mode & 07777, 0640u);
  EXPECT_EQ(opened->st.st_size, 3);
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(outcome(read_all(opened->fd.get(), 10)), "ok: abc");
}

TEST(FileWriteAll, DeliversEveryByteThroughInterruptedWrites) {
  // Signals without SA_RESTART cut a blocked write short (or fail it with EINTR) while a slow
  // reader drains a small socket buffer.
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Fd reader(sv[0]), writer(sv[1]);
  int small = 4096;
  ::setsockopt(writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  std::string sent(4 << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::atomic<bool> done{false};
  Status result;
  std::thread writing([&] {
    result = write_all(writer.get(), sent);
    writer.reset();
    done = true;
  });
  pthread_t target = writing.native_handle();
  std::thread interrupting([&] {
    while (!done) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::yield();
    }
  });
  std::string got;
  char buf[1000];
  for (;;) {
    ssize_t n = ::read(reader.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  writing.join();
  interrupting.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(result) << result.error().full();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

TEST(FileWriteAll, ShortWriteThenFailureIsReported) {
  EXPECT_EQ(in_child([] {
              // The file size limit makes the first write short and the next one fail.
              TempDir tmp;
              struct rlimit lim {10, 10};
              ::signal(SIGXFSZ, SIG_IGN);
              ::setrlimit(RLIMIT_FSIZE, &lim);
              Fd fd(::open((tmp / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
              auto r = write_all(fd.get(), std::string(25, 'z'));
              return (r ? std::string("ok") : r.error().full()) + " / " + read_file(tmp / "f");
            }),
            "File too large (os error 27) / zzzzzzzzzz");

  Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.ok());
  auto r = write_all(full.get(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().full(), "No space left on device (os error 28)");
}

class FileReplace : public ::testing::Test {
 protected:
  void SetUp() override { write_file(target_, "old"); }

  ReplaceOptions options(mode_t mode = 0640) { return ReplaceOptions{.temp = temp_, .mode = mode}; }

  TempDir tmp_;
  fs::path target_ = tmp_ / "settings.json";
  fs::path temp_ = tmp_ / "settings.tmp";
};

TEST_F(FileReplace, ReplacesWithTheExactModeAndLeavesNoTemporaryFile) {
  for (mode_t mode : {0600, 0640, 0644, 0750}) {
    mode_t old_mask = ::umask(077);
    auto r = replace(target_, "new", options(mode));
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(read_file(target_), "new");
    EXPECT_EQ(lstat_of(target_).st_mode & 07777, mode) << std::oct << mode;
    EXPECT_TRUE(S_ISREG(lstat_of(target_).st_mode));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_)));
  }
}

TEST_F(FileReplace, WithoutExactModeTheUmaskApplies) {
  mode_t old_mask = ::umask(022);
  auto o = options(0666);
  o.exact_mode = false;
  auto r = replace(target_, "new", o);
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().full();
  EXPECT_EQ(lstat_of(target_).st_mode & 07777, 0644u);
}

TEST_F(FileReplace, WhateverSitsAtTheTemporaryNameIsRemovedNeverFollowed) {
  const fs::path outside = tmp_ / "outside";
  struct Case {
    std::string what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"stale file", [&] {
         write_file(temp_, "half written");
         ::chmod(temp_.c_str(), 0444);
       }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(temp_.c_str(), 0666), 0); }},
      {"link to a file", [&] { fs::create_symlink(outside, temp_); }},
      {"dangling link", [&] { fs::create_symlink(tmp_ / "nowhere", temp_); }},
  };
  for (const auto& c : cases) {
    write_file(outside, "keep");
    c.plant();
    auto r = replace(target_, "new " + c.what, options());
    ASSERT_TRUE(r) << c.what << ": " << r.error().full();
    EXPECT_EQ(read_file(target_), "new " + c.what);
    EXPECT_TRUE(S_ISREG(lstat_of(target_).st_mode)) << c.what;
    EXPECT_EQ(read_file(outside), "keep") << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp_))) << c.what;
    EXPECT_FALSE(fs::exists(tmp_ / "nowhere")) << c.what;
  }
}

TEST_F(FileReplace, FailuresLeaveTheOldContentAndNameTheStep) {
  struct Case {
    std::string what;
    std::function<void(ReplaceOptions&)> arrange;
    std::string want;
    bool temp_left;
  };
  const Case cases[] = {
      {"directory at the temporary name",
       [&](ReplaceOptions&) { fs::create_directories(temp_ / "inside"); },
       "creating " + temp_.string() + ": File exists (os error 17)", true},
      {"hook refuses",
       [&](ReplaceOptions& o) { o.before_rename = [](int) -> Status { return fail("not given away"); }; },
       "not given away", true},
      {"hook refuses, temporary file removed",
       [&](ReplaceOptions& o) {
         o.before_rename = [](int) -> Status { return fail("not given away"); };
         o.remove_temp_on_failure = true;
       },
       "not given away", false},
      {"caller's phrases",
       [&](ReplaceOptions& o) {
         fs::create_directories(temp_ / "inside");
         o.phrases.create = "could not write it";
       },
       "could not write it: File exists (os error 17)", true},
  };
  for (const auto& c : cases) {
    write_file(target_, "old");
    fs::remove_all(temp_);
    ReplaceOptions o = options();
    c.arrange(o);
    auto r = replace(target_, "new", o);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().full(), c.want) << c.what;
    EXPECT_EQ(read_file(target_), "old") << c.what;
    EXPECT_EQ(fs::exists(temp_), c.temp_left) << c.what;
  }
}

TEST_F(FileReplace, FailedRenameKeepsTheTargetAndTheWrittenTemporaryFile) {
  // A non-empty directory cannot be renamed over.
  fs::remove(target_);
  write_file(target_ / "inside", "keep");
  auto r = replace(target_, "new", options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "moving " + target_.string() + " into place");
  EXPECT_NE(r.error().find<OsError>(), nullptr);
  EXPECT_EQ(read_file(target_ / "inside"), "keep");
  EXPECT_EQ(read_file(temp_), "new");
}

TEST_F(FileReplace, FailedWriteLeavesTheOldContent) {
  EXPECT_EQ(in_child([&] {
              struct rlimit lim {4, 4};
              ::signal(SIGXFSZ, SIG_IGN);
              ::setrlimit(RLIMIT_FSIZE, &lim);
              auto r = replace(target_, "longer than the limit", options());
              return r ? std::string("ok") : r.error().full();
            }),
            "writing " + temp_.string() + ": File too large (os error 27)");
  EXPECT_EQ(read_file(target_), "old");
}

TEST_F(FileReplace, WritesThroughTheCallersDirectoryAndRunsTheHookOnTheWrittenFile) {
  Fd dir(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ReplaceOptions o = options(0600);
  o.dir_fd = dir.get();
  std::string seen;
  o.before_rename = [&](int fd) -> Status {
    struct stat st {};
    ::fstat(fd, &st);
    seen = fmt::format("{} bytes, mode {:o}, target still {}", st.st_size, st.st_mode & 07777, read_file(target_));
    return {};
  };
  ASSERT_TRUE(replace(target_, "twelve bytes", o));
  EXPECT_EQ(seen, "12 bytes, mode 600, target still old");
  EXPECT_EQ(read_file(target_), "twelve bytes");
  EXPECT_TRUE(dir.ok());  // the caller's descriptor stays the caller's
  EXPECT_EQ(::fcntl(dir.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST_F(FileReplace, MissingDirectoryIsACreateFailure) {
  const fs::path target = tmp_ / "no-such-dir" / "x.json";
  auto r = replace(target, "x", ReplaceOptions{.temp = tmp_ / "no-such-dir" / "x.tmp"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().full(), HasSubstr("creating " + (tmp_ / "no-such-dir" / "x.tmp").string() + ": No such file"));
}

}  // namespace
}  // namespace korvan::files
