#include "presence/presence.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/clock/manual_clock.h"

namespace korvan::presence {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> ids(const std::vector<RemoteSession>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id);
  return out;
}

// Sets `*flag` when destroyed: tells whether an end action (and what it owns) was dropped.
struct DropMark {
  std::shared_ptr<std::atomic<bool>> flag;
  ~DropMark() {
    if (flag) *flag = true;
  }
};

class PresenceTest : public ::testing::Test {
 protected:
  ManualClock clock;
  std::shared_ptr<Presence> registry = Presence::create(clock);
};

TEST_F(PresenceTest, NumbersStartAtOneAndKeepRisingAfterSessionsEnd) {
  std::optional<Held> first = registry->begin(Activity::terminal, "Ana");
  EXPECT_EQ(first->id(), 1u);
  first.reset();
  Held second = registry->begin(Activity::viewing, std::nullopt);
  Held third = registry->begin(Activity::copying_to, std::nullopt);
  EXPECT_EQ(second.id(), 2u);
  EXPECT_THAT(ids(registry->all()), ElementsAre("2", "3"));
}

TEST_F(PresenceTest, BeginRecordsTheStartOnTheWallClockAndNothingElse) {
  Held held = registry->begin(Activity::terminal, "Ana");
  RemoteSession want;
  want.id = "1";
  want.activity = Activity::terminal;
  want.who = "Ana";
  want.since = 1'800'000'000;
  EXPECT_THAT(registry->all(), ElementsAre(want));

  clock.set_system(Clock::SystemPoint(-10s));
  Held early = registry->begin(Activity::other, std::nullopt);
  EXPECT_EQ(registry->all().back().since, 0u);
}

TEST_F(PresenceTest, AFileCopyCannotBeEndedAndStaysListed) {
  Held copy = registry->begin(Activity::copying_from, std::nullopt);
  EXPECT_FALSE(registry->all().front().can_end);
  EXPECT_EQ(registry->end("1"), std::unexpected(NotEnded::NoEndAction));
  EXPECT_THAT(ids(registry->all()), ElementsAre("1"));
}

TEST_F(PresenceTest, EndingCallsTheActionOnceAndLeavesTheSessionToItsOwner) {
  int calls = 0;
  Held held = registry->begin(Activity::terminal, "Ana").with_end([&] { ++calls; });
  auto ended = registry->end("1");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ended->sentence(), "Ana has a terminal open on this computer");
  EXPECT_TRUE(ended->can_end);
  EXPECT_THAT(ids(registry->all()), ElementsAre("1"));  // until the owner lets go
  held.release();
  EXPECT_THAT(registry->all(), IsEmpty());
  EXPECT_EQ(registry->end("1"), std::unexpected(NotEnded::NoSuchSession));
  EXPECT_EQ(calls, 1);
}

TEST_F(PresenceTest, EndReadsOnlyDecimalIds) {
  int calls = 0;
  Held held = registry->begin(Activity::terminal, std::nullopt).with_end([&] { ++calls; });
  for (std::string_view id : {"1", " 1 ", "\t+1\n", "+01", "\u30001"}) {
    EXPECT_TRUE(registry->end(id).has_value()) << id;
  }
  EXPECT_EQ(calls, 5);
  for (std::string_view id : {"", "+", "-1", "1a", "0x1", "1 1", "++1", "2", "0", "18446744073709551617"}) {
    EXPECT_EQ(registry->end(id), std::unexpected(NotEnded::NoSuchSession)) << id;
  }
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(parse_id("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_id("18446744073709551616"), std::nullopt);
}

TEST_F(PresenceTest, ChangesAimedAtAReleasedSessionDoNothing) {
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  bool called = false;
  Held held = registry->begin(Activity::viewing, std::nullopt);
  uint64_t id = held.id();
  held.release();
  EXPECT_EQ(held.id(), 0u);
  Held late = std::move(held).with_end([&called, mark = std::make_shared<DropMark>(DropMark{dropped})] { called = true; });
  EXPECT_TRUE(*dropped);
  EXPECT_FALSE(called);
  registry->set_activity(id, Activity::controlling);
  registry->set_privacy(id, true, true);
  EXPECT_THAT(registry->all(), IsEmpty());

  // Numbers are never reused: a change aimed at the released one leaves a newer session alone.
  Held live = registry->begin(Activity::viewing, std::nullopt);
  registry->set_activity(id, Activity::controlling);
  EXPECT_EQ(registry->all().front().activity, Activity::viewing);
}

TEST_F(PresenceTest, GuardAndRegistryChangesShowInTheList) {
  auto first_dropped = std::make_shared<std::atomic<bool>>(false);
  int first_calls = 0;
  int second_calls = 0;
  Held held = registry->begin(Activity::viewing, "Ana")
                  .showing(501)
                  .with_end([&first_calls, mark = std::make_shared<DropMark>(DropMark{first_dropped})] { ++first_calls; })
                  .with_end([&second_calls] { ++second_calls; });
  EXPECT_TRUE(*first_dropped);  // replaced, never called
  registry->set_activity(held.id(), Activity::controlling);
  registry->set_privacy(held.id(), true, false);
  RemoteSession s = registry->all().front();
  EXPECT_EQ(s.user, 501u);
  EXPECT_EQ(s.activity, Activity::controlling);
  EXPECT_TRUE(s.can_end);
  EXPECT_TRUE(s.blank);
  EXPECT_FALSE(s.lock_after);
  ASSERT_TRUE(registry->end(s.id).has_value());
  EXPECT_EQ(first_calls, 0);
  EXPECT_EQ(second_calls, 1);
}

TEST_F(PresenceTest, MovedGuardsOwnTheirSessionOnce) {
  Held a = registry->begin(Activity::terminal, std::nullopt);
  Held b = std::move(a);
  a.release();  // moved from: owns nothing
  EXPECT_THAT(ids(registry->all()), ElementsAre("1"));
  Held c = registry->begin(Activity::terminal, std::nullopt);
  c = std::move(b);  // session 2 goes, session 1 now belongs to c
  EXPECT_THAT(ids(registry->all()), ElementsAre("1"));
  EXPECT_EQ(c.id(), 1u);
}

TEST_F(PresenceTest, ForDeskHidesOnlyScreensOfAnotherUser) {
  Held others_screen = registry->begin(Activity::controlling, "A").showing(502);
  Held terminal = registry->begin(Activity::terminal, "B").showing(502);
  Held unrecorded = registry->begin(Activity::viewing, "C");
  Held own_screen = registry->begin(Activity::viewing, "D").showing(501);
  Held copy = registry->begin(Activity::copying_to, "E");
  EXPECT_THAT(ids(registry->for_desk(501)), ElementsAre("2", "3", "4", "5"));
  EXPECT_THAT(ids(registry->for_desk(502)), ElementsAre("1", "2", "3", "5"));
  EXPECT_THAT(ids(registry->for_desk(std::nullopt)), ElementsAre("1", "2", "3", "4", "5"));
}

// The end action releases its own guard: it runs after the registry's lock is let go, so the
// release can take the lock.
TEST_F(PresenceTest, AnEndActionMayReleaseItsOwnGuard) {
  auto slot = std::make_shared<std::optional<Held>>();
  *slot = registry->begin(Activity::terminal, "Ana").with_end([slot] { slot->reset(); });
  // The action owns the slot that owns the guard: a cycle the end breaks.
  ASSERT_TRUE(registry->end("1").has_value());
  EXPECT_THAT(registry->all(), IsEmpty());
}

// Dropping an end action may release other guards it owns: the drop happens outside the lock.
TEST_F(PresenceTest, ReleasingAGuardDropsItsActionOutsideTheLock) {
  auto inner = std::make_shared<Held>(registry->begin(Activity::copying_to, std::nullopt));
  std::optional<Held> outer = registry->begin(Activity::terminal, std::nullopt).with_end([inner] {});
  inner.reset();
  EXPECT_THAT(ids(registry->all()), ElementsAre("1", "2"));
  outer.reset();
  EXPECT_THAT(registry->all(), IsEmpty());

  // And when with_end replaces an action, or drops one given too late.
  auto owned = std::make_shared<Held>(registry->begin(Activity::copying_to, std::nullopt));
  Held h = registry->begin(Activity::terminal, std::nullopt).with_end([owned] {});
  owned.reset();
  h = std::move(h).with_end([] {});
  EXPECT_THAT(ids(registry->all()), ElementsAre("4"));
  auto late = std::make_shared<Held>(registry->begin(Activity::copying_to, std::nullopt));
  h.release();
  Held gone = std::move(h).with_end([late] {});
  late.reset();
  EXPECT_THAT(registry->all(), IsEmpty());
}

TEST(PresenceGlobal, EveryThreadGetsTheSameRegistry) {
  std::vector<std::thread> threads;
  std::vector<Presence*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = global().get(); });
  }
  for (auto& t : threads) t.join();
  for (Presence* p : seen) EXPECT_EQ(p, global().get());
}

// Owners whose end action drops their own guard, ended from other threads while sessions come
// and go and host windows list them. Built with ThreadSanitizer by scripts/tsan.
TEST(PresenceStorm, EndActionsDropTheirOwnGuardsFromOtherThreads) {
  auto registry = Presence::create(real_clock());
  constexpr int kSessions = 400;
  struct Owner {
    std::mutex mu;
    std::optional<Held> held;
    std::atomic<int> ended{0};
  };
  std::vector<std::shared_ptr<Owner>> owners;
  for (int i = 0; i < kSessions; ++i) {
    auto owner = std::make_shared<Owner>();
    std::weak_ptr<Owner> weak = owner;
    Held held = registry->begin(Activity::terminal, std::nullopt).with_end([weak] {
      if (auto o = weak.lock()) {
        o->ended.fetch_add(1);
        std::lock_guard lock(o->mu);
        o->held.reset();
      }
    });
    std::lock_guard lock(owner->mu);
    owner->held = std::move(held);
    owners.push_back(std::move(owner));
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; i < kSessions; i += 4) (void)registry->end(std::to_string(i + 1));
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      Held h = registry->begin(Activity::copying_to, std::nullopt).with_end([] {});
      registry->set_activity(h.id(), Activity::copying_from);
    }
  });
  threads.emplace_back([&] {
    while (!stop) (void)RemoteSession::summary(registry->for_desk(501));
  });
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  for (size_t t = 4; t < threads.size(); ++t) threads[t].join();

  for (const auto& o : owners) {
    EXPECT_EQ(o->ended.load(), 1);
    std::lock_guard lock(o->mu);
    EXPECT_FALSE(o->held.has_value());
  }
  EXPECT_THAT(registry->all(), IsEmpty());
}

}  // namespace
}  // namespace korvan::presence
