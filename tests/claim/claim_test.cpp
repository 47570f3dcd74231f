// Phone-claim answers: the checks that turn them into a claim or a state, and the dates they
// carry.
#include <gtest/gtest.h>

#include "claim/claim.h"
#include "claim/rfc3339.h"

namespace korvan::claim {
namespace {

TEST(Rfc3339, InstantsInUnixSeconds) {
  const std::pair<std::string, int64_t> good[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T17:40:05Z", 1797442805},
      {"2026-12-16T18:40:05.987654321+01:00", 1797442805},
      {"2026-12-16t16:10:05-01:30", 1797442805},
      {"2026-12-16 17:40:05z", 1797442805},
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59.9Z", -1},
      {"2016-12-31T23:59:60Z", 1483228800},
  };
  for (const auto& [text, seconds] : good) {
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_EQ(*r, seconds) << text;
  }
  const char* bad[] = {
      "",
      "2026-12-16",
      "2026-12-16T17:40Z",
      "2026-12-16T17:40:05",
      "2026-12-16T17:40:05.Z",
      "2026-12-16T17:40:05+0100",
      "2026-12-16T17:40:05+24:00",
      "2026-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-12-16T24:00:00Z",
      "2026-12-16T17:40:05Z ",
      "2026-12-16T17:40:05Zjunk",
      "+2026-12-16T17:40:05Z",
      "2026-1-16T17:40:05Z",
      "２０２６-12-16T17:40:05Z",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

TEST(PollSecretChecked, LengthAndAlphabet) {
  EXPECT_FALSE(PollSecret::checked(std::string(15, 'a')));
  EXPECT_FALSE(PollSecret::checked(std::string(129, 'a')));
  EXPECT_FALSE(PollSecret::checked("abcdefghijklmno+"));
  EXPECT_FALSE(PollSecret::checked("abcdefgh ijklmnop"));
  auto s16 = PollSecret::checked("  " + std::string(16, 'a') + "\t");
  ASSERT_TRUE(s16);
  EXPECT_EQ(s16->text(), std::string(16, 'a'));
  auto s128 = PollSecret::checked(" " + std::string(127, '_') + "Z ");
  ASSERT_TRUE(s128);
  EXPECT_EQ(s128->text().size(), 128u);
}

CreateAnswer good_answer() {
  return {"https://join.example/c#AbCd", "AB 12", std::string(20, 's'), std::nullopt, "2026-12-16T18:00:00Z"};
}

std::string reason(const join::JoinResult<Claim>& r) { return r ? std::string() : r.error().carried(); }

TEST(Checked, RefusalsSayWhatTheClaimLacks) {
  struct Case {
    void (*change)(CreateAnswer&);
    std::string words;  // empty: accepted
  };
  const Case cases[] = {
      {[](CreateAnswer& a) { a.claim_url = "https://join.example/c"; }, "has no link a phone can open"},
      {[](CreateAnswer& a) { a.claim_url = "https://join.example/c#"; }, "has no link a phone can open"},
      {[](CreateAnswer& a) { a.claim_url = "HTTPS://join.example/c#ab"; }, ""},
      {[](CreateAnswer& a) { a.claim_url = "  https://join.example/c#ab\n"; }, ""},
      {[](CreateAnswer& a) { a.claim_url = "https://join.example/a b#ab"; }, "has no link a phone can open"},
      {[](CreateAnswer& a) { a.claim_url = "https://join.example/a\u00a0b#ab"; }, "has no link a phone can open"},
      {[](CreateAnswer& a) { a.claim_url = "https://join.example/a\u0085b#ab"; }, "has no link a phone can open"},
      {[](CreateAnswer& a) { a.claim_url = "javascript:alert(1)#ab"; }, "has no link a phone can open"},
      {[](CreateAnswer& a) { a.claim_url = "https://join.example/#" + std::string(1010, 'a'); },
       "has no link a phone can open"},
      {[](CreateAnswer& a) { a.match_code = std::string(17, 'A'); }, "has no match code"},
      {[](CreateAnswer& a) { a.match_code = "-- -"; }, "has no match code"},
      {[](CreateAnswer& a) { a.match_code = ""; }, "has no match code"},
      {[](CreateAnswer& a) { a.match_code = "AB_12"; }, "has no match code"},
      {[](CreateAnswer& a) { a.poll_secret = std::string(15, 's'); }, "cannot be followed"},
      {[](CreateAnswer& a) { a.poll_secret = std::string(16, 's') + "+"; }, "cannot be followed"},
      {[](CreateAnswer& a) { a.expires_at = "2026-12-16"; }, "says nothing of when it runs out"},
      {[](CreateAnswer& a) { a.expires_at = "tomorrow"; }, "says nothing of when it runs out"},
  };
  for (const auto& c : cases) {
    CreateAnswer a = good_answer();
    c.change(a);
    SCOPED_TRACE(a.claim_url + " | " + a.match_code + " | " + a.poll_secret + " | " + a.expires_at);
    auto r = checked(a);
    if (c.words.empty()) {
      EXPECT_TRUE(r) << reason(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), join::JoinError::Kind::BadAnswer);
      EXPECT_EQ(r.error().carried(), "the claim it made " + c.words);
    }
  }
}

TEST(Checked, PollIntervalAndExpiry) {
  const std::pair<std::optional<uint64_t>, int> intervals[] = {
      {std::nullopt, 3}, {0, 1}, {1, 1}, {30, 30}, {45, 30}, {UINT64_MAX, 30}};
  for (const auto& [given, seconds] : intervals) {
    CreateAnswer a = good_answer();
    a.poll_seconds = given;
    auto r = checked(a);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->poll_interval.count(), seconds);
  }
  CreateAnswer a = good_answer();
  a.expires_at = " 2026-12-16T19:00:00.75+01:00 ";
  a.match_code = " ab 12 ";
  auto r = checked(a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->expiry, 1797444000);
  EXPECT_EQ(r->match_code, "ab 12");
}

TEST(CreateAnswerReading, TypesAndDuplicatesRefused) {
  const std::string base = R"("claimUrl":"u","matchCode":"m","pollSecret":"p","expiresAt":"e")";
  EXPECT_TRUE(CreateAnswer::from_json("{" + base + "}"));
  EXPECT_TRUE(CreateAnswer::from_json("{" + base + R"(,"pollSeconds":null,"extra":[1]})"));
  EXPECT_FALSE(CreateAnswer::from_json("{" + base + R"(,"pollSeconds":-1})"));
  EXPECT_FALSE(CreateAnswer::from_json("{" + base + R"(,"pollSeconds":2.5})"));
  EXPECT_FALSE(CreateAnswer::from_json("{" + base + R"(,"matchCode":"again"})"));
  EXPECT_FALSE(CreateAnswer::from_json(R"({"claimUrl":"u"})"));
  EXPECT_FALSE(CreateAnswer::from_json("{" + base + "} x"));
}

TEST(StateOf, StatusesAndCleanedTexts) {
  auto approved = state_of({"approved", std::nullopt, std::nullopt});
  ASSERT_TRUE(approved);
  EXPECT_EQ(*approved, ClaimState(Approved{"", ""}));
  auto cleaned = state_of({"approved", " Acme\x1b ", "\u202EMallory"});
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, ClaimState(Approved{"Acme?", "Mallory"}));
  EXPECT_EQ(*state_of({"completed", "Acme", std::nullopt}), ClaimState(Completed{"Acme"}));
  EXPECT_EQ(*state_of({"pending", {}, {}}), ClaimState(Pending{}));
  EXPECT_EQ(*state_of({"refused", {}, {}}), ClaimState(Refused{}));
  EXPECT_EQ(*state_of({"expired", {}, {}}), ClaimState(Expired{}));

  auto capital = state_of({"Approved", {}, {}});
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().carried(), "it says a claim is \"Approved\", which this agent does not know");
  auto long_status = state_of({std::string(50, 'q'), {}, {}});
  ASSERT_FALSE(long_status);
  EXPECT_EQ(long_status.error().carried(),
            "it says a claim is \"" + std::string(40, 'q') + "...\", which this agent does not know");
  auto quoted = state_of({"a\"b\n", {}, {}});
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().carried(), "it says a claim is \"a\\\"b?\", which this agent does not know");
}

TEST(Shown, BidiRemovedTrimmedAndCut) {
  EXPECT_EQ(shown(std::nullopt), "");
  EXPECT_EQ(shown(std::string("\u2066 Acme\u200f \u2069")), "Acme");
  EXPECT_EQ(shown(std::string(120, 'a')), std::string(100, 'a') + "...");
  EXPECT_EQ(shown(std::string("a\tb")), "a?b");
}

TEST(ClaimStateJson, WrittenTaggedAndReadBack) {
  json::Value v = json::Value::object();
  v["type"] = "claim_status";
  write_state(ClaimState(Approved{"Acme", "ann"}), v);
  EXPECT_EQ(json::compact(v), R"({"type":"claim_status","status":"approved","account":"Acme","approved_by":"ann"})");
  json::Value c = json::Value::object();
  write_state(ClaimState(Completed{"Acme"}), c);
  EXPECT_EQ(json::compact(c), R"({"status":"completed","account":"Acme"})");

  const std::pair<std::string, bool> reads[] = {
      {R"({"type":"x","status":"approved","account":"A","approved_by":"b"})", true},
      {R"({"status":"approved","account":"A"})", false},
      {R"({"status":"completed"})", false},
      {R"({"status":"pending"})", true},
      {R"({"status":"Pending"})", false},
      {R"({"account":"A"})", false},
      {R"({"status":7})", false},
      {R"([])", false},
  };
  for (const auto& [text, ok] : reads) {
    auto doc = json::parse(text);
    ASSERT_TRUE(doc);
    EXPECT_EQ(static_cast<bool>(read_state(*doc, doc->root())), ok) << text;
  }
  auto doc = json::parse(R"({"status":"approved","account":"A","approved_by":"b"})");
  EXPECT_EQ(*read_state(*doc, doc->root()), ClaimState(Approved{"A", "b"}));
}

TEST(RequestBodies, KeysInOrderWithoutWhiteSpace) {
  EXPECT_EQ((CreateRequest{"id", "host", "k=="}).to_json(), R"({"agentId":"id","hostname":"host","key":"k=="})");
  EXPECT_EQ((SecretOnly{"s\"x"}).to_json(), R"({"pollSecret":"s\"x"})");
}

}  // namespace
}  // namespace korvan::claim
