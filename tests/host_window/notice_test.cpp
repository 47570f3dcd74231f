#include "host_window/notice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "host_ui/protocol.h"
#include "support/async/eventually.h"
#include "support/clock/manual_clock.h"
#include "support/host_ui/fake_service.h"

namespace korvan::host_ui::notice {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

presence::RemoteSession session(std::string id, presence::Activity activity = presence::Activity::viewing) {
  presence::RemoteSession s;
  s.id = std::move(id);
  s.activity = activity;
  s.who = "Ana";
  s.can_end = true;
  return s;
}

approval::Asking question(std::string id) {
  approval::Asking q;
  q.id = std::move(id);
  q.activity = presence::Activity::viewing;
  q.who = "Ben";
  q.until = 100;
  return q;
}

std::vector<std::string> answered_ids(Shared& state) {
  return *state.with([](State& s) {
    std::vector<std::string> ids;
    for (const auto& q : unanswered(s)) ids.push_back(q.id);
    return ids;
  });
}

// The marks that a click leaves, and how long each one lasts.
TEST(NoticeUpdate, AnsweredQuestionsStayHiddenForTenSecondsWhileListed) {
  ManualClock clock;
  Shared state;
  std::vector<approval::Asking> asking = {question("1"), question("2")};
  update(state, clock, {}, asking);
  (void)state.with([&](State& s) { s.answered["1"] = clock.steady_now(); });
  clock.advance(9s + 999ms);
  update(state, clock, {}, asking);
  EXPECT_THAT(answered_ids(state), ElementsAre("2"));
  clock.advance(1ms);
  update(state, clock, {}, asking);
  EXPECT_THAT(answered_ids(state), ElementsAre("1", "2"));
}

TEST(NoticeUpdate, EndingMovesToEndedWhenTheSessionGoesAndEndedIsKeptSixtySeconds) {
  ManualClock clock;
  Shared state;
  update(state, clock, std::vector{session("1"), session("2")}, {});
  (void)state.with([&](State& s) { s.ending["1"] = clock.steady_now(); });
  clock.advance(2s);
  update(state, clock, std::vector{session("2")}, {});
  state.with([](State& s) {
    EXPECT_FALSE(s.ending.contains("1"));
    EXPECT_TRUE(s.ended.contains("1"));
  });
  clock.advance(59s + 999ms);
  update(state, clock, std::vector{session("2")}, {});
  EXPECT_TRUE(*state.with([](State& s) { return s.ended.contains("1"); }));
  clock.advance(1ms);
  update(state, clock, std::vector{session("2")}, {});
  EXPECT_FALSE(*state.with([](State& s) { return s.ended.contains("1"); }));
}

TEST(NoticeUpdate, EndingLastsTenSecondsWhileTheSessionIsListed) {
  ManualClock clock;
  Shared state;
  update(state, clock, std::vector{session("1")}, {});
  (void)state.with([&](State& s) { s.ending["1"] = clock.steady_now(); });
  clock.advance(9s);
  update(state, clock, std::vector{session("1")}, {});
  EXPECT_TRUE(*state.with([](State& s) { return s.ending.contains("1"); }));
  clock.advance(1s);
  update(state, clock, std::vector{session("1")}, {});
  EXPECT_FALSE(*state.with([](State& s) { return s.ending.contains("1") || s.ended.contains("1"); }));
}

TEST(NoticeUpdate, NoteLastsEightSeconds) {
  ManualClock clock;
  Shared state;
  (void)state.with([&](State& s) { s.note = Note{"failed", clock.steady_now()}; });
  clock.advance(8s);
  update(state, clock, {}, {});
  EXPECT_TRUE(*state.with([](State& s) { return s.note.has_value(); }));
  clock.advance(1ms);
  update(state, clock, {}, {});
  EXPECT_FALSE(*state.with([](State& s) { return s.note.has_value(); }));
}

TEST(NoticeState, APoisonedStateShowsNothingAndGivesNoRefresh) {
  ManualClock clock;
  Shared state;
  update(state, clock, {}, std::vector{question("1")});
  (void)state.with([](State& s) { s.refresh = true; });
  state.poison();
  update(state, clock, {}, std::vector{question("2")});
  EXPECT_FALSE(take_refresh(state));
  EXPECT_EQ(bar(state, true), std::nullopt);
}

TEST(NoticeState, TakeRefreshClearsIt) {
  Shared state;
  (void)state.with([](State& s) { s.refresh = true; });
  EXPECT_TRUE(take_refresh(state));
  EXPECT_FALSE(take_refresh(state));
}

TEST(NoticeTooltip, QuestionFirstThenSessionSummaryElseNone) {
  EXPECT_EQ(tooltip({}, {}), std::nullopt);
  EXPECT_EQ(tooltip(std::vector{session("1")}, {}), "Korvan - Ana is viewing this screen");
  EXPECT_EQ(tooltip(std::vector{session("1"), session("2", presence::Activity::terminal)}, {}),
            "Korvan - Ana is viewing this screen (and 1 more)");
  EXPECT_EQ(tooltip(std::vector{session("1")}, std::vector{question("9")}), "Korvan - Ben wants to see this screen");
}

// The bar's size: 20 + 30 x rows (at most four and one "more" line) + 32 x questions + 22 with a note.
TEST(NoticeBar, TitleAndHeightFollowWhatItShows) {
  ManualClock clock;
  struct Case {
    int sessions, questions;
    bool note, show;
    std::optional<float> height;
    std::string title;
  };
  const Case cases[] = {
      {0, 0, false, true, std::nullopt, ""},
      {0, 1, false, true, 52, "Korvan - someone is asking to connect"},
      {6, 0, false, true, 170, "Korvan - someone is connected"},
      {4, 0, false, true, 140, "Korvan - someone is connected"},
      {3, 0, false, false, std::nullopt, ""},
      {3, 1, true, false, 74, "Korvan - someone is asking to connect"},
      {1, 2, true, true, 20 + 30 + 64 + 22, "Korvan - someone is asking to connect"},
  };
  for (const Case& c : cases) {
    Shared state;
    std::vector<presence::RemoteSession> sessions;
    for (int i = 0; i < c.sessions; ++i) sessions.push_back(session(std::to_string(i)));
    std::vector<approval::Asking> asking;
    for (int i = 0; i < c.questions; ++i) asking.push_back(question("q" + std::to_string(i)));
    update(state, clock, sessions, asking);
    if (c.note) (void)state.with([&](State& s) { s.note = Note{"x", clock.steady_now()}; });
    std::optional<Bar> b = bar(state, c.show);
    SCOPED_TRACE(::testing::Message() << c.sessions << " sessions, " << c.questions << " questions");
    ASSERT_EQ(b.has_value(), c.height.has_value());
    if (!b) continue;
    EXPECT_EQ(b->height, *c.height);
    EXPECT_EQ(b->width, 520);
    EXPECT_EQ(b->title, c.title);
  }
}

// A status listing a flood of sessions: the bar stays five rows high and the tooltip names one.
TEST(NoticeBar, AFloodOfSessionsKeepsTheBarSmall) {
  ManualClock clock;
  Shared state;
  std::vector<presence::RemoteSession> sessions;
  for (int i = 0; i < 10'000; ++i) sessions.push_back(session(std::to_string(i)));
  for (int round = 0; round < 3; ++round) update(state, clock, sessions, {});
  EXPECT_EQ(bar(state, true)->height, 170);
  EXPECT_EQ(tooltip(sessions, {}), "Korvan - Ana is viewing this screen (and 9999 more)");
}

TEST(NoticeText, SecondsLeftNeverBelowZeroAndMoreLine) {
  EXPECT_EQ(seconds_left(120, 100), "20 s");
  EXPECT_EQ(seconds_left(100, 130), "0 s");
  EXPECT_EQ(more_line(2, true), "and 2 more - open Korvan from the tray to see them all");
  EXPECT_EQ(more_line(2, false), "and 2 more - open Korvan from the applications menu to see them all");
  EXPECT_THAT(since_text(0), StartsWith("since "));
  EXPECT_EQ(since_text(UINT64_MAX), "");
}

// The click workers against the fake service.
class NoticeWorkers : public ::testing::Test {
 protected:
  void SetUp() override {
    workers.clock = &clock;
    workers.repaint = [count = repaints] { ++*count; };
    update(*state, clock, std::vector{session("5")}, std::vector{question("7")});
  }
  bool settled() {
    return testing::eventually([&] { return repaints->load() > 0; });
  }

  testing::FakeHostService service;
  ManualClock clock;
  std::shared_ptr<Shared> state = std::make_shared<Shared>();
  std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);
  Workers workers;
};

TEST_F(NoticeWorkers, AnsweredHidesTheRowAndAsksForAStatus) {
  service.answer("{\"type\":\"answered\"}\n");
  answer(state, "7", true, workers);
  EXPECT_THAT(answered_ids(*state), ElementsAre());
  ASSERT_TRUE(settled());
  EXPECT_THAT(service.requests(), ElementsAre("{\"type\":\"answer_approval\",\"id\":\"7\",\"allow\":true}\n"));
  EXPECT_TRUE(take_refresh(*state));
  EXPECT_THAT(answered_ids(*state), ElementsAre());
}

TEST_F(NoticeWorkers, FailedAnswersBringTheRowBackWithANote) {
  struct Case {
    std::optional<std::string> reply;  // none: the service closes without answering
    std::string note;
  };
  const Case cases[] = {
      {"{\"type\":\"error\",\"message\":\"That question has already ended.\"}\n", "That question has already ended."},
      {"{\"type\":\"ended\"}\n", "The service gave an answer this window does not know."},
      {"not json\n", "The Korvan service did not answer: unreadable reply from the service"},
      {std::nullopt, "The Korvan service did not answer: the service closed the connection without answering"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    repaints->store(0);
    if (c.reply) {
      service.answer(*c.reply);
    } else {
      service.answer("");
    }
    answer(state, "7", false, workers);
    ASSERT_TRUE(settled());
    EXPECT_THAT(answered_ids(*state), ElementsAre("7"));
    std::string note = *state->with([](State& s) { return s.note ? s.note->text : ""; });
    EXPECT_THAT(note, StartsWith(c.note));
    EXPECT_FALSE(take_refresh(*state));
  }
}

TEST_F(NoticeWorkers, ASilentServiceShowsEndingThenEndAgainWithTheNote) {
  service.stay_silent();
  workers.service.timeout = 300ms;
  end(state, "5", workers);
  // The request waits on the silent service: "Ending..." shows meanwhile.
  EXPECT_TRUE(*state->with([](State& s) { return s.ending.contains("5"); }));
  ASSERT_TRUE(settled());
  state->with([](State& s) {
    EXPECT_FALSE(s.ending.contains("5"));
    ASSERT_TRUE(s.note);
    EXPECT_THAT(s.note->text, StartsWith("The Korvan service did not answer: waiting for the service to answer"));
  });
}

TEST_F(NoticeWorkers, EndWithNoServiceShowsEndAgainAndTheNote) {
  testing::ScopedEnv gone("QUILLMAR_RUNTIME_DIR", "/nonexistent-korvan-test");
  end(state, "5", workers);
  ASSERT_TRUE(settled());
  state->with([](State& s) {
    EXPECT_FALSE(s.ending.contains("5"));
    ASSERT_TRUE(s.note);
    EXPECT_THAT(s.note->text, StartsWith("The Korvan service did not answer: connecting to the Korvan service"));
  });
}

TEST_F(NoticeWorkers, EndedAsksForAStatus) {
  service.answer("{\"type\":\"ended\"}\n");
  end(state, "5", workers);
  ASSERT_TRUE(settled());
  EXPECT_THAT(service.requests(), ElementsAre("{\"type\":\"end_session\",\"id\":\"5\"}\n"));
  EXPECT_TRUE(take_refresh(*state));
}

}  // namespace
}  // namespace korvan::host_ui::notice
