#include "tasks/results.h"

#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::tasks::results {
namespace {

using namespace std::chrono_literals;

TaskExecutionResult result(std::string id, size_t output_bytes = 0) {
  TaskExecutionResult r;
  r.task_id = "task-" + id;
  r.execution_id = std::move(id);
  r.agent_id = "agent";
  r.stdout_text.assign(output_bytes, 'x');
  return r;
}

std::string drop_line(uint64_t dropped, size_t kept) {
  return fmt::format(
      "Results of scheduled runs are waiting to reach the server and there is no room for more; "
      "the oldest are being dropped ({} dropped so far, {} kept)",
      dropped, kept);
}

// The execution id next() would hand out now, or "" when nothing may be handed out.
std::string ready(const ResultQueue& q) {
  auto look = q.look();
  return look.result ? look.result->execution_id : "";
}

class ResultQueueTest : public ::testing::Test {
 protected:
  ManualClock clock;
  ResultQueue q{clock};
};

// ---- limits and the drop warning -------------------------------------------------------------

TEST_F(ResultQueueTest, TheThousandAndFirstResultDropsTheOldestAndWarnsAtEachHundred) {
  log::Capture capture;
  for (int i = 0; i < 1000; ++i) q.push(result(std::to_string(i)));
  EXPECT_EQ(q.undelivered(), 1000u);
  EXPECT_TRUE(capture.lines().empty());

  q.push(result("1000"));
  EXPECT_EQ(q.undelivered(), 1000u);
  EXPECT_EQ(ready(q), "1");  // "0" is gone
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"WARN", drop_line(1, 1000)}}));

  for (int i = 1001; i < 1099; ++i) q.push(result(std::to_string(i)));  // drops 2..99
  EXPECT_EQ(capture.lines().size(), 1u);
  q.push(result("1099"));  // the 100th drop
  EXPECT_EQ(capture.lines().size(), 2u);
  EXPECT_TRUE(capture.contains("WARN", drop_line(100, 1000)));
  for (int i = 1100; i < 1199; ++i) q.push(result(std::to_string(i)));
  EXPECT_EQ(capture.lines().size(), 2u);
  q.push(result("1199"));
  EXPECT_TRUE(capture.contains("WARN", drop_line(200, 1000)));
  EXPECT_EQ(ready(q), "200");
}

TEST_F(ResultQueueTest, OneAdditionDroppingManyWarnsWhenItCrossesAHundred) {
  log::Capture capture;
  const size_t mib = 1024 * 1024;
  // 1000 entries, 99 drops: the warning fires once, for the first drop.
  for (int i = 0; i < 1099; ++i) q.push(result(std::to_string(i)));
  ASSERT_EQ(capture.count(drop_line(1, 1000)), 1u);
  capture.clear();
  // A result of 16 MiB minus its fixed part needs every older entry gone: 1000 more drops,
  // total 1099, crossing ten multiples of 100 in one go, so one line.
  q.push(result("big", 16 * mib - 256));
  EXPECT_EQ(q.undelivered(), 1u);
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"WARN", drop_line(1099, 1)}}));
  // Exactly at the limit it is kept; one more byte from anyone drops it.
  q.push(result("tiny"));
  EXPECT_EQ(q.undelivered(), 1u);
  EXPECT_EQ(ready(q), "tiny");
}

TEST_F(ResultQueueTest, AResultOverTheByteLimitStaysAloneUntilTheNextAddition) {
  log::Capture capture;
  const size_t mib = 1024 * 1024;
  q.push(result("huge", 17 * mib));
  EXPECT_EQ(q.undelivered(), 1u);
  EXPECT_TRUE(capture.lines().empty());
  q.push(result("next"));
  EXPECT_EQ(q.undelivered(), 1u);
  EXPECT_EQ(ready(q), "next");
  EXPECT_TRUE(capture.contains("WARN", drop_line(1, 1)));
}

TEST_F(ResultQueueTest, CostCountsTheThreeTextsAndAFixedPart) {
  auto r = result("a", 10);
  r.stderr_text = "12345";
  r.error_message = "abc";
  r.task_id = std::string(1000, 't');  // not counted
  EXPECT_EQ(ResultQueue::cost(r), 10u + 5 + 3 + 256);
}

TEST_F(ResultQueueTest, BytesFollowEveryWayOutSoLaterAdditionsAreNotDroppedWrongly) {
  const size_t mib = 1024 * 1024;
  // 10 MiB leave by one way or another while 5 MiB stay, then 10 MiB more arrive: nothing may
  // be dropped when the estimate went down with what left.
  const char* ways[] = {"acknowledged", "handed over", "cleared"};
  for (std::string way : ways) {
    SCOPED_TRACE(way);
    ManualClock clk;
    ResultQueue queue(clk);
    queue.push(result("a", 10 * mib));
    if (way == "cleared") queue.clear();
    queue.push(result("b", 5 * mib));
    if (way == "acknowledged") queue.acknowledged("a");
    if (way == "handed over") queue.handed_over("a", queue.stream());  // no stream yet: removes
    log::Capture capture;
    queue.push(result("c", 10 * mib));
    EXPECT_EQ(queue.undelivered(), 2u);
    EXPECT_TRUE(capture.lines().empty());
  }
}

// ---- generations -------------------------------------------------------------------------------

TEST_F(ResultQueueTest, ClearCountsAdvancesTheGenerationAndMakesOlderRunsStale) {
  EXPECT_EQ(q.generation(), 0u);
  EXPECT_EQ(q.clear(), 0u);  // empty, still advances
  EXPECT_EQ(q.generation(), 1u);

  q.push(result("a"));
  q.push_from(1, result("b"));
  EXPECT_EQ(q.clear(), 2u);
  EXPECT_EQ(q.generation(), 2u);
  EXPECT_EQ(q.undelivered(), 0u);

  log::Capture capture;
  q.push_from(0, result("old"));
  q.push_from(3, result("future"));
  EXPECT_EQ(q.undelivered(), 0u);
  EXPECT_EQ(capture.lines(),
            (std::vector<log::Line>{
                {"INFO", "Not keeping the result of a run of task task-old that started before "
                         "this agent enrolled afresh"},
                {"INFO", "Not keeping the result of a run of task task-future that started "
                         "before this agent enrolled afresh"}}));
  q.push_from(2, result("now"));
  EXPECT_EQ(ready(q), "now");
}

TEST_F(ResultQueueTest, ClearLeavesTheStreamAndTheVerdictAlone) {
  q.new_stream();
  q.backend_acknowledges();
  q.push(result("a"));
  q.handed_over("a", q.stream());
  q.clear();
  q.push(result("b"));
  EXPECT_EQ(ready(q), "b");  // still announced: flows at once
  q.handed_over("b", q.stream());
  EXPECT_EQ(q.undelivered(), 1u);  // marked, not removed
  EXPECT_EQ(q.last_backend_acknowledged(), true);
}

// ---- the stream verdict and when results may flow ----------------------------------------------

TEST_F(ResultQueueTest, BeforeAnyStreamResultsFlowAndNothingIsSettled) {
  q.push(result("a"));
  EXPECT_EQ(ready(q), "a");
  EXPECT_EQ(q.last_backend_acknowledged(), std::nullopt);
  q.handed_over("a", q.stream());
  EXPECT_EQ(q.undelivered(), 0u);
}

TEST_F(ResultQueueTest, AStreamWithoutAnnouncementHoldsResultsForTenSecondsAfterEstablishment) {
  q.push(result("a"));
  q.new_stream();
  auto look = q.look();
  EXPECT_FALSE(look.result);
  EXPECT_FALSE(look.deadline);  // not established: no deadline, only a wake-up helps

  clock.advance(5s);  // time before establishment does not count
  q.stream_established();
  const auto established = clock.steady_now();
  look = q.look();
  EXPECT_FALSE(look.result);
  EXPECT_EQ(look.deadline, established + 10s);
  EXPECT_EQ(q.last_backend_acknowledged(), std::nullopt);

  clock.advance(9999ms);
  look = q.look();
  EXPECT_FALSE(look.result);
  EXPECT_EQ(look.deadline, established + 10s);  // the exact remaining time
  EXPECT_EQ(q.last_backend_acknowledged(), std::nullopt);

  clock.advance(1ms);
  EXPECT_EQ(ready(q), "a");
  EXPECT_FALSE(q.look().deadline);
  EXPECT_EQ(q.last_backend_acknowledged(), false);

  q.handed_over("a", q.stream());  // no announcement: delivered once handed over
  EXPECT_EQ(q.undelivered(), 0u);
}

TEST_F(ResultQueueTest, AnAnnouncementBeforeEstablishmentLetsResultsFlowAtOnce) {
  q.push(result("a"));
  q.new_stream();
  EXPECT_EQ(ready(q), "");
  q.backend_acknowledges();
  EXPECT_EQ(ready(q), "a");
  EXPECT_EQ(q.last_backend_acknowledged(), true);
  q.stream_established();
  EXPECT_EQ(ready(q), "a");
  EXPECT_EQ(q.last_backend_acknowledged(), true);
}

TEST_F(ResultQueueTest, EstablishedWithoutAnyNewStreamIsANo) {
  q.stream_established();
  EXPECT_EQ(q.last_backend_acknowledged(), false);
}

TEST_F(ResultQueueTest, NewStreamSettlesTheEndingStreamOnlyWhenItsWindowIsOver) {
  struct Case {
    const char* name;
    std::optional<bool> before;  // last_verdict going in
    std::chrono::milliseconds established_for;
    bool announce;
    std::optional<bool> after;
  };
  const Case cases[] = {
      {"4 s, nothing settled yet", std::nullopt, 4s, false, std::nullopt},
      {"4 s keeps an earlier yes", true, 4s, false, true},
      {"4 s keeps an earlier no", false, 4s, false, false},
      {"9.999 s is still within", true, 9999ms, false, true},
      {"10 s settles no", true, 10s, false, false},
      {"12 s settles no", std::nullopt, 12s, false, false},
      {"an announcement settles yes at once", false, 0s, true, true},
      {"an announcement after the window is yes", false, 30s, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clk;
    ResultQueue queue(clk);
    // Bring last_verdict to `before` through earlier streams.
    if (c.before) {
      queue.new_stream();
      queue.stream_established();
      if (*c.before) queue.backend_acknowledges();
      clk.advance(10s);
    }
    queue.new_stream();
    EXPECT_EQ(queue.last_backend_acknowledged(), c.before);
    queue.stream_established();
    if (c.announce) queue.backend_acknowledges();
    clk.advance(c.established_for);
    queue.new_stream();  // the next connection's stream begins
    EXPECT_EQ(queue.last_backend_acknowledged(), c.after);
  }
}

TEST_F(ResultQueueTest, AStreamNeverEstablishedLeavesTheVerdictAsItWas) {
  q.new_stream();
  q.stream_established();
  clock.advance(11s);
  EXPECT_EQ(q.last_backend_acknowledged(), false);
  q.new_stream();
  q.new_stream();  // the attempt in between failed before being established
  EXPECT_EQ(q.last_backend_acknowledged(), false);
  q.backend_acknowledges();  // a yes can only come from an announcement
  q.new_stream();
  EXPECT_EQ(q.last_backend_acknowledged(), true);
}

// ---- handing over, acknowledgements and hand-out again -----------------------------------------

TEST_F(ResultQueueTest, WithAcknowledgementsAHandedOverResultIsHandedOutAgainOnTheNextStream) {
  q.new_stream();
  q.stream_established();
  q.backend_acknowledges();
  q.push(result("a"));
  q.push(result("b"));
  EXPECT_EQ(ready(q), "a");
  q.handed_over("a", q.stream());
  EXPECT_EQ(ready(q), "b");
  q.handed_over("b", q.stream());
  EXPECT_EQ(ready(q), "");
  EXPECT_FALSE(q.look().deadline);
  EXPECT_EQ(q.undelivered(), 2u);

  q.acknowledged("b");
  EXPECT_EQ(q.undelivered(), 1u);

  q.new_stream();  // connection lost before "a" was acknowledged
  EXPECT_EQ(ready(q), "");
  q.backend_acknowledges();
  EXPECT_EQ(ready(q), "a");
}

TEST_F(ResultQueueTest, WithoutAcknowledgementsAHandedOverResultIsGoneForGood) {
  q.new_stream();
  q.stream_established();
  clock.advance(10s);
  q.push(result("a"));
  q.push(result("b"));
  q.handed_over("a", q.stream());
  EXPECT_EQ(q.undelivered(), 1u);
  q.new_stream();
  q.stream_established();
  clock.advance(10s);
  EXPECT_EQ(ready(q), "b");
}

// A result handed out on one stream and reported handed over after the next stream began is
// judged by neither stream's rules: it stays, unmarked, and goes out on the new stream once that
// stream lets results flow. Both ways the old stream can have been (announced or not) and both
// ways the new one turns out.
TEST_F(ResultQueueTest, AHandOverReportedAfterANewStreamBeganKeepsTheResult) {
  struct Case {
    const char* name;
    bool old_announced;
    bool new_announces;
  };
  for (const Case& c : {Case{"announced, then not", true, false}, Case{"announced twice", true, true},
                        Case{"silent, then announced", false, true}, Case{"silent twice", false, false}}) {
    SCOPED_TRACE(c.name);
    ResultQueue queue{clock};
    queue.new_stream();
    queue.stream_established();
    if (c.old_announced) {
      queue.backend_acknowledges();
    } else {
      clock.advance(10s);
    }
    queue.push(result("a"));
    auto taken = queue.look();
    ASSERT_TRUE(taken.result);
    const uint64_t handed_out_on = taken.stream;

    queue.new_stream();  // the reconnect comes between the hand-out and the hand-over
    queue.handed_over("a", handed_out_on);
    EXPECT_EQ(queue.undelivered(), 1u);
    EXPECT_EQ(ready(queue), "");  // the new stream's rules hold back results as usual

    queue.stream_established();
    if (c.new_announces) {
      queue.backend_acknowledges();
    } else {
      clock.advance(10s);
    }
    auto again = queue.look();
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.result->execution_id, "a");
    EXPECT_EQ(again.stream, handed_out_on + 1);
    queue.handed_over("a", again.stream);
    // Now judged by the stream it was handed out on: marked and kept, or delivered.
    EXPECT_EQ(queue.undelivered(), c.new_announces ? 1u : 0u);
  }
}

TEST_F(ResultQueueTest, AResultTakenButNotHandedOverStaysForTheNextStream) {
  q.new_stream();
  q.backend_acknowledges();
  q.push(result("a"));
  EXPECT_EQ(ready(q), "a");  // taken, then the outgoing queue closed
  q.new_stream();
  q.backend_acknowledges();
  EXPECT_EQ(ready(q), "a");
}

TEST_F(ResultQueueTest, AnAnnouncementAfterTheWindowChangesOnlyLaterHandOvers) {
  q.new_stream();
  q.stream_established();
  clock.advance(10s);
  q.push(result("a"));
  q.push(result("b"));
  q.handed_over("a", q.stream());  // removed
  q.backend_acknowledges();
  q.handed_over("b", q.stream());  // marked
  EXPECT_EQ(q.undelivered(), 1u);
  EXPECT_EQ(ready(q), "");
  q.new_stream();
  q.backend_acknowledges();
  EXPECT_EQ(ready(q), "b");
}

TEST_F(ResultQueueTest, AcknowledgementsMatchExactBytesAndTheFirstOfEqualIds) {
  q.new_stream();
  q.backend_acknowledges();
  auto first = result("abc");
  first.task_id = "first";
  auto second = result("abc");
  second.task_id = "second";
  q.push(result("x"));
  q.push(first);
  q.push(second);
  q.handed_over("abc", q.stream());  // marks the first "abc"

  q.acknowledged(" abc");
  q.acknowledged("abc ");
  q.acknowledged("ABC");
  q.acknowledged("");
  EXPECT_EQ(q.undelivered(), 3u);

  q.acknowledged("abc");  // the marked first one
  EXPECT_EQ(q.undelivered(), 2u);
  q.acknowledged("x");  // unmarked entries go too
  ASSERT_EQ(q.undelivered(), 1u);
  EXPECT_EQ(q.look().result->task_id, "second");
  q.handed_over("missing", q.stream());  // ignored
  q.acknowledged("missing");
  EXPECT_EQ(q.undelivered(), 1u);
}

TEST_F(ResultQueueTest, HandOutIsACopyAndKeepsQueueOrder) {
  for (auto id : {"a", "b", "c"}) q.push(result(id));
  auto look = q.look();
  ASSERT_TRUE(look.result);
  EXPECT_EQ(*look.result, result("a"));
  look.result->stdout_text = "changed";
  EXPECT_EQ(*q.look().result, result("a"));
  q.handed_over("b", q.stream());  // out of order: removes "b" only
  q.handed_over("a", q.stream());
  EXPECT_EQ(ready(q), "c");
}

}  // namespace
}  // namespace korvan::tasks::results
