#include "host_window/privacy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/clock/manual_clock.h"

namespace korvan::host_ui::privacy {
namespace {

using namespace std::chrono_literals;

presence::RemoteSession session(std::string id, presence::Activity activity) {
  presence::RemoteSession s;
  s.id = std::move(id);
  s.activity = activity;
  s.blank = true;
  s.lock_after = true;
  return s;
}

TEST(PrivacyDesktops, OnlyScreenSessionsAndNoFlagsOnThisPlatform) {
  using presence::Activity;
  const std::vector<presence::RemoteSession> sessions = {
      session("1", Activity::viewing),      session("2", Activity::terminal), session("3", Activity::controlling),
      session("4", Activity::copying_from), session("5", Activity::copying_to), session("6", Activity::other)};
  EXPECT_EQ(screen_desktops(sessions), (std::vector<Desktop>{{"1", false, false}, {"3", false, false}}));
}

TEST(PrivacySilence, TheListIsClearedAfterThirtySecondsWithoutAStatus) {
  ManualClock clock;
  notice::Shared notice;
  Privacy p;
  EXPECT_FALSE(p.answered(clock.steady_now(), {{"1", false, false}}, false, false, notice));
  EXPECT_FALSE(p.unanswered(clock.steady_now()));
  clock.advance(29s + 999ms);
  EXPECT_FALSE(p.unanswered(clock.steady_now()));
  EXPECT_EQ(p.desktops.size(), 1u);
  clock.advance(1ms);
  EXPECT_FALSE(p.unanswered(clock.steady_now()));
  EXPECT_TRUE(p.desktops.empty());
  EXPECT_EQ(p.hold_until, std::nullopt);
}

TEST(PrivacySilence, AStatusStopsTheSilenceClock) {
  ManualClock clock;
  notice::Shared notice;
  Privacy p;
  (void)p.answered(clock.steady_now(), {{"1", false, false}}, false, false, notice);
  (void)p.unanswered(clock.steady_now());
  clock.advance(20s);
  (void)p.answered(clock.steady_now(), {{"1", false, false}}, false, false, notice);
  EXPECT_EQ(p.silent_since, std::nullopt);
  (void)p.unanswered(clock.steady_now());
  clock.advance(20s);
  (void)p.unanswered(clock.steady_now());
  EXPECT_EQ(p.desktops.size(), 1u);
}

// The lock rules as the tracker has them, for a platform that could lock: a session with
// lock_after that ends away from the computer locks it; one ended here does not.
TEST(PrivacyLock, EndedElsewhereLocksEndedHereDoesNot) {
  ManualClock clock;
  notice::Shared notice;
  {
    Privacy p;
    (void)p.answered(clock.steady_now(), {{"1", true, true}}, false, false, notice);
    EXPECT_TRUE(p.answered(clock.steady_now(), {}, false, false, notice));
    EXPECT_EQ(p.hold_until, clock.steady_now() + 3s);
  }
  {
    Privacy p;
    (void)notice.with([&](notice::State& s) { s.ended["1"] = clock.steady_now(); });
    (void)p.answered(clock.steady_now(), {{"1", false, true}}, false, false, notice);
    EXPECT_FALSE(p.answered(clock.steady_now(), {}, false, false, notice));
    EXPECT_FALSE(p.lock_pending);
  }
  {
    // Two sessions: the lock waits for the last one.
    Privacy p;
    notice::Shared fresh;
    (void)p.answered(clock.steady_now(), {{"1", false, true}, {"2", false, false}}, false, false, fresh);
    EXPECT_FALSE(p.answered(clock.steady_now(), {{"2", false, false}}, false, false, fresh));
    EXPECT_TRUE(p.lock_pending);
    EXPECT_TRUE(p.answered(clock.steady_now(), {}, false, false, fresh));
  }
}

}  // namespace
}  // namespace korvan::host_ui::privacy
