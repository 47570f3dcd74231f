#include "update/child.h"

#include <fstream>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fs/temp_dir.h"

namespace korvan {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::TempDir;
using update::child::ChildError;
using update::release::Refusal;
using update::release::Version;
namespace child = update::child;

auto sh(const std::string& script, std::chrono::nanoseconds limit) {
  return child::run_restricted("/bin/sh", {"-c", script}, limit);
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits (briefly) for a killed process to disappear: it is not our child, so init reaps it.
bool gone_soon(pid_t pid) {
  for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
  return !alive(pid);
}

TEST(RestrictedRun, KeepsTheFirst64KiBOfAFloodAndExitsNormally) {
  auto run = sh("head -c 1000000 /dev/zero | tr '\\0' x; printf err >&2; exit 3", 20s);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_EQ(run->stdout_bytes, std::string(65536, 'x'));
  EXPECT_EQ(run->stderr_bytes, "err");
  EXPECT_EQ(run->status.code, 3);

  // Both streams flooded at once: neither blocks the child.
  auto both = sh("head -c 1000000 /dev/zero | tr '\\0' e >&2 & head -c 1000000 /dev/zero | tr '\\0' o; wait", 20s);
  ASSERT_TRUE(both) << both.error().to_string();
  EXPECT_EQ(both->stdout_bytes, std::string(65536, 'o'));
  EXPECT_EQ(both->stderr_bytes, std::string(65536, 'e'));
  EXPECT_TRUE(both->status.success());
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and the read: it is simply not counted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name)) continue;
    out.push_back(name);
  }
  return out;
}

TEST(RestrictedRun, OutputIsDrainedByNamedThreads) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    (void)sh("sleep 1", 20s);
    done = true;
  });
  size_t seen = 0;
  while (!done && seen < 2) {
    auto names = thread_names();
    seen = static_cast<size_t>(std::count(names.begin(), names.end(), "update-child"));
    std::this_thread::sleep_for(10ms);
  }
  runner.join();
  EXPECT_EQ(seen, 2u);
}

TEST(RestrictedRun, EnvironmentDirectoryAndInputAreItsOwn) {
  ASSERT_EQ(::setenv("KORVAN_CHILD_SECRET", "leak", 1), 0);
  auto run = sh("env; pwd; cat; echo end", 20s);
  ::unsetenv("KORVAN_CHILD_SECRET");
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_THAT(run->stdout_bytes, ::testing::Not(HasSubstr("KORVAN_CHILD_SECRET")));
  EXPECT_THAT(run->stdout_bytes, HasSubstr("PATH=/usr/bin:/bin\n"));
  EXPECT_THAT(run->stdout_bytes, ::testing::EndsWith("\n/\nend\n"));  // stdin at its end at once
}

TEST(RestrictedRun, SleeperPastTheLimitIsKilledWithItsGroup) {
  TempDir dir;
  auto pidfile = dir / "pid";
  auto run = sh(fmt::format("sleep 30 & echo $! > {}; wait", pidfile.string()), 300ms);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ChildError::TimedOut);
  EXPECT_EQ(run.error().to_string(), "it did not finish in time and was killed");
  pid_t grandchild = std::stoi(testing::read_file(pidfile));
  EXPECT_TRUE(gone_soon(grandchild));
}

TEST(RestrictedRun, ExitedChildWhoseGroupHoldsItsOutputTimesOutAndIsReaped) {
  TempDir dir;
  auto pidfile = dir / "pid";
  auto started = std::chrono::steady_clock::now();
  auto run = sh(fmt::format("sleep 30 & echo $! > {}; exit 0", pidfile.string()), 400ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ChildError::TimedOut);
  EXPECT_GE(took, 400ms);  // held until the deadline, not ended at the child's exit
  pid_t background = std::stoi(testing::read_file(pidfile));
  EXPECT_TRUE(gone_soon(background));
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);  // no child of ours is left unreaped
  EXPECT_EQ(errno, ECHILD);
}

TEST(RestrictedRun, ZeroLimitStartsThenKills) {
  auto run = sh("sleep 5", 0ns);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ChildError::TimedOut);
}

TEST(RestrictedRun, MissingProgramIsAnIoError) {
  auto run = child::run_restricted("/nonexistent/program", {}, 5s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ChildError::Io);
  EXPECT_EQ(run.error().os_code(), ENOENT);
  EXPECT_THAT(run.error().to_string(), ::testing::StartsWith("could not run it: "));
}

struct Candidate : ::testing::Test {
  TempDir dir;
  std::filesystem::path path = dir / "candidate";
  void script(const std::string& body) {
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
};

TEST_F(Candidate, Outcomes) {
  struct Case {
    std::string body;
    std::string want;  // "pass" or the refusal's text
  } cases[] = {
      {"echo 'korvan-agent 1.2.3'", "pass"},
      {"echo '  oops: bad\tthing ' >&2; exit 3", "candidate-failed: exited with exit status: 3: oops: bad?thing"},
      {"kill -9 $$", "candidate-failed: exited with signal: 9: "},
      {"echo 'korvan-agent 1.2.4'", "wrong-version-output"},
      {"printf '\\377\\376\\n'", "wrong-version-output"},
      {"sleep 5", "candidate-timeout"},
  };
  for (const auto& c : cases) {
    script(c.body);
    auto got = child::run_candidate_version(path, Version{1, 2, 3}, 1s);
    if (c.want == "pass") {
      EXPECT_TRUE(got) << c.body << ": " << got.error().to_string();
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_THAT(got.error().to_string(), ::testing::StartsWith(c.want)) << c.body;
    }
  }
  auto missing = child::run_candidate_version(dir / "none", Version{1, 2, 3}, 1s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "candidate-spawn");
  EXPECT_THAT(missing.error().detail(), HasSubstr((dir / "none").string() + ": "));
}

TEST_F(Candidate, StillBeingWrittenIsRetried) {
  script("echo 'korvan-agent 1.2.3'");
  int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::thread closer([writer] {
    std::this_thread::sleep_for(120ms);
    ::close(writer);
  });
  auto got = child::run_candidate_version(path, Version{1, 2, 3}, 5s);
  closer.join();
  EXPECT_TRUE(got) << got.error().to_string();
}

}  // namespace
}  // namespace korvan
