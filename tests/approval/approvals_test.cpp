#include "approval/approvals.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/clock/manual_clock.h"

namespace korvan::approval {
namespace {

using namespace std::chrono_literals;
using presence::Activity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> ids(const std::vector<Asking>& questions) {
  std::vector<std::string> out;
  for (const auto& q : questions) out.push_back(q.id);
  return out;
}

// A registry on a manual clock, with questions entered directly, as ask() enters them, so that
// answering and listing are seen without a waiting gate.
class ApprovalsTest : public ::testing::Test {
 protected:
  async::OneshotReceiver<bool> enter(uint64_t number, std::optional<uint32_t> user = std::nullopt) {
    auto [tx, rx] = async::oneshot<bool>();
    Asking a;
    a.id = std::to_string(number);
    a.activity = Activity::terminal;
    a.user = user;
    auto locked = approvals->lock();
    locked->waiting.emplace(number, Waiting{std::move(tx), a});
    return std::move(rx);
  }
  bool fresh(std::optional<uint32_t> user) { return approvals->lock()->window_for(user, clock.steady_now()); }

  ManualClock clock;
  std::shared_ptr<Approvals> approvals = Approvals::create(clock);
};

TEST_F(ApprovalsTest, ASightingCountsForLessThanSixWholeSeconds) {
  EXPECT_FALSE(fresh(std::nullopt));
  approvals->window_seen(std::nullopt);
  EXPECT_TRUE(fresh(std::nullopt));
  clock.advance(5900ms);
  EXPECT_TRUE(fresh(std::nullopt));
  clock.advance(100ms);
  EXPECT_FALSE(fresh(std::nullopt));
  approvals->window_seen(std::nullopt);  // a new poll overwrites the old instant
  EXPECT_TRUE(fresh(std::nullopt));
}

TEST_F(ApprovalsTest, SightingsOfOneUserCountOnlyForThatUserOrForAnyone) {
  approvals->window_seen(std::nullopt);
  EXPECT_FALSE(fresh(501));  // a window of no particular user does not answer for 501
  approvals->window_seen(502);
  EXPECT_FALSE(fresh(501));
  clock.advance(3s);
  approvals->window_seen(501);
  EXPECT_TRUE(fresh(501));
  clock.advance(3s);  // the first two are 6 s old now
  EXPECT_TRUE(fresh(501));
  EXPECT_FALSE(fresh(502));
  EXPECT_TRUE(fresh(std::nullopt));  // any fresh sighting
  clock.advance(3s);
  EXPECT_FALSE(fresh(std::nullopt));
}

TEST_F(ApprovalsTest, AnswerReadsOnlyDecimalIds) {
  struct Case {
    std::string id;
    bool delivers;
  };
  const std::vector<Case> cases = {
      {"7", true},   {" 7 ", true},  {"\t7\n", true}, {"+7", true},  {"007", true},
      {"-7", false}, {"7a", false},  {"", false},     {"+", false},  {"0x7", false},
      {"7 7", false}, {"8", false},  {"18446744073709551623", false}, {"\u00A07\u3000", true},
  };
  for (const auto& c : cases) {
    auto rx = enter(7);
    auto got = approvals->answer(c.id, true, std::nullopt);
    EXPECT_EQ(got.has_value(), c.delivers) << c.id;
    if (got) EXPECT_EQ(got->id, "7");
    EXPECT_EQ(rx.try_receive().has_value(), c.delivers) << c.id;
    approvals->lock()->waiting.clear();
  }
}

TEST_F(ApprovalsTest, TheFirstAnswerWinsAndTheQuestionStaysUntilWithdrawn) {
  auto rx = enter(1);
  EXPECT_TRUE(approvals->holds_input_to(std::nullopt));
  ASSERT_TRUE(approvals->answer("1", false, std::nullopt).has_value());
  EXPECT_EQ(approvals->answer("1", true, std::nullopt), std::nullopt);
  EXPECT_EQ(rx.try_receive(), false);
  // Answered: invisible to the window and to the input hold, but entered until its guard goes.
  EXPECT_THAT(approvals->waiting_for(std::nullopt), IsEmpty());
  EXPECT_FALSE(approvals->holds_input_to(std::nullopt));
  EXPECT_EQ(approvals->lock()->waiting.count(1), 1u);
  { Shown shown(approvals, 1); }
  EXPECT_THAT(approvals->lock()->waiting, IsEmpty());
  EXPECT_EQ(approvals->answer("1", true, std::nullopt), std::nullopt);
}

TEST_F(ApprovalsTest, AnAnswerToAGateThatStoppedListeningStillCounts) {
  auto rx = enter(1);
  rx.close();
  EXPECT_TRUE(approvals->answer("1", true, std::nullopt).has_value());
}

TEST_F(ApprovalsTest, AQuestionForOneUserIsAnsweredAndSeenOnlyByThatUserOrByAnyone) {
  auto for_501 = enter(1, 501);
  auto for_anyone = enter(2);
  EXPECT_THAT(ids(approvals->waiting_for(501)), ElementsAre("1", "2"));
  EXPECT_THAT(ids(approvals->waiting_for(502)), ElementsAre("2"));
  EXPECT_THAT(ids(approvals->waiting_for(std::nullopt)), ElementsAre("1", "2"));

  EXPECT_EQ(approvals->answer("1", true, 502), std::nullopt);
  EXPECT_EQ(for_501.try_receive().error(), async::ReceiveError::Empty);
  ASSERT_TRUE(approvals->answer("2", true, 502).has_value());
  EXPECT_TRUE(approvals->holds_input_to(501));
  EXPECT_FALSE(approvals->holds_input_to(502));  // question 1 is not addressed to 502
  EXPECT_TRUE(approvals->holds_input_to(std::nullopt));
  ASSERT_TRUE(approvals->answer("1", true, std::nullopt).has_value());
  EXPECT_FALSE(approvals->holds_input_to(std::nullopt));
  EXPECT_FALSE(approvals->holds_input_to(501));
}

TEST(Refused, SentencesAndDebugNames) {
  EXPECT_EQ(sentence(Refused::Declined), "The person at the computer did not allow this session.");
  EXPECT_EQ(sentence(Refused::Unanswered), "Nobody at the computer allowed this session within 20 seconds.");
  EXPECT_EQ(sentence(Refused::NobodyThere),
            "This computer asks before each session, and nobody is signed in at it to allow one.");
  EXPECT_EQ(debug_name(Refused::Declined), "Declined");
  EXPECT_EQ(debug_name(Refused::Unanswered), "Unanswered");
  EXPECT_EQ(debug_name(Refused::NobodyThere), "NobodyThere");
  Error e = to_error(Refused::Declined).context("opening the terminal");
  ASSERT_NE(e.find<Refused>(), nullptr);
  EXPECT_EQ(*e.find<Refused>(), Refused::Declined);
  EXPECT_EQ(fmt::format("{:#}", e), "opening the terminal: The person at the computer did not allow this session.");
  EXPECT_EQ(fmt::format("{}", Refused::NobodyThere), sentence(Refused::NobodyThere));
}

TEST(Asking, SentenceNamesTheRequesterAndWhatIsWanted) {
  struct Case {
    Activity activity;
    std::optional<std::string> who;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Activity::viewing, "Ana", "Ana wants to see this screen"},
      {Activity::controlling, "Ana", "Ana wants to control this screen"},
      {Activity::terminal, std::nullopt, "Someone wants to open a terminal on this computer"},
      {Activity::copying_from, "Bo", "Bo wants to connect to this computer"},
      {Activity::copying_to, "Bo", "Bo wants to connect to this computer"},
      {Activity::other, std::nullopt, "Someone wants to connect to this computer"},
  };
  for (const auto& c : cases) {
    Asking a;
    a.activity = c.activity;
    a.who = c.who;
    EXPECT_EQ(a.sentence(), c.want);
  }
}

Result<Asking> read(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return Asking::from_json(*doc, doc->root());
}

TEST(Asking, JsonWritesEveryKeyInOrderAndReadsLeniently) {
  Asking a{"4", Activity::controlling, std::nullopt, 501, 1800000020};
  EXPECT_EQ(json::compact(a.to_json()), R"({"id":"4","activity":"controlling","who":null,"until":1800000020})");
  a.who = "Ana";
  EXPECT_EQ(json::compact(a.to_json()), R"({"id":"4","activity":"controlling","who":"Ana","until":1800000020})");
  auto back = read(json::compact(a.to_json()));
  ASSERT_TRUE(back) << back.error().full();
  a.user = std::nullopt;
  EXPECT_EQ(*back, a);

  auto lenient = read(R"({"id":"5","activity":"dancing","until":3,"user":501,"more":{}})");
  ASSERT_TRUE(lenient) << lenient.error().full();
  EXPECT_EQ(*lenient, (Asking{"5", Activity::other, std::nullopt, std::nullopt, 3}));

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"activity":"viewing","until":3})", "missing field `id`"},
      {R"({"id":"5","until":3})", "missing field `activity`"},
      {R"({"id":"5","activity":"viewing"})", "missing field `until`"},
      {R"({"id":"5","id":"6","activity":"viewing","until":3})", "duplicate field `id`"},
      {R"({"id":"5","activity":null,"until":3})", "invalid type: null, expected a string"},
      {R"({"id":"5","activity":"viewing","until":1.5})", "invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& [text, error] : bad) {
    auto r = read(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().full(), error) << text;
  }
}

}  // namespace
}  // namespace korvan::approval
