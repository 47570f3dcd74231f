// The scheduler loop and its cycle on a clock moved by hand: which tasks are due, how their next
// run moves, the clock put back, refusals by the host settings, and schedules that give no time.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "async/flags.h"
#include "async/runtime.h"
#include "async/task.h"
#include "base/text.h"
#include "policy/host_policy.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"
#include "tasks/scheduler_loop.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"
#include "support/tasks/fake_runner.h"

namespace korvan::tasks::scheduler {
namespace {

using namespace std::chrono_literals;

// 2027-01-15 08:00:50 UTC: ten seconds before a whole minute.
constexpr int64_t kStart = 1'800'000'050;

class SchedulerCycleTest : public ::testing::Test {
 protected:
  ScheduledTask task(std::string id, std::string schedule, std::optional<int64_t> next_run = std::nullopt) {
    ScheduledTask t;
    t.task_id = id;
    t.name = "Task " + id;
    t.command = "cmd-" + id;
    t.schedule = std::move(schedule);
    t.enabled = true;
    t.timeout_seconds = 60;
    t.next_run = next_run;
    return t;
  }
  int64_t now() const { return text::unix_seconds(clock.system_now()); }

  // Waits (in real time) for the runs a cycle started to hand their results over.
  void wait_idle() {
    for (int i = 0; i < 1000 && scheduler->running() > 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(scheduler->running(), 0u);
  }
  void cycle() {
    rt.block_on(scheduler->check_and_execute_due_tasks());
    wait_idle();
  }
  // Every queued result, oldest first, taken out of the queue.
  std::vector<TaskExecutionResult> drain() {
    std::vector<TaskExecutionResult> out;
    while (auto r = results->look().result) {
      results->acknowledged(r->execution_id);
      out.push_back(std::move(*r));
    }
    return out;
  }

  ManualClock clock{Clock::SystemPoint(std::chrono::seconds(kStart))};
  async::Runtime rt;
  std::shared_ptr<results::ResultQueue> results = std::make_shared<results::ResultQueue>(clock);
  std::shared_ptr<testing::FakeRunner> runner = std::make_shared<testing::FakeRunner>();
  std::shared_ptr<TaskScheduler> scheduler = TaskScheduler::create("agent-1", results, clock, runner);
};

struct DueCase {
  std::string label;
  std::string schedule;
  std::optional<int64_t> next_run;  // relative to now; nullopt: none
  bool enabled;
  bool runs;
  std::optional<int64_t> next_after;  // relative to now
};

TEST_F(SchedulerCycleTest, DueTasksRunAndTheirNextRunMovesOn) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  const DueCase cases[] = {
      {"next run passed", "interval:1h", -100, true, true, 3'600},
      {"next run is this second", "interval:1h", 0, true, true, 3'600},
      {"next run a second ahead", "interval:1h", 1, true, false, 1},
      {"disabled", "interval:1h", -100, false, false, -100},
      {"no next run, 10 s interval", "interval:10s", std::nullopt, true, true, 10},
      {"no next run, 15 s interval", "interval:15s", std::nullopt, true, true, 15},
      {"no next run, 16 s interval", "interval:16s", std::nullopt, true, false, std::nullopt},
      {"no next run, hourly", "interval:1h", std::nullopt, true, false, std::nullopt},
      {"no next run, cron 10 s away", "* * * * *", std::nullopt, true, true, 10},
      {"no next run, cron 70 s away", "2 * * * *", std::nullopt, true, false, std::nullopt},
      {"clock put back", "interval:1h", 6'600, true, false, 3'600},
      {"a minute of slack is not a clock put back", "interval:1h", 3'660, true, false, 3'660},
      {"next run past every date counts as none", "interval:10s", kHuge - kStart, true, true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    scheduler->clear();
    drain();
    ScheduledTask t = task("a", c.schedule, c.next_run ? std::optional<int64_t>(now() + *c.next_run) : std::nullopt);
    t.enabled = c.enabled;
    scheduler->put(t);
    const size_t before = runner->commands().size();
    cycle();
    EXPECT_EQ(runner->commands().size() - before, c.runs ? 1u : 0u);
    auto stored = scheduler->get("a");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->next_run, c.next_after ? std::optional<int64_t>(now() + *c.next_after) : std::nullopt);
    auto got = drain();
    ASSERT_EQ(got.size(), c.runs ? 1u : 0u);
    if (c.runs) {
      EXPECT_EQ(got[0].task_id, "a");
      EXPECT_EQ(got[0].stdout_text, "ran cmd-a");
      EXPECT_TRUE(got[0].success);
      EXPECT_EQ(got[0].execution_id.size(), 36u);  // a fresh UUID
    }
  }
}

TEST_F(SchedulerCycleTest, TheClockPutBackIsSaidOnceAndTheNextRunFollowsTheSchedule) {
  log::Capture capture;
  scheduler->put(task("a", "interval:1h", now() + 6'600));
  cycle();
  EXPECT_TRUE(capture.contains("INFO",
                               "Task 'Task a' (a) was next due further ahead than its schedule allows; the clock "
                               "has been put back. Next run now 2027-01-15 09:00:50 UTC"));
  cycle();
  EXPECT_EQ(capture.count("Task 'Task a' (a) was next due further ahead than its schedule allows; the clock "
                          "has been put back. Next run now 2027-01-15 09:00:50 UTC"),
            1u);
  // Once the hour has passed on this clock, the task runs.
  clock.advance(3'600s);
  cycle();
  EXPECT_EQ(runner->commands().size(), 1u);
}

TEST_F(SchedulerCycleTest, AnIntervalTaskWithoutNextRunRunsEveryCycleWhenShorterThanOne) {
  scheduler->put(task("a", "interval:10s"));
  for (int i = 0; i < 3; ++i) {
    cycle();
    clock.advance(15s);
  }
  EXPECT_EQ(runner->commands().size(), 3u);
  auto got = drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].execution_id, got[1].execution_id);
}

TEST_F(SchedulerCycleTest, RefusedRunsAreReportedOnceUntilARunIsAllowedAgain) {
  auto policy = std::make_shared<policy::LockedPolicy>();
  scheduler->set_policy(policy);
  policy::HostPolicy off;
  off.commands = false;
  policy->replace(off);
  const std::string sentence = "Running commands is switched off on this computer (Korvan host settings)";
  ASSERT_EQ(scheduler->commands_refused(), sentence);
  log::Capture capture;
  scheduler->put(task("a", "interval:10s"));

  cycle();
  auto got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].exit_code, -1);
  EXPECT_FALSE(got[0].success);
  EXPECT_EQ(got[0].stdout_text, "");
  EXPECT_EQ(got[0].error_message, sentence + " - this scheduled run did not happen");
  EXPECT_EQ(got[0].started_at, now());
  EXPECT_EQ(got[0].completed_at, now());
  EXPECT_EQ(got[0].agent_id, "agent-1");
  EXPECT_EQ(scheduler->get("a")->next_run, now() + 10);  // moved on all the same

  clock.advance(15s);
  cycle();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(capture.count("Scheduled task 'Task a' (a) not run: " + sentence), 2u);
  EXPECT_TRUE(runner->commands().empty());

  policy->replace(policy::HostPolicy{});
  clock.advance(15s);
  cycle();
  EXPECT_EQ(runner->commands().size(), 1u);
  EXPECT_EQ(drain().size(), 1u);

  policy::HostPolicy remote_off;
  remote_off.remote_access = false;
  policy->replace(remote_off);
  clock.advance(15s);
  cycle();
  got = drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error_message,
            "Remote access is switched off on this computer (Korvan host settings) - this scheduled run did not happen");
}

TEST_F(SchedulerCycleTest, ATaskWithoutTimeIsWarnedAboutOnceUntilItsScheduleWorksAgain) {
  log::Capture capture;
  const std::string warning = "Task 'Task a' (a) will not run: this agent cannot work out when from its schedule "
                              "'interval:0s'";
  scheduler->put(task("a", "interval:0s", now() - 100));
  scheduler->put(task("b", "not cron", now() - 100));
  cycle();
  cycle();
  EXPECT_EQ(capture.count(warning), 1u);
  EXPECT_EQ(capture.count("Failed to parse cron expression 'not cron': expected 5 or 6 fields, found 2"), 2u);
  EXPECT_TRUE(runner->commands().empty());
  EXPECT_EQ(scheduler->noticed().unschedulable, (std::set<std::string>{"a", "b"}));

  scheduler->put(task("a", "interval:1h", now() + 100));
  cycle();
  EXPECT_EQ(scheduler->noticed().unschedulable, (std::set<std::string>{"b"}));
  scheduler->put(task("a", "interval:0s", now() + 100));
  cycle();
  EXPECT_EQ(capture.count(warning), 2u);
  // Removing a task does not clear what was noticed about it.
  scheduler->clear();
  EXPECT_EQ(scheduler->noticed().unschedulable, (std::set<std::string>{"a", "b"}));
}

TEST_F(SchedulerCycleTest, ARunIsCountedUntilItsResultIsQueued) {
  runner->hold();
  scheduler->put(task("a", "interval:10s"));
  rt.block_on(scheduler->check_and_execute_due_tasks());
  for (int i = 0; i < 1000 && runner->commands().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(scheduler->running(), 1u);
  EXPECT_EQ(results->undelivered(), 0u);
  // A result of a run begun before the agent enrolled afresh is discarded.
  results->clear();
  runner->release();
  wait_idle();
  EXPECT_EQ(results->undelivered(), 0u);
  // A run started after that is kept.
  clock.advance(15s);
  cycle();
  EXPECT_EQ(results->undelivered(), 1u);
}

TEST_F(SchedulerCycleTest, TheLoopRunsACycleEvery15SecondsUntilShutdown) {
  log::Capture capture;
  ShutdownFlag shutdown;
  scheduler->put(task("a", "interval:10s"));
  auto loop = async::spawn(rt.executor(), run(scheduler, shutdown));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_TRUE(capture.contains("INFO", "Task scheduler started"));
  clock.advance(14s);
  EXPECT_TRUE(runner->commands().empty());
  clock.advance(1s);
  for (int i = 0; i < 1000 && results->undelivered() < 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(runner->commands().size(), 1u);
  ASSERT_TRUE(clock.wait_for_deadlines(1));  // asleep again
  shutdown.set();
  EXPECT_TRUE(rt.block_on(loop.join()));
  EXPECT_FALSE(capture.contains("INFO", "Task scheduler shutting down"));  // it left during its sleep

  ShutdownFlag already;
  already.set();
  EXPECT_TRUE(rt.block_on(async::spawn(rt.executor(), run(scheduler, already)).join()));
  EXPECT_TRUE(capture.contains("INFO", "Task scheduler shutting down"));
}

}  // namespace
}  // namespace korvan::tasks::scheduler
