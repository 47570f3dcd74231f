#include "host_window/join_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "support/async/eventually.h"
#include "support/clock/manual_clock.h"

namespace korvan::host_ui::app {
namespace {

using namespace std::chrono_literals;

protocol::ClaimView view(std::string url = "https://korvan.example/c/1", std::string match = "12-34") {
  return protocol::ClaimView{std::move(url), std::move(match), 2'000'000'000};
}

// Scripted service answers; the counts say how often each call was made.
struct Script {
  std::mutex mu;
  std::deque<Result<protocol::ClaimView>> starts;
  std::deque<Result<claim::ClaimState>> statuses;
  std::atomic<int> started{0}, asked{0}, refused{0}, joined{0};
  std::string code;

  JoinSeams seams() {
    JoinSeams s;
    s.start_claim = [this]() -> Result<protocol::ClaimView> {
      std::lock_guard lock(mu);
      ++started;
      if (starts.empty()) return fail("no script");
      auto r = std::move(starts.front());
      starts.pop_front();
      return r;
    };
    s.claim_status = [this]() -> Result<claim::ClaimState> {
      std::lock_guard lock(mu);
      ++asked;
      if (statuses.empty()) return fail("no script");
      auto r = std::move(statuses.front());
      statuses.pop_front();
      return r;
    };
    s.refuse_claim = [this]() -> Result<claim::ClaimState> {
      ++refused;
      return claim::ClaimState(claim::Refused{});
    };
    s.join_with_code = [this](const std::string& c) -> Result<std::string> {
      {
        std::lock_guard lock(mu);
        code = c;
      }
      ++joined;
      return std::string("This computer has joined Acme.");
    };
    s.join_with_claim = [this]() -> Result<std::string> {
      ++joined;
      return fail(Error("This computer did not join.").context("the step"));
    };
    return s;
  }
};

class JoinViewTest : public ::testing::Test {
 protected:
  // A worker left running would outlive the script it calls.
  void TearDown() override {
    if (join.claim_worker) EXPECT_TRUE(testing::eventually([&] { return join.claim_worker->finished(); }));
    if (join.join_worker) EXPECT_TRUE(testing::eventually([&] { return join.join_worker->finished(); }));
  }
  void tend() { join.tend_claim(clock.steady_now(), seams); }
  // Lets the running claim worker finish and collects it.
  void settle() {
    ASSERT_TRUE(join.claim_worker);
    ASSERT_TRUE(testing::eventually([&] { return join.claim_worker->finished(); }));
    tend();
  }

  ManualClock clock;
  Script script;
  JoinSeams seams = script.seams();
  JoinView join;
};

TEST_F(JoinViewTest, AClaimIsMadeShownAndPolledEveryThreeSeconds) {
  script.starts.push_back(view());
  tend();
  settle();
  ASSERT_TRUE(join.claim);
  ASSERT_TRUE(join.picture);
  EXPECT_EQ(join.claim_state, claim::ClaimState(claim::Pending{}));
  EXPECT_FALSE(join.claim_worker);
  clock.advance(2999ms);
  tend();
  EXPECT_FALSE(join.claim_worker);
  clock.advance(1ms);
  script.statuses.push_back(claim::ClaimState(claim::Pending{}));
  tend();
  settle();
  EXPECT_EQ(script.asked.load(), 1);
}

TEST_F(JoinViewTest, AFailedStartWaitsThirtySecondsAFailedStatusThree) {
  script.starts.push_back(fail(Error("busy").context("asking the server")));
  tend();
  settle();
  EXPECT_EQ(join.claim_error, "asking the server: busy");
  clock.advance(29s);
  tend();
  EXPECT_FALSE(join.claim_worker);
  clock.advance(1s);
  script.starts.push_back(view());
  tend();
  settle();
  EXPECT_FALSE(join.claim_error);

  clock.advance(3s);
  script.statuses.push_back(fail("no answer"));
  tend();
  settle();
  EXPECT_EQ(join.claim_error, "no answer");
  EXPECT_TRUE(join.claim);  // the claim stays
  clock.advance(2s);
  tend();
  EXPECT_FALSE(join.claim_worker);
  clock.advance(1s);
  tend();
  EXPECT_TRUE(join.claim_worker);
}

TEST_F(JoinViewTest, RefusedOrExpiredStartsANewClaimAtOnce) {
  for (claim::ClaimState gone : {claim::ClaimState(claim::Refused{}), claim::ClaimState(claim::Expired{})}) {
    JoinView fresh;
    std::swap(join, fresh);
    script.starts.push_back(view());
    tend();
    settle();
    clock.advance(3s);
    script.statuses.push_back(gone);
    tend();
    const int before = script.started.load();
    settle();  // collects the status, then starts a new claim in the same frame
    EXPECT_FALSE(join.claim);
    EXPECT_FALSE(join.picture);
    ASSERT_TRUE(join.claim_worker);
    ASSERT_TRUE(testing::eventually([&] { return script.started.load() == before + 1; }));
    ASSERT_TRUE(testing::eventually([&] { return join.claim_worker->finished(); }));
  }
}

TEST_F(JoinViewTest, TheSameClaimAgainKeepsItsPictureAndState) {
  script.starts.push_back(view());
  tend();
  settle();
  join.claim_state = claim::ClaimState(claim::Approved{"Acme", "Ana"});
  const uint64_t version = join.picture_version;
  // A start answered again with the same claim (as after a lost status).
  join.claim.reset();
  join.claim = view();
  join.claim_worker = std::make_unique<Worker<Asked>>([] { return Asked(ClaimStarted{view()}); });
  settle();
  EXPECT_EQ(join.picture_version, version);
  EXPECT_EQ(join.claim_state, claim::ClaimState(claim::Approved{"Acme", "Ana"}));
  // Another link: a new picture and a pending state.
  join.claim_worker = std::make_unique<Worker<Asked>>([] { return Asked(ClaimStarted{view("https://k.example/2")}); });
  settle();
  EXPECT_NE(join.picture_version, version);
  EXPECT_EQ(join.claim_state, claim::ClaimState(claim::Pending{}));
}

TEST_F(JoinViewTest, NotMeRefusesAndApprovedClearsTurnedDown) {
  script.starts.push_back(view());
  tend();
  settle();
  join.not_me();
  tend();
  EXPECT_TRUE(join.turned_down);
  EXPECT_FALSE(join.claim);
  settle();  // the refusal's answer: refused, so a new claim starts at once
  EXPECT_EQ(script.refused.load(), 1);
  ASSERT_TRUE(testing::eventually([&] { return join.claim_worker->finished(); }));
  script.starts.push_back(view());
  join.claim_worker = std::make_unique<Worker<Asked>>([] { return Asked(ClaimAnswer{claim::ClaimState(claim::Approved{"Acme", ""})}); });
  join.claim = view();
  settle();
  EXPECT_FALSE(join.turned_down);
  EXPECT_TRUE(join.approved());
}

TEST_F(JoinViewTest, ARefusedCodeShowsWhyAndStartsNothing) {
  for (std::string typed : {"", "   ", "not a code!"}) {
    join.typed_code = typed;
    join.submit_code(seams);
    EXPECT_FALSE(join.joining());
    ASSERT_TRUE(join.result);
    EXPECT_FALSE(join.result->success);
    EXPECT_FALSE(join.result->text.empty());
  }
  EXPECT_EQ(script.joined.load(), 0);
}

TEST_F(JoinViewTest, AJoinWithACodeAndWithAClaim) {
  join.typed_code = "  ABCDE-FGHJK \n";
  join.submit_code(seams);
  ASSERT_TRUE(join.joining());
  ASSERT_TRUE(testing::eventually([&] { return join.finish_join(); }));
  ASSERT_TRUE(join.result);
  EXPECT_TRUE(join.result->success);
  EXPECT_EQ(join.result->text, "This computer has joined Acme.");
  EXPECT_EQ(script.code, "ABCDE-FGHJK");
  EXPECT_TRUE(join.typed_code.empty());

  join.join_claim(seams);
  ASSERT_TRUE(testing::eventually([&] { return join.finish_join(); }));
  EXPECT_FALSE(join.result->success);
  EXPECT_EQ(join.result->text, "the step");
}

TEST_F(JoinViewTest, WhenThePanelShows) {
  protocol::StatusSnapshot s;
  EXPECT_FALSE(join.shows(std::nullopt, false));
  EXPECT_TRUE(join.shows(s, false));
  EXPECT_FALSE(join.shows(s, true));
  join.typed_code = "x";
  s.enrolled = true;
  EXPECT_FALSE(join.shows(s, false));
  EXPECT_TRUE(join.typed_code.empty());  // reset once joined
  join.result = JoinOutcome{"joined", true};
  s.enrolled = false;
  EXPECT_TRUE(join.shows(s, true));
  s.connected = true;
  EXPECT_FALSE(join.shows(s, false));
  EXPECT_FALSE(join.result);
}

}  // namespace
}  // namespace korvan::host_ui::app
