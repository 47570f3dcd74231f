#include "approval/ask_first.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async/sync.h"
#include "async/task.h"
#include "async/time.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::approval {
namespace {

using namespace std::chrono_literals;
using presence::Activity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::string_view kAnaTerminal = "Ana wants to open a terminal on this computer";

// A gate on a manual clock, with the host policy's `ask` switch on and a window that polled
// just now, and the lines logged while the test runs.
class GateTest : public ::testing::Test {
 protected:
  GateTest() {
    policy::HostPolicy p;
    p.ask = true;
    policy->replace(p);
    approvals->window_seen(std::nullopt);
  }

  // Starts the gate on its own task and returns once its question is waiting for an answer (it
  // is listed and its time-out is armed on the clock).
  async::JoinHandle<Status> start(std::optional<std::string> who = "Ana",
                                  Activity activity = Activity::terminal) {
    size_t before = approvals->waiting_for(std::nullopt).size();
    auto handle = async::spawn(rt.executor(), gate.allow(activity, std::move(who), std::nullopt));
    EXPECT_TRUE(testing::eventually([&] { return approvals->waiting_for(std::nullopt).size() > before; }));
    EXPECT_TRUE(clock.wait_for_deadlines(before + 1));
    return handle;
  }
  Result<Status> finish(async::JoinHandle<Status>& handle) {
    return testing::run_task(rt, handle.join());
  }
  Status allow_now(std::optional<std::string> who = "Ana", Activity activity = Activity::terminal) {
    return testing::run_task(rt, gate.allow(activity, std::move(who), std::nullopt));
  }
  static std::optional<Refused> refusal(const Status& st) {
    if (st) return std::nullopt;
    const Refused* r = st.error().find<Refused>();
    return r ? std::optional<Refused>(*r) : std::nullopt;
  }
  size_t entered() { return approvals->lock()->waiting.size(); }

  log::Capture capture;
  ManualClock clock;
  policy::PolicyHandle policy = std::make_shared<policy::LockedPolicy>();
  std::shared_ptr<Approvals> approvals = Approvals::create(clock);
  AskFirst gate{policy, approvals, 20s};
  async::Runtime rt;  // first to go: no task outlives the clock and the registry
};

TEST_F(GateTest, WithAskOffTheGateAllowsAtOnceAndAsksNothing) {
  policy->replace(policy::HostPolicy{});
  EXPECT_FALSE(gate.asks());
  Status st = allow_now();
  EXPECT_TRUE(st);
  EXPECT_EQ(approvals->lock()->counter, 0u);
  EXPECT_THAT(capture.lines(), IsEmpty());
}

TEST_F(GateTest, AsksFailsClosedWithoutAPolicy) {
  EXPECT_TRUE(gate.asks());
  AskFirst no_policy{nullptr, approvals, 20s};
  EXPECT_TRUE(no_policy.asks());
  AskFirst no_registry{policy, nullptr, 20s};
  Status st = testing::run_task(rt, no_registry.allow(Activity::viewing, std::nullopt, std::nullopt));
  EXPECT_EQ(refusal(st), Refused::NobodyThere);
}

TEST_F(GateTest, AnsweredYes) {
  auto handle = start();
  auto asked = approvals->waiting_for(std::nullopt);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], (Asking{"1", Activity::terminal, "Ana", std::nullopt, 1'800'000'020}));
  ASSERT_TRUE(approvals->answer("1", true, std::nullopt).has_value());
  auto got = finish(handle);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got);
  EXPECT_EQ(entered(), 0u);
  EXPECT_THAT(capture.lines(),
              ElementsAre(log::Line{"INFO", fmt::format("Asking the person at the computer: {}", kAnaTerminal)},
                          log::Line{"INFO", fmt::format("Allowed at the computer: {}", kAnaTerminal)}));
}

TEST_F(GateTest, AnsweredNo) {
  auto handle = start(std::nullopt, Activity::viewing);
  ASSERT_TRUE(approvals->answer("1", false, std::nullopt).has_value());
  auto got = finish(handle);
  ASSERT_TRUE(got);
  EXPECT_EQ(refusal(*got), Refused::Declined);
  EXPECT_EQ(got->error().message(), "The person at the computer did not allow this session.");
  EXPECT_EQ(entered(), 0u);
  EXPECT_THAT(capture.lines(),
              ElementsAre(log::Line{"INFO", "Asking the person at the computer: Someone wants to see this screen"},
                          log::Line{"INFO", "Not allowed at the computer (Declined): Someone wants to see this screen"}));
}

TEST_F(GateTest, UnansweredAfterTheWholeWait) {
  auto handle = start();
  clock.advance(19'900ms);
  EXPECT_FALSE(handle.is_finished());
  EXPECT_THAT(approvals->waiting_for(std::nullopt), ::testing::SizeIs(1));
  clock.advance(100ms);
  auto got = finish(handle);
  ASSERT_TRUE(got);
  EXPECT_EQ(refusal(*got), Refused::Unanswered);
  EXPECT_EQ(got->error().message(), "Nobody at the computer allowed this session within 20 seconds.");
  EXPECT_EQ(entered(), 0u);
  EXPECT_EQ(approvals->answer("1", true, std::nullopt), std::nullopt);  // given up and withdrawn
  EXPECT_THAT(capture.lines(),
              ElementsAre(log::Line{"INFO", fmt::format("Asking the person at the computer: {}", kAnaTerminal)},
                          log::Line{"INFO", fmt::format("Not allowed at the computer (Unanswered): {}", kAnaTerminal)}));
}

TEST_F(GateTest, TheUnansweredSentenceSaysTwentySecondsWhateverTheWait) {
  gate.wait = 5500ms;
  auto handle = start();
  EXPECT_EQ(approvals->waiting_for(std::nullopt).front().until, 1'800'000'005u);  // whole seconds
  clock.advance(5500ms);
  auto got = finish(handle);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error().message(), "Nobody at the computer allowed this session within 20 seconds.");
}

TEST_F(GateTest, NobodyThereRefusesAtOnceAndUsesNoNumber) {
  clock.advance(6s);
  Status st = allow_now(std::nullopt, Activity::viewing);
  EXPECT_EQ(refusal(st), Refused::NobodyThere);
  EXPECT_EQ(st.error().message(),
            "This computer asks before each session, and nobody is signed in at it to allow one.");
  EXPECT_EQ(approvals->lock()->counter, 0u);
  EXPECT_EQ(entered(), 0u);
  EXPECT_EQ(clock.pending_deadlines(), 0u);
  EXPECT_THAT(capture.lines(),
              ElementsAre(log::Line{"INFO", "Not allowed at the computer (NobodyThere): Someone wants to see this screen"}));

  // The next question, once a window polls again, is still number 1.
  approvals->window_seen(std::nullopt);
  auto handle = start();
  EXPECT_THAT(approvals->waiting_for(std::nullopt), ElementsAre(::testing::Field(&Asking::id, "1")));
  ASSERT_TRUE(approvals->answer("1", true, std::nullopt));
  ASSERT_TRUE(finish(handle));

  // A window of no particular user does not answer a question addressed to user 501.
  Status for_501 = testing::run_task(rt, gate.allow(Activity::terminal, std::nullopt, 501));
  EXPECT_EQ(refusal(for_501), Refused::NobodyThere);
  EXPECT_EQ(approvals->lock()->counter, 1u);
}

TEST_F(GateTest, QuestionsAreNumberedInTurnAndListedInOrder) {
  auto first = start("Ana");
  auto second = start("Bo", Activity::controlling);
  EXPECT_THAT(approvals->waiting_for(std::nullopt),
              ElementsAre(Asking{"1", Activity::terminal, "Ana", std::nullopt, 1'800'000'020},
                          Asking{"2", Activity::controlling, "Bo", std::nullopt, 1'800'000'020}));
  EXPECT_TRUE(approvals->holds_input_to(std::nullopt));
  ASSERT_TRUE(approvals->answer(" 2 ", false, std::nullopt));
  ASSERT_TRUE(approvals->answer("+1", true, std::nullopt));
  auto a = finish(first);
  auto b = finish(second);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a);
  EXPECT_EQ(refusal(*b), Refused::Declined);
  EXPECT_FALSE(approvals->holds_input_to(std::nullopt));
}

TEST_F(GateTest, UntilFollowsTheWallClockAndIsTheWaitBefore1970) {
  clock.set_system(Clock::SystemPoint(-30s));
  auto handle = start();
  EXPECT_EQ(approvals->waiting_for(std::nullopt).front().until, 20u);
  clock.advance(20s);
  ASSERT_TRUE(finish(handle));
}

// The session manager races the gate against its own cancellation: the cancelled gate leaves no
// question behind and writes neither closing line.
TEST_F(GateTest, ACancelledGateWithdrawsItsQuestionAndLogsNoOutcome) {
  async::WatchedBool cancelled;
  auto raced = async::spawn(rt.executor(), [](AskFirst gate, async::WatchedBool cancelled) -> async::Task<int> {
    auto r = co_await async::race(gate.allow(Activity::terminal, "Ana", std::nullopt), cancelled.wait_for(true));
    co_return static_cast<int>(r.index());
  }(gate, cancelled));
  ASSERT_TRUE(testing::eventually([&] { return !approvals->waiting_for(std::nullopt).empty(); }));
  cancelled.set(true);
  auto winner = testing::run_task(rt, raced.join());
  ASSERT_TRUE(winner);
  EXPECT_EQ(*winner, 1);
  EXPECT_EQ(entered(), 0u);
  EXPECT_FALSE(approvals->holds_input_to(std::nullopt));
  EXPECT_EQ(approvals->answer("1", true, std::nullopt), std::nullopt);
  EXPECT_THAT(capture.lines(),
              ElementsAre(log::Line{"INFO", fmt::format("Asking the person at the computer: {}", kAnaTerminal)}));

  // And a task aborted while its gate waits.
  auto handle = start();
  handle.abort();
  auto got = finish(handle);
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().find<async::JoinError>(), nullptr);
  EXPECT_EQ(got.error().find<async::JoinError>()->kind, async::JoinError::Kind::Cancelled);
  EXPECT_EQ(entered(), 0u);
  EXPECT_EQ(capture.count("Asking the person at the computer: Ana wants to open a terminal on this computer"), 2u);
  EXPECT_EQ(capture.lines().size(), 2u);
}

// Gates asking from many tasks while windows poll, list and answer from other threads. Built
// with ThreadSanitizer by scripts/tsan.
TEST(ApprovalsStorm, GatesAskWhileWindowsPollListAndAnswer) {
  async::Runtime rt;
  auto approvals = Approvals::create(real_clock());
  auto policy = std::make_shared<policy::LockedPolicy>();
  policy::HostPolicy p;
  p.ask = true;
  policy->replace(p);
  AskFirst gate{policy, approvals, 20s};
  approvals->window_seen(std::nullopt);

  constexpr int kGates = 64;
  std::vector<async::JoinHandle<Status>> handles;
  for (int i = 0; i < kGates; ++i) {
    handles.push_back(async::spawn(rt.executor(), gate.allow(Activity::viewing, std::to_string(i), std::nullopt)));
  }
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> windows;
  for (int w = 0; w < 3; ++w) {
    windows.emplace_back([&, w] {
      while (!stop.load()) {
        approvals->window_seen(std::nullopt);
        (void)approvals->holds_input_to(std::nullopt);
        for (const Asking& a : approvals->waiting_for(std::nullopt)) {
          uint64_t n = std::stoull(a.id);
          if (n % 3 != static_cast<uint64_t>(w)) continue;
          if (approvals->answer(a.id, n % 2 == 0, std::nullopt)) answered.fetch_add(1);
        }
      }
    });
  }
  int allowed = 0;
  int declined = 0;
  for (auto& h : handles) {
    auto got = testing::run_task(rt, h.join());
    ASSERT_TRUE(got);
    if (*got) {
      ++allowed;
    } else {
      EXPECT_EQ(got->error().find<Refused>() ? *got->error().find<Refused>() : Refused::Unanswered,
                Refused::Declined);
      ++declined;
    }
  }
  stop = true;
  for (auto& t : windows) t.join();
  EXPECT_EQ(answered.load(), kGates);
  EXPECT_EQ(allowed, kGates / 2);
  EXPECT_EQ(declined, kGates / 2);
  EXPECT_THAT(approvals->lock()->waiting, IsEmpty());
}

}  // namespace
}  // namespace korvan::approval
