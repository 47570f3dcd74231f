#include "update/agent_secret.h"
#include "update/restart_hold.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan {
namespace {

using std::chrono::seconds;

const char* const kRestart = "Restarting to complete an update";
const char* const kStaged =
    "An update has been staged. Restart the agent to run it; this process keeps running the old binary until then.";

std::string waiting_line(uint64_t running, uint64_t undelivered) {
  return fmt::format(
      "An update is waiting for {} scheduled task(s) running and {} result(s) not yet delivered - for up to 15 "
      "minutes",
      running, undelivered);
}
std::string lost_line(uint64_t running, uint64_t undelivered) {
  return fmt::format(
      "Updating now, after waiting 15 minutes: {} scheduled task(s) still running and {} result(s) not yet "
      "delivered will be lost",
      running, undelivered);
}

struct Fixture : ::testing::Test {
  ManualClock clock;
  UpdateWait wait{clock};
  UpdateRestartFlag flag;
  PendingWork work;
  PendingWorkFn pending = [this] { return work; };
  log::Capture capture;
};

using UpdateWaitHolds = Fixture;

TEST_F(UpdateWaitHolds, NothingPendingNeverHoldsAndLogsNothing) {
  EXPECT_FALSE(wait.holds({0, 0}));
  EXPECT_FALSE(wait.waiting());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(UpdateWaitHolds, HoldsFifteenMinutesThenWarnsWithTheCountsOfThatMoment) {
  EXPECT_TRUE(wait.holds({1, 0}));
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"INFO", waiting_line(1, 0)}}));
  clock.advance(seconds(899) + std::chrono::milliseconds(999));
  EXPECT_TRUE(wait.holds({2, 3}));  // 899 whole seconds: still waiting, silently
  EXPECT_EQ(capture.lines().size(), 1u);
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(wait.holds({2, 3}));
  EXPECT_FALSE(wait.waiting());
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"INFO", waiting_line(1, 0)}, {"WARN", lost_line(2, 3)}}));
  // Still pending after the give-up: a new wait begins.
  EXPECT_TRUE(wait.holds({2, 3}));
  EXPECT_EQ(capture.lines().back(), (log::Line{"INFO", waiting_line(2, 3)}));
}

TEST_F(UpdateWaitHolds, WorkFinishingEndsTheWaitSilentlyAndANewWaitStartsAfresh) {
  EXPECT_TRUE(wait.holds({0, 4}));
  clock.advance(seconds(600));
  EXPECT_FALSE(wait.holds({0, 0}));
  EXPECT_FALSE(wait.waiting());
  clock.advance(seconds(600));
  EXPECT_TRUE(wait.holds({1, 1}));  // the earlier 600 s do not count
  clock.advance(seconds(899));
  EXPECT_TRUE(wait.holds({1, 1}));
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"INFO", waiting_line(0, 4)}, {"INFO", waiting_line(1, 1)}}));
}

TEST_F(UpdateWaitHolds, WouldHoldAnswersWithoutTouchingTheWait) {
  EXPECT_FALSE(wait.would_hold({0, 0}));
  EXPECT_TRUE(wait.would_hold({1, 0}));  // holds() would start a wait
  EXPECT_FALSE(wait.waiting());
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(wait.holds({1, 0}));
  clock.advance(seconds(899));
  EXPECT_TRUE(wait.would_hold({1, 0}));
  clock.advance(seconds(1));
  // The limit has passed: the restart may go ahead, and the wait is still there for the loop
  // top to end with its warning.
  EXPECT_FALSE(wait.would_hold({1, 0}));
  EXPECT_TRUE(wait.waiting());
  EXPECT_EQ(capture.lines().size(), 1u);
  EXPECT_FALSE(wait.holds({1, 0}));
  EXPECT_EQ(capture.lines().back(), (log::Line{"WARN", lost_line(1, 0)}));
}

using LoopTop = Fixture;

TEST_F(LoopTop, FlagClearGoesOnQuietly) {
  work = {3, 3};
  EXPECT_EQ(at_loop_top(true, flag, wait, pending), UpdateStep::GoOn);
  EXPECT_EQ(at_loop_top(false, flag, wait, pending), UpdateStep::GoOn);
  EXPECT_FALSE(wait.waiting());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(LoopTop, ServiceWithNothingPendingRestartsWithoutAHoldLine) {
  flag.set();
  EXPECT_EQ(at_loop_top(true, flag, wait, pending), UpdateStep::Restart);
  EXPECT_FALSE(flag.is_set());
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"INFO", kRestart}}));
}

TEST_F(LoopTop, ServiceWaitsBehindTasksKeepingTheFlagUntilTheLimit) {
  flag.set();
  work = {1, 0};
  for (int pass = 0; pass < 5; ++pass) {
    EXPECT_EQ(at_loop_top(true, flag, wait, pending), UpdateStep::GoOn);
    EXPECT_TRUE(flag.is_set());
    clock.advance(seconds(100));
  }
  clock.advance(seconds(400));  // 900 s since the first pass
  EXPECT_EQ(at_loop_top(true, flag, wait, pending), UpdateStep::Restart);
  EXPECT_FALSE(flag.is_set());
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{
                                 {"INFO", waiting_line(1, 0)}, {"WARN", lost_line(1, 0)}, {"INFO", kRestart}}));
}

TEST_F(LoopTop, NonServiceTakesTheFlagAndSaysOnceEachTimeItIsStaged) {
  work = {5, 5};  // pending work does not matter to a process that never restarts
  flag.set();
  EXPECT_EQ(at_loop_top(false, flag, wait, pending), UpdateStep::GoOn);
  EXPECT_FALSE(flag.is_set());
  EXPECT_EQ(at_loop_top(false, flag, wait, pending), UpdateStep::GoOn);
  flag.set();
  EXPECT_EQ(at_loop_top(false, flag, wait, pending), UpdateStep::GoOn);
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"WARN", kStaged}, {"WARN", kStaged}}));
  EXPECT_FALSE(wait.waiting());
}

using HeartbeatRound = Fixture;

TEST_F(HeartbeatRound, OpenSessionsHoldForeverWithoutAskingTheWait) {
  flag.set();
  work = {1, 0};
  bool asked = false;
  PendingWorkFn counting = [&] {
    asked = true;
    return work;
  };
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(at_heartbeat_round(flag, wait, 1, counting), UpdateStep::GoOn);
    clock.advance(seconds(3600));
  }
  EXPECT_FALSE(asked);
  EXPECT_TRUE(flag.is_set());
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(HeartbeatRound, WaitStartedEarlierRunsOnWhileASessionIsOpenAndEndsAtOnceAfter) {
  flag.set();
  work = {0, 2};
  EXPECT_EQ(at_loop_top(true, flag, wait, pending), UpdateStep::GoOn);  // wait starts at the loop top
  clock.advance(seconds(300));
  EXPECT_EQ(at_heartbeat_round(flag, wait, 2, pending), UpdateStep::GoOn);
  clock.advance(seconds(700));
  EXPECT_EQ(at_heartbeat_round(flag, wait, 1, pending), UpdateStep::GoOn);
  EXPECT_EQ(at_heartbeat_round(flag, wait, 0, pending), UpdateStep::Restart);  // session ended, 1000 s
  EXPECT_FALSE(flag.is_set());
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{
                                 {"INFO", waiting_line(0, 2)}, {"WARN", lost_line(0, 2)}, {"INFO", kRestart}}));
}

TEST_F(HeartbeatRound, CountsFallingToZeroRestartAtTheNextRoundWithoutTheWarning) {
  flag.set();
  work = {1, 1};
  EXPECT_EQ(at_heartbeat_round(flag, wait, 0, pending), UpdateStep::GoOn);
  clock.advance(seconds(30));
  EXPECT_EQ(at_heartbeat_round(flag, wait, 0, pending), UpdateStep::GoOn);
  work = {0, 0};
  clock.advance(seconds(30));
  EXPECT_EQ(at_heartbeat_round(flag, wait, 0, pending), UpdateStep::Restart);
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"INFO", waiting_line(1, 1)}, {"INFO", kRestart}}));
}

// (Copies of ShutdownFlag are covered with the interrupt task.)
TEST(SharedState, HandlesShareOneValue) {
  UpdateRestartFlag restart;
  UpdateRestartFlag restart_copy = restart;
  EXPECT_FALSE(restart.take());
  restart_copy.set();
  EXPECT_TRUE(restart.take());
  EXPECT_FALSE(restart_copy.is_set());

  AgentSecretCell cell;
  AgentSecretCell reader = cell;
  EXPECT_EQ(reader.get(), std::nullopt);
  cell.replace("s3cret");
  EXPECT_EQ(reader.get(), "s3cret");
  cell.replace(std::nullopt);
  EXPECT_EQ(reader.get(), std::nullopt);
}

}  // namespace
}  // namespace korvan
