// The executor's side of the task commands: routing to the scheduler, the answers' shapes, the
// host-policy gate on run-now, and what is logged.
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "command/executor.h"
#include "quillmar.pb.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"
#include "support/tasks/fake_runner.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"

namespace korvan::command::executor {
namespace {

using quillmar::CommandRequest;
using quillmar::CommandResult;

constexpr std::string_view kTask =
    R"({"task_id":"t1","name":"Backup","command":"backup --token s3cret","schedule":"interval:1h","enabled":true,"timeout_seconds":60})";

class TaskCommandTest : public ::testing::Test {
 protected:
  TaskCommandTest() : executor(std::make_shared<CommandExecutor>("agent-1", clock)) {
    executor->policy = std::make_shared<policy::LockedPolicy>();
    executor->task_scheduler = scheduler;
  }

  CommandResult run(std::string command) {
    CommandRequest request;
    request.set_command_id("cmd-7");
    request.set_command(std::move(command));
    return korvan::testing::run_task(rt, executor->execute(request));
  }

  ManualClock clock;
  async::Runtime rt;
  std::shared_ptr<tasks::results::ResultQueue> results = std::make_shared<tasks::results::ResultQueue>(clock);
  std::shared_ptr<korvan::testing::FakeRunner> runner = std::make_shared<korvan::testing::FakeRunner>();
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler =
      tasks::scheduler::TaskScheduler::create("agent-1", results, clock, runner);
  std::shared_ptr<CommandExecutor> executor;
};

TEST_F(TaskCommandTest, AnswersCarryTheSchedulersTextOrItsError) {
  log::Capture capture;
  CommandResult r = run(std::string("__QUILLMAR_TASK_UPDATE__|") + std::string(kTask));
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.output(), "Task 'Backup' updated");
  EXPECT_EQ(r.error(), "");
  EXPECT_EQ(r.command_id(), "cmd-7");
  EXPECT_EQ(r.agent_id(), "agent-1");
  EXPECT_TRUE(capture.contains("INFO", "Handling task command: cmd-7"));
  // The command text (which may hold secrets) is not logged by the task glue.
  for (const auto& line : capture.messages()) {
    if (line.starts_with("Handling task command")) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }

  r = run("__QUILLMAR_TASK_RUN__|t1");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit_code(), 1);
  EXPECT_EQ(r.output(), "");
  EXPECT_EQ(r.error(), "Invalid task run format, expected task_id|execution_id");
  EXPECT_TRUE(capture.contains("ERROR", "Task command cmd-7 (run) failed: Invalid task run format, expected task_id|execution_id"));

  r = run("__QUILLMAR_TASK_DELETE__|missing");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.output(), "Task missing not found");
}

// The answer to the server keeps the scheduler's whole error; the log names the command by id
// and kind, whatever its payload held.
TEST_F(TaskCommandTest, FailuresAreLoggedWithoutThePayload) {
  struct Case {
    std::string text;
    std::string error;  // the answer's
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"__QUILLMAR_TASK_SYNCING__|s3cret\nforged", "Unknown task command: __QUILLMAR_TASK_SYNCING__|s3cret\nforged",
       "Task command cmd-7 (unknown) failed: unknown task command"},
      {R"(__QUILLMAR_TASK_UPDATE__|{"task_id":"t1","name":"n","command":"x","schedule":"s3cret","timeout_seconds":"s3cret"})",
       "", "Task command cmd-7 (update) failed: its payload could not be read"},
      {R"(__QUILLMAR_TASK_SYNC__|{"tasks":[{"command":"s3cret"}],"full_sync":"s3cret"})", "",
       "Task command cmd-7 (sync) failed: its payload could not be read"},
      {"__QUILLMAR_TASK_RUN__|t\x1b[2J|e|x", "Invalid task run format, expected task_id|execution_id",
       "Task command cmd-7 (run) failed: Invalid task run format, expected task_id|execution_id"},
  };
  for (const Case& c : cases) {
    log::Capture capture;
    CommandResult r = run(c.text);
    EXPECT_FALSE(r.success()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_FALSE(r.error().empty()) << c.text;
    EXPECT_TRUE(capture.contains("ERROR", c.logged)) << c.text;
    for (const auto& line : capture.messages()) {
      EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
      EXPECT_EQ(line.find_first_of("\n\r\x1b"), std::string::npos) << line;
    }
  }
}

TEST_F(TaskCommandTest, WithoutASchedulerEveryTaskCommandFails) {
  executor->task_scheduler.reset();
  for (std::string command : {"__QUILLMAR_TASK_SYNC__|{}", "__QUILLMAR_TASK_RUN__|t|e", "__QUILLMAR_TASK_X"}) {
    CommandResult r = run(command);
    EXPECT_FALSE(r.success()) << command;
    EXPECT_EQ(r.exit_code(), 1) << command;
    EXPECT_EQ(r.error(), "Task scheduler not initialized") << command;
  }
}

TEST_F(TaskCommandTest, WithCommandsOffRunNowIsRefusedWhileTheTableStillChanges) {
  policy::HostPolicy off;
  off.commands = false;
  executor->policy->replace(off);
  CommandResult r = run(std::string("__QUILLMAR_TASK_SYNC__|{\"tasks\":[") + std::string(kTask) + "],\"full_sync\":true}");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.output(), "Synced 1 tasks");
  r = run("__QUILLMAR_TASK_RUN__|t1|e1");
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit_code(), -1);
  EXPECT_EQ(r.error(), "Running commands is switched off on this computer (Korvan host settings)");
  EXPECT_TRUE(runner->commands().empty());
  r = run("__QUILLMAR_TASK_DELETE__|t1");
  EXPECT_EQ(r.output(), "Task t1 deleted");
  EXPECT_EQ(scheduler->size(), 0u);

  executor->policy->replace(policy::HostPolicy{});
  run(std::string("__QUILLMAR_TASK_UPDATE__|") + std::string(kTask));
  r = run("__QUILLMAR_TASK_RUN__|t1|e1");
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.output(), "Task t1 triggered (execution_id=e1)");
  for (int i = 0; i < 1000 && results->undelivered() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto queued = results->look().result;
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->execution_id, "e1");
  EXPECT_EQ(queued->stdout_text, "ran backup --token s3cret");
}

}  // namespace
}  // namespace korvan::command::executor
