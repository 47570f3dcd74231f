#include "host_ui/respond.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/async/run.h"

namespace korvan::host_ui::respond {
namespace {

using ::testing::HasSubstr;
namespace rq = protocol::request;

Caller root() { return Caller{"uid 0", std::nullopt, std::nullopt, true, true, 100, true}; }
Caller desk() { return Caller{"uid 1000, at the desk", std::nullopt, std::nullopt, false, false, 200, true}; }
Caller other() { return Caller{"uid 1001", std::nullopt, std::nullopt, false, false, 300, false}; }
Caller unidentified() {
  return Caller{"an unidentified local process",
                std::nullopt,
                std::nullopt,
                fail("could not read the peer's credentials: Bad file descriptor"),
                fail("could not read the peer's credentials"),
                0,
                false};
}

class Respond : public ::testing::Test {
 protected:
  Respond() {
    ctx.status = SharedStatus::create("mac-1", "agent-1", "0.1.129", "https://agents.example:50051", clock);
    ctx.store = policy::PolicyStore::open(dir.path());
    ctx.approvals = approval::Approvals::create(clock);
    ctx.presence = presence::Presence::create(clock);
    ctx.clock = &clock;
  }

  std::string ask(protocol::Request request, Caller caller) {
    auto response = testing::run_task(rt, respond(std::move(request), std::move(caller), ctx));
    std::string line = protocol::write_response(response);
    line.pop_back();
    return line;
  }

  static std::string err(std::string_view sentence) {
    return json::compact(protocol::to_json(protocol::error(std::string(sentence))));
  }

  ManualClock clock;
  testing::TempDir dir;
  async::Runtime rt;
  Context ctx;
};

TEST_F(Respond, EachRuleRefusesTheCallersItMust) {
  log::Capture log;
  const std::string unverified = err(kCannotVerify);
  struct Case {
    const char* name;
    protocol::Request request;
    Caller caller;
    std::string line;
  };
  const Case cases[] = {
      {"policy, console owner", rq::ApplyPolicy{}, desk(), err(kPolicyNeedsAdministrator)},
      {"policy, other", rq::ApplyPolicy{}, other(), err(kPolicyNeedsAdministrator)},
      {"policy, unidentified", rq::ApplyPolicy{}, unidentified(), unverified},
      {"share, console owner", rq::Share{}, desk(), err(kShareNeedsAdministrator)},
      {"share, unidentified", rq::Share{}, unidentified(), unverified},
      {"share, bad role first", rq::Share{"Support", std::nullopt}, unidentified(),
       err("\"Support\" is not a role a share code can give.")},
      {"share, empty role", rq::Share{"", std::nullopt}, root(), err("\"\" is not a role a share code can give.")},
      {"share, no credentials", rq::Share{"viewer", std::nullopt}, root(), err(kNoShareAddress)},
      {"authorize, root", rq::AuthorizeShare{std::nullopt, 5, "Ana"}, root(), err(kApprovalsNotUsed)},
      {"authorize, root, viewer", rq::AuthorizeShare{"viewer", 5, "Ana"}, root(), err(kApprovalsNotUsed)},
      {"authorize, root, bad role", rq::AuthorizeShare{"Viewer", 5, "Ana"}, root(),
       err("\"Viewer\" is not a role a share code can give.")},
      {"authorize, root, empty role", rq::AuthorizeShare{"", 5, "Ana"}, root(),
       err("\"\" is not a role a share code can give.")},
      {"authorize, bad role first", rq::AuthorizeShare{" support", 5, "Ana"}, unidentified(),
       err("\" support\" is not a role a share code can give.")},
      {"authorize, console owner", rq::AuthorizeShare{std::nullopt, 5, "Ana"}, desk(), err(kShareNeedsAdministrator)},
      {"authorize, unidentified", rq::AuthorizeShare{std::nullopt, 5, "Ana"}, unidentified(), unverified},
      {"end, other", rq::EndSession{"1"}, other(), err(kEndNeedsDesk)},
      {"end, unidentified", rq::EndSession{"1"}, unidentified(), err(kEndNeedsDesk)},
      {"answer, other", rq::AnswerApproval{"1", false}, other(), err(kAnswerNeedsDesk)},
      {"stage join, other", rq::StageJoin{{"ABCDE-FGHJK"}}, other(), err(kJoinNeedsDesk)},
      {"stage join, desk without pid", rq::StageJoin{{"ABCDE-FGHJK"}},
       Caller{"uid 1000, at the desk", std::nullopt, std::nullopt, false, false, 0, true}, err(kJoinNeedsDesk)},
      {"stage join, blank", rq::StageJoin{{"   "}}, desk(), err("No code was entered.")},
      {"stage join, hyphens", rq::StageJoin{{"---"}}, desk(),
       err("That is not a code from Add a computer. Type it as it is shown there, like ABCDE-FGHJK.")},
      {"take join, console owner", rq::TakeJoin{200}, desk(), err(kJoinNeedsAdministrator)},
      {"take join, unidentified", rq::TakeJoin{200}, unidentified(), unverified},
      {"take join, nothing staged", rq::TakeJoin{200}, root(), err(kNothingToTake)},
      {"restarting, root", rq::JoinRestarting{}, root(), R"({"type":"noted"})"},
      {"restarting, console owner", rq::JoinRestarting{}, desk(), err(kJoinNeedsAdministrator)},
      {"restarting, unidentified", rq::JoinRestarting{}, unidentified(), unverified},
      {"start claim, other", rq::StartClaim{}, other(), err(kJoinNeedsDesk)},
      {"start claim, no source", rq::StartClaim{}, desk(), err(kStillStarting)},
      {"claim status, other", rq::ClaimStatus{}, other(), err(kJoinNeedsDesk)},
      {"claim status, nothing held", rq::ClaimStatus{}, desk(), R"({"type":"claim_status","status":"expired"})"},
      {"refuse claim, nothing held", rq::RefuseClaim{}, desk(), R"({"type":"claim_status","status":"refused"})"},
      {"refuse claim, other", rq::RefuseClaim{}, other(), err(kJoinNeedsDesk)},
      {"stage claim, other", rq::StageClaim{}, other(), err(kJoinNeedsDesk)},
      {"stage claim, no pid", rq::StageClaim{},
       Caller{"uid 0", std::nullopt, std::nullopt, true, true, 0, true}, err(kJoinNeedsDesk)},
      {"stage claim, nothing held", rq::StageClaim{}, desk(), err(kClaimNoLongerOpen)},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request, c.caller), c.line) << c.name;

  EXPECT_TRUE(log.contains("INFO", "Refused a policy change from uid 1000, at the desk: not an administrator"));
  EXPECT_TRUE(log.contains(
      "WARN", "Could not tell whether an unidentified local process is an administrator: could not read the peer's "
              "credentials: Bad file descriptor"));
  EXPECT_TRUE(log.contains("INFO", "Refused to end a remote session for uid 1001: not signed in at the computer"));
  EXPECT_TRUE(log.contains("INFO", "Refused to make a claim for uid 1001: not signed in at the computer"));
  EXPECT_TRUE(log.contains("INFO", "Refused a share approval from uid 1000, at the desk: not an administrator"));
  EXPECT_EQ(ctx.store->current(), policy::HostPolicy{}) << "a refused change changes nothing";
}

TEST_F(Respond, StatusShowsEverySessionAndQuestionToAnyone) {
  ctx.status->set_enrolled(true);
  ctx.status->set_refusal("The server refused this computer.");
  policy::HostPolicy p;
  p.ask = true;
  ASSERT_TRUE(ctx.store->set(p).has_value());
  presence::Held held = ctx.presence->begin(presence::Activity::copying_to, "Ana");
  ctx.approvals->window_seen(std::nullopt);

  const std::string line = ask(rq::Status{}, unidentified());
  EXPECT_THAT(line, HasSubstr(R"("connected":false,"enrolled":true,"refusal":"The server refused this computer.")"));
  EXPECT_THAT(line, HasSubstr(R"("ask":true)"));
  EXPECT_THAT(line, HasSubstr(R"("sessions":[{"id":"1","activity":"copying_to","who":"Ana",)"));
  EXPECT_THAT(line, HasSubstr(R"("asking":[])"));
}

TEST_F(Respond, PolicyChangeKeepsWhatTheSenderLeftOut) {
  log::Capture log;
  policy::HostPolicy stored;
  stored.ask = true;
  stored.blank = true;
  ASSERT_TRUE(ctx.store->set(stored).has_value());

  policy::HostPolicy sent;
  sent.ask = false;
  sent.blank = false;
  sent.files = false;
  auto line = ask(rq::ApplyPolicy{sent, {"ask", "screen", "Blank"}}, root());
  policy::HostPolicy want = sent;
  want.ask = true;  // kept; "screen" and "Blank" are not names that keep anything
  want.updated_at = 1'800'000'000;
  want.updated_by = "an administrator";
  EXPECT_EQ(line, R"({"type":"applied","policy":)" + want.compact() + "}");
  EXPECT_EQ(ctx.store->current(), want);
  EXPECT_TRUE(log.contains("INFO",
                           "Host policy applied by an administrator (uid 0): remote_access=true screen=true "
                           "control=true commands=true files=false power=true notice=true ask=true blank=false "
                           "lock_after=false"));

  sent.updated_by = "   ";
  ask(rq::ApplyPolicy{sent, {}}, root());
  EXPECT_EQ(ctx.store->current().updated_by, "   ") << "a name of spaces is stored as sent";
}

TEST_F(Respond, PolicyChangerNameIsCleanedForTheLog) {
  log::Capture log;
  policy::HostPolicy sent;
  sent.updated_by = "Eve\nINFO Host policy applied by root\x1b[2J" + std::string(200, 'x');
  ask(rq::ApplyPolicy{sent, {}}, root());
  EXPECT_EQ(ctx.store->current().updated_by, sent.updated_by);
  bool seen = false;
  for (const auto& m : log.messages()) {
    if (m.rfind("Host policy applied by ", 0) != 0) continue;
    seen = true;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    EXPECT_EQ(m.find('\x1b'), std::string::npos) << m;
    EXPECT_THAT(m, HasSubstr("Eve?INFO Host policy applied by root?[2Jxx"));
    EXPECT_LT(m.size(), 300u) << m;
  }
  EXPECT_TRUE(seen);
}

TEST_F(Respond, PolicyThatCannotBeWrittenIsAnsweredWithTheOutermostReason) {
  log::Capture log;
  std::filesystem::create_directories(ctx.store->json_path() / "in-the-way");
  policy::HostPolicy sent;
  sent.power = false;
  auto line = ask(rq::ApplyPolicy{sent, {}}, root());
  EXPECT_THAT(line, HasSubstr(R"({"type":"error","message":"The settings could not be saved: )"));
  EXPECT_TRUE(ctx.store->current().power) << "the stored policy stays as it was";
  bool warned = false;
  for (const auto& m : log.messages()) warned |= m.rfind("Could not write the host policy: ", 0) == 0;
  EXPECT_TRUE(warned);
}

TEST_F(Respond, EndingSessionsFromTheDesk) {
  log::Capture log;
  int ended = 0;
  presence::Held terminal = ctx.presence->begin(presence::Activity::terminal, "Ana").with_end([&] { ++ended; });
  presence::Held copy = ctx.presence->begin(presence::Activity::copying_from, std::nullopt);
  const std::string t = std::to_string(terminal.id());
  const std::string c = std::to_string(copy.id());

  EXPECT_EQ(ask(rq::EndSession{"99"}, desk()), R"({"type":"ended"})");
  EXPECT_EQ(ask(rq::EndSession{" " + t}, desk()), R"({"type":"ended"})");
  EXPECT_EQ(ask(rq::EndSession{"+" + t}, desk()), R"({"type":"ended"})");
  EXPECT_EQ(ended, 0) << "only an id as listed ends a session";
  EXPECT_EQ(ask(rq::EndSession{c}, desk()), err(kCopyCannotEnd));
  EXPECT_EQ(ask(rq::EndSession{t}, desk()), R"({"type":"ended"})");
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(log.contains("INFO", "Remote session ended by the person at the computer (uid 1000, at the desk): Ana "
                                   "has a terminal open on this computer"));
  EXPECT_EQ(ask(rq::EndSession{t}, root()), R"({"type":"ended"})");
  EXPECT_EQ(ended, 2);
}

TEST_F(Respond, AnsweringQuestionsFromTheDesk) {
  log::Capture log;
  ctx.approvals->window_seen(std::nullopt);
  auto asked = async::spawn(rt.executor(), ctx.approvals->ask(presence::Activity::viewing, "Bo", std::nullopt,
                                                             std::chrono::seconds(20)));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(ask(rq::AnswerApproval{"1", true}, other()), err(kAnswerNeedsDesk));
  EXPECT_EQ(ask(rq::AnswerApproval{"2", true}, desk()), R"({"type":"answered"})");
  EXPECT_EQ(ask(rq::AnswerApproval{"1", false}, desk()), R"({"type":"answered"})");
  auto verdict = testing::run_task(rt, asked.join());
  ASSERT_TRUE(verdict.has_value());
  ASSERT_FALSE(verdict->has_value()) << "the answer was no";
  EXPECT_TRUE(log.contains("INFO", "Not allowed at the computer (uid 1000, at the desk): Bo wants to see this screen"));
  EXPECT_EQ(ask(rq::AnswerApproval{"1", true}, desk()), R"({"type":"answered"})") << "already answered";
}

TEST_F(Respond, JoinCodesWaitForTheAdministrator) {
  log::Capture log;
  EXPECT_EQ(ask(rq::StageJoin{{"  abcde-FGHJK \t"}}, desk()), R"({"type":"staged"})");
  EXPECT_TRUE(log.contains("INFO", "A join code is waiting for an administrator, from the window pid 200 (uid 1000, at "
                                   "the desk)"));
  EXPECT_EQ(ask(rq::TakeJoin{201}, root()), err(kNothingToTake));
  EXPECT_EQ(ask(rq::TakeJoin{200}, root()), R"({"type":"join","code":"abcde-FGHJK"})");
  EXPECT_EQ(ask(rq::TakeJoin{200}, root()), err(kNothingToTake)) << "handed out once";

  EXPECT_EQ(ask(rq::StageJoin{{"ABCDE"}}, desk()), R"({"type":"staged"})");
  clock.advance(std::chrono::seconds(120));
  EXPECT_EQ(ask(rq::TakeJoin{200}, root()), err(kNothingToTake)) << "120 s after staging it is gone";

  ctx.status->set_enrolled(true);
  EXPECT_EQ(ask(rq::StageJoin{{"ABCDE"}}, desk()), err(join::JoinError::already_enrolled().message()));
  EXPECT_EQ(ask(rq::StageClaim{}, desk()), err(join::JoinError::already_enrolled().message()));
  EXPECT_EQ(ask(rq::StartClaim{}, desk()), err(join::JoinError::already_enrolled().message()));
}

// Every request that carries text, from every kind of caller, with a secret and control
// characters in each text: the log keeps neither (the policy changer's name, which is logged,
// only cleaned). No request here reaches the network: shares name no role that exists.
TEST_F(Respond, NoSecretOrControlCharacterOfARequestReachesTheLog) {
  ctx.store->install_callback([](policy::HostPolicy) {});
  const std::string controls = std::string("\nINFO forged\r\x1b[2J\x07") + '\0';
  const std::string secret = "s3cret-from-the-window";
  const std::string planted = secret + controls;
  policy::HostPolicy sent;
  sent.updated_by = "Eve" + controls;
  const std::vector<protocol::Request> requests = {
      rq::Status{planted, true},
      rq::ApplyPolicy{sent, {planted, "ask"}},
      rq::Share{planted, planted},
      rq::AuthorizeShare{planted, 200, planted},
      rq::EndSession{planted},
      rq::AnswerApproval{planted, true},
      rq::AnswerApproval{planted, false},
      rq::StageJoin{{planted}},
  };
  log::Capture log;
  for (const Caller& caller : {root(), desk(), other(), unidentified()}) {
    for (const auto& request : requests) (void)ask(request, caller);
  }
  bool named = false;
  for (const auto& m : log.messages()) named |= m.starts_with("Host policy changed at the computer by Eve?INFO forged??[2J??: ");
  EXPECT_TRUE(named) << "the name is logged, cleaned";
  for (const auto& m : log.messages()) {
    EXPECT_EQ(m.find(secret), std::string::npos) << m;
    for (unsigned char c : m) EXPECT_FALSE(c < 0x20 || c == 0x7f) << int(c) << " in: " << text::printable(m, 400);
  }
}

TEST(Roles, OnlySupportAndViewer) {
  EXPECT_EQ(role_or_default(std::nullopt).value(), "support");
  EXPECT_EQ(role_or_default("viewer").value(), "viewer");
  EXPECT_EQ(role_or_default("support").value(), "support");
  for (const char* bad : {"Support", "", "viewer ", "admin"}) {
    auto r = role_or_default(std::string(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), fmt::format("\"{}\" is not a role a share code can give.", bad));
  }
}

}  // namespace
}  // namespace korvan::host_ui::respond
