// One run of a scheduled task: real `sh` children through the real runner, with time-outs on a
// clock moved by hand.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "process/runner.h"
#include "tasks/scheduler.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"
#include "support/process/proc.h"

namespace korvan::tasks::scheduler {
namespace {

using namespace std::chrono_literals;

class TaskRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvan-task-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static ScheduledTask task(std::string command) {
    ScheduledTask t;
    t.task_id = "t1";
    t.name = "Task one";
    t.command = std::move(command);
    t.schedule = "interval:1h";
    t.enabled = true;
    t.timeout_seconds = 60;
    return t;
  }

  TaskExecutionResult run(ScheduledTask t, std::string execution_id = "e1") {
    return rt.block_on(executor.execute_task(std::move(t), std::move(execution_id)));
  }

  // Starts a run without waiting for it.
  async::JoinHandle<TaskExecutionResult> start(ScheduledTask t) {
    return async::spawn(rt.executor(), [this, t = std::move(t)]() -> async::Task<TaskExecutionResult> {
      co_return co_await executor.execute_task(t, "e-timeout");
    });
  }
  TaskExecutionResult finish(async::JoinHandle<TaskExecutionResult>& h) {
    auto r = rt.block_on(h.join());
    if (!r) {
      ADD_FAILURE() << r.error().full();
      return {};
    }
    return *r;
  }

  std::filesystem::path dir;
  ManualClock clock;
  async::Runtime rt;
  TaskExecutor executor{"agent-1", std::make_shared<process::SystemRunner>(clock), clock};
};

struct RunCase {
  std::string label;
  std::string command;
  std::map<std::string, std::string> environment;
  int32_t exit_code;
  std::string out;
  std::string err;
};

TEST_F(TaskRunTest, ExitStatusAndBothOutputsMakeTheResult) {
  ::setenv("KORVAN_TASK_TEST_KEEP", "from-service", 1);
  const RunCase cases[] = {
      {"success", "printf ok", {}, 0, "ok", ""},
      {"exit 3 keeps both outputs", "echo out; echo err >&2; exit 3", {}, 3, "out\n", "err\n"},
      {"a signal gives -1 and keeps what was written", "echo partial; echo e >&2; kill -9 $$", {}, -1, "partial\n", "e\n"},
      {"environment added and replaced, the service's kept",
       "printf '%s %s %s' \"$KORVAN_TASK_TEST_NEW\" \"$KORVAN_TASK_TEST_KEEP\" \"$HOME\"",
       {{"KORVAN_TASK_TEST_NEW", "added"}, {"HOME", "/replaced"}},
       0,
       "added from-service /replaced",
       ""},
      {"invalid UTF-8 becomes U+FFFD", "printf 'a\\377b'", {}, 0, "a\xEF\xBF\xBD" "b", ""},
      {"standard input is empty", "cat; echo done", {}, 0, "done\n", ""},
      {"the pairing token never reaches a task", "printf '%s' \"${QUILLMAR_PAIRING_TOKEN-unset}\"", {}, 0, "unset", ""},
  };
  ::setenv("QUILLMAR_PAIRING_TOKEN", "secret", 1);
  for (const auto& c : cases) {
    ScheduledTask t = task(c.command);
    if (!c.environment.empty()) t.environment = c.environment;
    TaskExecutionResult r = run(t);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.label;
    EXPECT_EQ(r.stdout_text, c.out) << c.label;
    EXPECT_EQ(r.stderr_text, c.err) << c.label;
    EXPECT_EQ(r.success, c.exit_code == 0) << c.label;
    EXPECT_EQ(r.error_message, "") << c.label;
    EXPECT_EQ(r.task_id, "t1");
    EXPECT_EQ(r.execution_id, "e1");
    EXPECT_EQ(r.agent_id, "agent-1");
    EXPECT_EQ(r.started_at, 1'800'000'000);
    EXPECT_EQ(r.completed_at, 1'800'000'000);
  }
  ::unsetenv("QUILLMAR_PAIRING_TOKEN");
  ::unsetenv("KORVAN_TASK_TEST_KEEP");
}

TEST_F(TaskRunTest, RunsInItsWorkingDirectory) {
  ScheduledTask t = task("pwd");
  t.working_directory = dir.string();
  EXPECT_EQ(run(t).stdout_text, dir.string() + "\n");
  t.working_directory = "";  // the service's own
  EXPECT_EQ(run(t).stdout_text, std::filesystem::current_path().string() + "\n");
}

TEST_F(TaskRunTest, WhatCannotStartFailsWithEmptyOutputs) {
  struct Case {
    std::string label;
    ScheduledTask task;
    std::string error_part;
  };
  ScheduledTask missing_dir = task("echo never");
  missing_dir.working_directory = (dir / "missing").string();
  ScheduledTask file_as_dir = task("echo never");
  std::ofstream(dir / "file") << "x";
  file_as_dir.working_directory = (dir / "file").string();
  ScheduledTask equals_name = task("echo never");
  equals_name.environment = std::map<std::string, std::string>{{"A=B", "x"}};
  ScheduledTask nul_name = task("echo never");
  nul_name.environment = std::map<std::string, std::string>{{std::string("A\0B", 3), "x"}};
  ScheduledTask empty_name = task("echo never");
  empty_name.environment = std::map<std::string, std::string>{{"", "x"}};
  ScheduledTask nul_value = task("echo never");
  nul_value.environment = std::map<std::string, std::string>{{"A", std::string("x\0y", 3)}};
  ScheduledTask nul_command = task(std::string("echo a\0; touch ", 15) + (dir / "ran").string());
  const Case cases[] = {
      {"missing working directory", missing_dir, "No such file or directory"},
      {"a file as working directory", file_as_dir, "Not a directory"},
      {"\"=\" in an environment name", equals_name, "\"=\""},
      {"NUL in an environment name", nul_name, "NUL"},
      {"empty environment name", empty_name, "empty"},
      {"NUL in an environment value", nul_value, "NUL"},
      {"NUL in the command", nul_command, "NUL"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    TaskExecutionResult r = run(c.task, "e-bad");
    EXPECT_EQ(r.exit_code, -1) << c.label;
    EXPECT_FALSE(r.success) << c.label;
    EXPECT_EQ(r.stdout_text, "") << c.label;
    EXPECT_EQ(r.stderr_text, "") << c.label;
    EXPECT_NE(r.error_message.find(c.error_part), std::string::npos) << c.label << ": " << r.error_message;
    EXPECT_TRUE(capture.contains("ERROR", "Task 'Task one' failed: " + r.error_message + " (execution_id=e-bad)"))
        << c.label;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST_F(TaskRunTest, OutputIsKeptUpTo64KiBAndTheRestDrained) {
  struct Case {
    std::string command;
    size_t kept;
    bool truncated;
  };
  const Case cases[] = {
      {"head -c 65535 /dev/zero | tr '\\0' a", 65'535, false},
      {"head -c 65536 /dev/zero | tr '\\0' a", 65'536, false},
      {"head -c 65537 /dev/zero | tr '\\0' a", 65'536, true},
      {"head -c 100000 /dev/zero | tr '\\0' a", 65'536, true},
      // Far more than a pipe holds: the command never blocks on a full pipe.
      {"head -c 20000000 /dev/zero | tr '\\0' a; echo end >&2", 65'536, true},
  };
  for (const auto& c : cases) {
    TaskExecutionResult r = run(task(c.command));
    std::string expected(c.kept, 'a');
    if (c.truncated) expected += "\n... [output truncated]";
    EXPECT_EQ(r.stdout_text, expected) << c.command;
    EXPECT_EQ(r.exit_code, 0) << c.command;
  }
  // Standard error alike, and each output has a cap of its own.
  TaskExecutionResult r = run(task("head -c 100000 /dev/zero | tr '\\0' b >&2; printf x"));
  EXPECT_EQ(r.stderr_text, std::string(65'536, 'b') + "\n... [output truncated]");
  EXPECT_EQ(r.stdout_text, "x");
}

TEST_F(TaskRunTest, TimeOutKillsTheWholeGroupWithItsBackgroundChildren) {
  const auto pid_file = dir / "grandchild";
  ScheduledTask t = task("sleep 1000 & echo $! > " + pid_file.string() + "; echo started; sleep 1000");
  t.timeout_seconds = 5;
  log::Capture capture;
  auto h = start(t);
  const pid_t grandchild = testing::read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(4s);
  EXPECT_FALSE(h.is_finished());
  clock.advance(1s);
  TaskExecutionResult r = finish(h);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.stdout_text, "");  // what was read is dropped
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.error_message, "Task timed out after 5s");
  EXPECT_TRUE(capture.contains("ERROR", "Task 'Task one' failed: Task timed out after 5s (execution_id=e-timeout)"));
  // The background child went with the shell.
  for (int i = 0; i < 500 && testing::alive(grandchild); ++i) ::usleep(10'000);
  EXPECT_FALSE(testing::alive(grandchild));
}

TEST_F(TaskRunTest, ATimeOutOfZeroOrLessMeans300Seconds) {
  for (int64_t timeout : {int64_t{0}, int64_t{-7}}) {
    ScheduledTask t = task("sleep 1000");
    t.timeout_seconds = timeout;
    auto h = start(t);
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    clock.advance(299s);
    EXPECT_FALSE(h.is_finished());
    clock.advance(1s);
    EXPECT_EQ(finish(h).error_message, "Task timed out after 300s") << timeout;
  }
}

TEST_F(TaskRunTest, AHugeTimeOutNeverPasses) {
  ScheduledTask t = task("printf done");
  t.timeout_seconds = std::numeric_limits<int64_t>::max();
  TaskExecutionResult r = run(t);
  EXPECT_EQ(r.stdout_text, "done");
  EXPECT_EQ(r.error_message, "");
}

TEST(CapturedText, ReplacesBadBytesAndMarksWhatWasDropped) {
  EXPECT_EQ(captured_text("", false), "");
  EXPECT_EQ(captured_text("abc", true), "abc\n... [output truncated]");
  EXPECT_EQ(captured_text("\xff", false), "\xEF\xBF\xBD");
  // A character cut in two at the cap turns into U+FFFD, before the marker.
  EXPECT_EQ(captured_text("a\xE2\x82", true), "a\xEF\xBF\xBD\n... [output truncated]");
}

}  // namespace
}  // namespace korvan::tasks::scheduler
