// Join failures: which answer of the enrolment API becomes which failure, and the sentences the
// person at the computer reads.
#include <gtest/gtest.h>

#include "join/error.h"
#include "layout/layout.h"
#include "update/url.h"

namespace korvan::join {
namespace {

using Kind = JoinError::Kind;

struct RefusalCase {
  uint16_t status;
  std::string body;
  Kind kind;
  std::string sentence;
};

TEST(Refusal, AnswersOfTheServerBecomeTheirFailure) {
  const std::string long_text(250, 'x');
  const RefusalCase cases[] = {
      {400, R"({"code":"JOIN_CODE_INVALID"})", Kind::CodeInvalid,
       "That code is not valid. It may have expired or been used already. Make a new one with Add a computer."},
      // The two code failures win over a 429.
      {429, R"({"code":"JOIN_CODE_INVALID"})", Kind::CodeInvalid, ""},
      {429, R"({"code":"JOIN_ALREADY_ENROLLED"})", Kind::AlreadyEnrolled, ""},
      // ...and a 429 wins over every other code.
      {429, R"({"code":"CLAIM_NOT_FOUND"})", Kind::RateLimited,
       "Too many tries from this network. Wait a few minutes and try again."},
      {400, R"({"code":"RATE_LIMITED"})", Kind::RateLimited, ""},
      {410, R"({"code":"CLAIM_NOT_FOUND"})", Kind::ClaimGone, ""},
      {503, R"({"code":"JOIN_UNAVAILABLE","error":"  maintenance until noon  "})", Kind::Unavailable,
       "The server cannot take computers by code right now: maintenance until noon. Try again later."},
      {503, R"({"code":"JOIN_UNAVAILABLE","error":" \t\n"})", Kind::Unavailable,
       "The server cannot take computers by code right now. Try again later."},
      {503, R"({"code":"JOIN_UNAVAILABLE"})", Kind::Unavailable,
       "The server cannot take computers by code right now. Try again later."},
      {409, R"({"code":"CLAIM_NOT_APPROVED"})", Kind::NotApproved,
       "Nobody has approved adding this computer in Korvan yet."},
      {400, R"({"code":"JOIN_NO_CERTIFICATE"})", Kind::CannotCertify, ""},
      {404, "<html>not found</html>", Kind::NoJoinApi,
       "join.example:8443 does not take computers by code. It may be an older Korvan server, or not Korvan's API at "
       "all; give the right one with --server."},
      {405, "", Kind::NoJoinApi, ""},
      {404, R"({"code":"SOMETHING_ELSE"})", Kind::ServerRefused, "The server did not take this computer (it answered 404)."},
      {500, R"({"error":"Database down."})", Kind::ServerRefused,
       "The server did not take this computer (it answered 500): Database down.."},
      {500, R"({"code":"join_code_invalid"})", Kind::ServerRefused,
       "The server did not take this computer (it answered 500)."},
      {500, R"({"error":")" + long_text + R"("})", Kind::ServerRefused,
       "The server did not take this computer (it answered 500): " + std::string(200, 'x') + "...."},
      // Control characters of the server's text never reach the terminal.
      {500, R"({"error":"a\u001b[2Jb"})", Kind::ServerRefused,
       "The server did not take this computer (it answered 500): a?[2Jb."},
      // A body that is not the error object counts as an empty one: a code of the wrong type,
      // a repeated known key, an array, invalid bytes.
      {404, R"({"code":7})", Kind::NoJoinApi, ""},
      {404, R"({"code":"JOIN_CODE_INVALID","code":"JOIN_CODE_INVALID"})", Kind::NoJoinApi, ""},
      {400, R"(["JOIN_CODE_INVALID"])", Kind::ServerRefused, ""},
      {400, "\xff\xfe", Kind::ServerRefused, "The server did not take this computer (it answered 400)."},
      {400, R"({"code":"JOIN_CODE_INVALID"} trailing)", Kind::ServerRefused, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const JoinError e = refusal(c.status, c.body, "join.example:8443");
    EXPECT_EQ(e.kind(), c.kind);
    if (!c.sentence.empty()) {
      EXPECT_EQ(e.message(), c.sentence);
    }
  }
}

TEST(ShownHost, NamesTheServerWithAPortOnlyWhenOneIsNamed) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://join.example:8443/", "join.example:8443"},
      {"https://join.example:443/", "join.example"},
      {"https://join.example/", "join.example"},
      {"https://[::1]:9443/", "[::1]:9443"},
      {"https://127.0.0.1/", "127.0.0.1"},
      {"file:///etc/passwd", "the server"},
  };
  for (const auto& [address, shown] : cases) {
    auto url = update::url::parse(address);
    ASSERT_TRUE(url) << address;
    EXPECT_EQ(shown_host(*url), shown) << address;
  }
}

TEST(ReasonOf, TimeOutsInWholeSecondsElseTheInnermostCauseCleaned) {
  using namespace std::chrono_literals;
  EXPECT_EQ(reason_of(Error("x"), true, 15s), "no answer within 15 seconds");
  EXPECT_EQ(reason_of(Error("x"), true, 30500ms), "no answer within 30 seconds");
  Error chained = Error("connection refused\x07").context("sending the request");
  EXPECT_EQ(reason_of(chained, false, 30s), "connection refused?");
  EXPECT_EQ(reason_of(Error(std::string(400, 'e')), false, 30s), std::string(300, 'e') + "...");
}

TEST(JoinErrorMessage, SentencesNameTheProgramOfTheLayout) {
  EXPECT_EQ(JoinError::not_root().message(),
            "korvan-agent join changes the agent's settings and restarts its service, so it has to run as root: sudo "
            "korvan-agent join");
  EXPECT_EQ(JoinError::agent_not_installed("there is no /etc/korvan").message(),
            "The Korvan agent is not installed on this computer (there is no /etc/korvan). Install it, then run "
            "korvan-agent join.");
  EXPECT_EQ(JoinError::not_saved("disk full").message(),
            "Could not save what the server sent: disk full. Some of it may be in place already; make a new code and "
            "run korvan-agent join again to finish.");
  {
    layout::testing::ScopedLayout legacy(layout::Layout::Legacy);
    EXPECT_EQ(JoinError::not_root().message(),
              "quillmar-agent join changes the agent's settings and restarts its service, so it has to run as root: "
              "sudo quillmar-agent join");
  }
  EXPECT_EQ(JoinError::unreachable("h:1", "no answer within 15 seconds").message(),
            "Could not reach h:1: no answer within 15 seconds");
  EXPECT_EQ(JoinError::bad_answer("it is larger than 262144 bytes").message(),
            "The server's answer cannot be used: it is larger than 262144 bytes.");
  EXPECT_EQ(fmt::format("{}", JoinError::code_entry("No code was entered.")), "No code was entered.");
}

TEST(JoinErrorIndex, EveryKindKeepsItsPlace) {
  EXPECT_EQ(JoinError::not_root().index(), 0u);
  EXPECT_EQ(JoinError::local_failure("x").index(), 6u);
  EXPECT_EQ(JoinError::not_saved("x").index(), 16u);
  EXPECT_EQ(JoinError::no_claim_api("h").index(), 19u);
}

TEST(JoinedMessage, NamesTheAccountWhenThereIsOne) {
  EXPECT_EQ((Joined{"Acme Ltd", std::nullopt}).message(),
            "This computer has joined Acme Ltd. It will appear in Korvan within a minute.");
  EXPECT_EQ(Joined{}.message(), "This computer has joined. It will appear in Korvan within a minute.");
}

}  // namespace
}  // namespace korvan::join
