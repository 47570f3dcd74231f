// The four task commands against the task table: sync, update, delete and run-now, their
// answers, the keep-own-time rule, and payloads that must change nothing.
#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/runtime.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"
#include "support/tasks/fake_runner.h"

namespace korvan::tasks::scheduler {
namespace {

constexpr int64_t kNow = 1'800'000'000;

// One task's JSON; `extra` is spliced in after the required keys.
std::string task_json(std::string id, std::string schedule = "interval:1h", std::string extra = "") {
  return fmt::format(
      R"({{"task_id":"{}","name":"Task {}","command":"cmd-{}","schedule":"{}","enabled":true,"timeout_seconds":60{}}})",
      id, id, id, schedule, extra);
}
std::string sync(std::vector<std::string> tasks, bool full) {
  std::string list;
  for (const auto& t : tasks) list += (list.empty() ? "" : ",") + t;
  return fmt::format(R"(__QUILLMAR_TASK_SYNC__|{{"tasks":[{}],"full_sync":{}}})", list, full ? "true" : "false");
}

class TaskCommandsTest : public ::testing::Test {
 protected:
  Result<std::string> command(std::string text) { return rt.block_on(scheduler->handle_command(std::move(text))); }
  std::string ok(std::string text) {
    auto r = command(text);
    if (!r) {
      ADD_FAILURE() << text << ": " << r.error().full();
      return "";
    }
    return *r;
  }
  std::string error(std::string text) {
    auto r = command(text);
    if (r) {
      ADD_FAILURE() << text << " answered " << *r;
      return "";
    }
    return r.error().full();
  }
  std::set<std::string> ids() const {
    std::set<std::string> out;
    for (std::string id : {"a", "b", "c", "d"}) {
      if (scheduler->get(id)) out.insert(id);
    }
    return out;
  }
  void wait_idle() {
    for (int i = 0; i < 1000 && scheduler->running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(scheduler->running(), 0u);
  }

  ManualClock clock{Clock::SystemPoint(std::chrono::seconds(kNow))};
  async::Runtime rt;
  std::shared_ptr<results::ResultQueue> results = std::make_shared<results::ResultQueue>(clock);
  std::shared_ptr<testing::FakeRunner> runner = std::make_shared<testing::FakeRunner>();
  std::shared_ptr<TaskScheduler> scheduler = TaskScheduler::create("agent-1", results, clock, runner);
};

TEST_F(TaskCommandsTest, FullAndPartialSyncs) {
  log::Capture capture;
  EXPECT_EQ(ok(sync({task_json("a"), task_json("b")}, true)), "Synced 2 tasks");
  EXPECT_EQ(ids(), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(capture.contains("INFO", "Synced task 'Task a' (a)"));
  EXPECT_TRUE(capture.contains("INFO", "Task sync complete: 2 tasks"));
  // A partial sync adds and replaces, and keeps what it does not mention.
  EXPECT_EQ(ok(sync({task_json("c")}, false)), "Synced 1 tasks");
  EXPECT_EQ(ids(), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ok(sync({}, false)), "Synced 0 tasks");
  EXPECT_EQ(ids(), (std::set<std::string>{"a", "b", "c"}));
  // A full sync drops the others; duplicates count, and the later one wins.
  EXPECT_EQ(ok(sync({task_json("d"), task_json("d", "interval:2h")}, true)), "Synced 2 tasks");
  EXPECT_EQ(ids(), (std::set<std::string>{"d"}));
  EXPECT_EQ(scheduler->get("d")->schedule, "interval:2h");
  // A full sync with an empty list empties the table.
  EXPECT_EQ(ok(sync({}, true)), "Synced 0 tasks");
  EXPECT_EQ(scheduler->size(), 0u);
}

TEST_F(TaskCommandsTest, ATaskKeepsItsOwnNextRunWhileItsScheduleStaysTheSame) {
  struct Case {
    std::string label;
    std::string stored_schedule;
    std::optional<int64_t> stored_next;
    std::string sent_schedule;
    std::optional<int64_t> sent_next;
    std::optional<int64_t> kept;
  };
  const Case cases[] = {
      {"same schedule, own time ahead", "interval:1h", kNow + 100, "interval:1h", kNow + 5'000, kNow + 100},
      {"same schedule, own time now", "interval:1h", kNow, "interval:1h", kNow + 5'000, kNow},
      {"same schedule, server sends none", "interval:1h", kNow + 100, "interval:1h", std::nullopt, kNow + 100},
      {"own time passed", "interval:1h", kNow - 1, "interval:1h", kNow + 5'000, kNow + 5'000},
      {"own time passed, server sends none", "interval:1h", kNow - 1, "interval:1h", std::nullopt, std::nullopt},
      {"schedule changed", "interval:1h", kNow + 100, "interval:2h", kNow + 5'000, kNow + 5'000},
      {"schedule differs in a space", "interval:1h", kNow + 100, "interval: 1h", std::nullopt, std::nullopt},
      {"no own time", "interval:1h", std::nullopt, "interval:1h", kNow + 5'000, kNow + 5'000},
  };
  for (const auto& c : cases) {
    for (bool through_update : {false, true}) {
      SCOPED_TRACE(c.label + (through_update ? " (update)" : " (sync)"));
      scheduler->clear();
      ScheduledTask stored;
      stored.task_id = "a";
      stored.schedule = c.stored_schedule;
      stored.next_run = c.stored_next;
      scheduler->put(stored);
      std::string sent = task_json("a", c.sent_schedule,
                                   c.sent_next ? fmt::format(R"(,"next_run":{})", *c.sent_next) : std::string());
      if (through_update) {
        EXPECT_EQ(ok("__QUILLMAR_TASK_UPDATE__|" + sent), "Task 'Task a' updated");
      } else {
        ok(sync({sent}, true));
      }
      EXPECT_EQ(scheduler->get("a")->next_run, c.kept);
    }
  }
}

TEST_F(TaskCommandsTest, TheTaskRecordIsReadStrictly) {
  auto t = ScheduledTask::parse(task_json(
      "a", "*/5 * * * *", R"(,"working_directory":"/tmp","environment":{"A":"1","B":""},"next_run":-5,"extra":[1])"));
  ASSERT_TRUE(t) << t.error().full();
  EXPECT_EQ(t->working_directory, "/tmp");
  EXPECT_EQ(t->environment, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(t->next_run, -5);
  auto nulls = ScheduledTask::parse(task_json("a", "x", R"(,"working_directory":null,"environment":null,"next_run":null)"));
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->working_directory, std::nullopt);
  EXPECT_EQ(nulls->environment, std::nullopt);
  EXPECT_EQ(nulls->next_run, std::nullopt);
}

TEST_F(TaskCommandsTest, ABadPayloadFailsWithTheReadersMessageAndChangesNothing) {
  ok(sync({task_json("a")}, true));
  const std::string good = task_json("b");
  const std::pair<std::string, std::string> bad_tasks[] = {
      {"missing name", R"({"task_id":"b","command":"c","schedule":"s","enabled":true,"timeout_seconds":1})"},
      {"null name", R"({"task_id":"b","name":null,"command":"c","schedule":"s","enabled":true,"timeout_seconds":1})"},
      {"fraction", task_json("b").substr(0, good.size() - 3) + "1.5}"},
      {"timeout as text", R"({"task_id":"b","name":"n","command":"c","schedule":"s","enabled":true,"timeout_seconds":"60"})"},
      {"timeout too big", R"({"task_id":"b","name":"n","command":"c","schedule":"s","enabled":true,"timeout_seconds":9223372036854775808})"},
      {"enabled as number", R"({"task_id":"b","name":"n","command":"c","schedule":"s","enabled":1,"timeout_seconds":1})"},
      {"next_run as text", task_json("b", "s", R"(,"next_run":"5")")},
      {"next_run fraction", task_json("b", "s", R"(,"next_run":1e3)")},
      {"environment value not text", task_json("b", "s", R"(,"environment":{"A":1})")},
      {"environment not an object", task_json("b", "s", R"(,"environment":["A"])")},
      {"working directory not text", task_json("b", "s", R"(,"working_directory":7)")},
      {"key given twice", task_json("b", "s", R"(,"name":"again")")},
      {"not an object", "[]"},
  };
  for (const auto& [label, task] : bad_tasks) {
    EXPECT_FALSE(error(sync({good, task}, true)).empty()) << label;
    EXPECT_FALSE(error("__QUILLMAR_TASK_UPDATE__|" + task).empty()) << label;
  }
  const std::string bad_payloads[] = {
      "",
      "{",
      "null",
      R"({"full_sync":true})",
      R"({"tasks":null,"full_sync":true})",
      R"({"tasks":{},"full_sync":true})",
      R"({"tasks":[]})",
      R"({"tasks":[],"full_sync":"yes"})",
      R"({"tasks":[],"full_sync":true,"full_sync":false})",
      R"({"tasks":[],"full_sync":true} x)",
      std::string("{\"tasks\":[],\"full_sync\":true}\0", 30),
      "\xff\xfe",
  };
  for (const auto& p : bad_payloads) {
    EXPECT_FALSE(error("__QUILLMAR_TASK_SYNC__|" + p).empty()) << p;
  }
  EXPECT_EQ(ids(), (std::set<std::string>{"a"}));
  EXPECT_EQ(error(R"(__QUILLMAR_TASK_SYNC__|{"full_sync":true})"), "missing field `tasks`");
  EXPECT_EQ(error(R"(__QUILLMAR_TASK_SYNC__|{"tasks":[],"full_sync":true,"full_sync":false})"),
            "duplicate field `full_sync`");
  // White space around the value is fine; unknown keys are ignored.
  EXPECT_EQ(ok("__QUILLMAR_TASK_SYNC__| \n{\"tasks\":[],\"full_sync\":false,\"x\":1,\"x\":2}\t "), "Synced 0 tasks");
}

TEST_F(TaskCommandsTest, DeleteTakesTheIdWhole) {
  log::Capture capture;
  ok(sync({task_json("a")}, true));
  EXPECT_EQ(ok("__QUILLMAR_TASK_DELETE__| a"), "Task  a not found");
  EXPECT_EQ(ok("__QUILLMAR_TASK_DELETE__|a"), "Task a deleted");
  EXPECT_EQ(ok("__QUILLMAR_TASK_DELETE__|a"), "Task a not found");
  EXPECT_EQ(ok("__QUILLMAR_TASK_DELETE__|"), "Task  not found");
  EXPECT_TRUE(capture.contains("INFO", "Task deleted: a"));
  EXPECT_TRUE(capture.contains("WARN", "Task not found for deletion: a"));
}

TEST_F(TaskCommandsTest, RunNowStartsARunOfAnyStoredTaskUnderTheServersId) {
  ScheduledTask t = *ScheduledTask::parse(task_json("a", "interval:1h", R"(,"next_run":1800003600)"));
  t.enabled = false;
  scheduler->put(t);
  EXPECT_EQ(ok("__QUILLMAR_TASK_RUN__|a|e1"), "Task a triggered (execution_id=e1)");
  EXPECT_EQ(ok("__QUILLMAR_TASK_RUN__|a|"), "Task a triggered (execution_id=)");
  wait_idle();
  std::vector<std::string> executions;
  while (auto r = results->look().result) {
    results->acknowledged(r->execution_id);
    executions.push_back(r->execution_id);
  }
  std::sort(executions.begin(), executions.end());  // the two runs go at once
  EXPECT_EQ(executions, (std::vector<std::string>{"", "e1"}));
  EXPECT_EQ(runner->commands(), (std::vector<std::string>{"cmd-a", "cmd-a"}));
  EXPECT_EQ(scheduler->get("a")->next_run, 1'800'003'600);  // left alone

  const std::string format = "Invalid task run format, expected task_id|execution_id";
  EXPECT_EQ(error("__QUILLMAR_TASK_RUN__|a"), format);
  EXPECT_EQ(error("__QUILLMAR_TASK_RUN__|a|e1|x"), format);
  EXPECT_EQ(error("__QUILLMAR_TASK_RUN__|"), format);
  EXPECT_EQ(error("__QUILLMAR_TASK_RUN__|nope|e"), "Task nope not found");
  EXPECT_EQ(error("__QUILLMAR_TASK_RUN__||e"), "Task  not found");
}

TEST_F(TaskCommandsTest, OtherTextsWithTheTaskPrefixAreUnknown) {
  for (std::string text : {"__QUILLMAR_TASK_PAUSE__|x", "__QUILLMAR_TASK_SYNC__", "__QUILLMAR_TASK_", "__QUILLMAR_TASK_sync__|{}",
                           "__QUILLMAR_TASK_RUN__ |a|b"}) {
    EXPECT_EQ(error(text), "Unknown task command: " + text);
  }
}

}  // namespace
}  // namespace korvan::tasks::scheduler
