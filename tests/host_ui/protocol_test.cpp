#include "host_ui/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace korvan::host_ui::protocol {
namespace {

const std::string kDefaultPolicy =
    R"({"remote_access":true,"screen":true,"control":true,"commands":true,"files":true,"power":true,)"
    R"("notice":true,"ask":false,"blank":false,"lock_after":false,"updated_at":0,"updated_by":""})";

struct RequestCase {
  const char* name;
  Request request;
  std::string line;
};

TEST(ProtocolRequests, WriteInTheTableOrderAndReadBack) {
  policy::HostPolicy p;
  const RequestCase cases[] = {
      {"bare status", request::Status{}, R"({"type":"status","version":""})"},
      {"window poll", request::Status{"0.1.129", true},
       R"({"type":"status","version":"0.1.129","shows_requests":true})"},
      {"apply, no keep", request::ApplyPolicy{p, {}}, R"({"type":"apply_policy","policy":)" + kDefaultPolicy + "}"},
      {"apply, keep", request::ApplyPolicy{p, {"ask", "screen"}},
       R"({"type":"apply_policy","policy":)" + kDefaultPolicy + R"(,"keep":["ask","screen"]})"},
      {"share, nothing", request::Share{}, R"({"type":"share","role":null,"approved_by":null})"},
      {"share, both", request::Share{"viewer", "Ana"}, R"({"type":"share","role":"viewer","approved_by":"Ana"})"},
      {"authorize", request::AuthorizeShare{std::nullopt, 4294967295u, "Ana"},
       R"({"type":"authorize_share","role":null,"for_pid":4294967295,"approved_by":"Ana"})"},
      {"end", request::EndSession{"7"}, R"({"type":"end_session","id":"7"})"},
      {"answer", request::AnswerApproval{"3", false}, R"({"type":"answer_approval","id":"3","allow":false})"},
      {"stage join", request::StageJoin{{"ABCDE-FGHJK"}}, R"({"type":"stage_join","code":"ABCDE-FGHJK"})"},
      {"take join", request::TakeJoin{42}, R"({"type":"take_join","for_pid":42})"},
      {"restarting", request::JoinRestarting{}, R"({"type":"join_restarting"})"},
      {"start claim", request::StartClaim{}, R"({"type":"start_claim"})"},
      {"claim status", request::ClaimStatus{}, R"({"type":"claim_status"})"},
      {"refuse claim", request::RefuseClaim{}, R"({"type":"refuse_claim"})"},
      {"stage claim", request::StageClaim{}, R"({"type":"stage_claim"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_request(c.request), c.line + "\n") << c.name;
    auto back = read_request(c.line);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().full();
    EXPECT_EQ(*back, c.request) << c.name;
  }
}

TEST(ProtocolRequests, WriterEscapesOnlyQuotesBackslashesAndControls) {
  std::string line = write_request(request::EndSession{"a\"b\\c\n\x01/é\x7f"});
  EXPECT_EQ(line, "{\"type\":\"end_session\",\"id\":\"a\\\"b\\\\c\\n\\u0001/é\x7f\"}\n");
  auto back = read_request(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::get<request::EndSession>(*back).id, "a\"b\\c\n\x01/é\x7f");
}

struct ReadCase {
  const char* name;
  std::string line;
  std::optional<Request> want;  // none: fails with `error`
  std::string error;
};

TEST(ProtocolRequests, ReaderRules) {
  const std::string kExpected =
      "expected one of `status`, `apply_policy`, `share`, `authorize_share`, `end_session`, `answer_approval`, "
      "`stage_join`, `take_join`, `join_restarting`, `start_claim`, `claim_status`, `refuse_claim`, `stage_claim`";
  const ReadCase cases[] = {
      {"type only", R"({"type":"status"})", request::Status{}, ""},
      {"type last", R"({"id":"9","type":"end_session"})", request::EndSession{"9"}, ""},
      {"unknown keys, repeated", R"({"x":1,"type":"stage_claim","x":2})", request::StageClaim{}, ""},
      {"unknown key beside fields", R"({"type":"answer_approval","id":"1","allow":true,"more":[1,{}]})",
       request::AnswerApproval{"1", true}, ""},
      {"spaces and CR", "   {\"type\":\"claim_status\"}\r\n", request::ClaimStatus{}, ""},
      {"share nulls", R"({"type":"share","role":null})", request::Share{}, ""},
      {"pid max", R"({"type":"take_join","for_pid":4294967295})", request::TakeJoin{4294967295u}, ""},
      {"apply without keep", R"({"type":"apply_policy","policy":{}})", request::ApplyPolicy{}, ""},
      {"no type", R"({"id":"1"})", std::nullopt, "missing field `type` at line 1 column 10"},
      {"type twice", R"({"type":"status","type":"status"})", std::nullopt, "duplicate field `type` at line 1 column 33"},
      {"case differs", R"({"type":"Status"})", std::nullopt, "unknown variant `Status`, " + kExpected + " at line 1 column 17"},
      {"type not text", R"({"type":3})", std::nullopt, "invalid type: integer `3`, expected variant identifier at line 1 column 10"},
      {"not an object", R"("status")", std::nullopt,
       "invalid type: string \"status\", expected internally tagged enum Request at line 1 column 8"},
      {"two objects", R"({"type":"status"}{"type":"status"})", std::nullopt, "trailing characters at line 1 column 18"},
      {"field twice", R"({"type":"end_session","id":"1","id":"2"})", std::nullopt, "duplicate field `id`"},
      {"missing field", R"({"type":"end_session"})", std::nullopt, "missing field `id`"},
      {"missing policy", R"({"type":"apply_policy","keep":[]})", std::nullopt, "missing field `policy`"},
      {"null policy", R"({"type":"apply_policy","policy":null})", std::nullopt,
       "invalid type: null, expected struct HostPolicy"},
      {"null version", R"({"type":"status","version":null})", std::nullopt, "invalid type: null, expected a string"},
      {"null keep", R"({"type":"apply_policy","policy":{},"keep":null})", std::nullopt,
       "invalid type: null, expected a sequence"},
      {"pid negative", R"({"type":"take_join","for_pid":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u32"},
      {"pid too big", R"({"type":"take_join","for_pid":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {"pid fraction", R"({"type":"take_join","for_pid":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u32"},
      {"allow as text", R"({"type":"answer_approval","id":"1","allow":"true"})", std::nullopt,
       "invalid type: string \"true\", expected a boolean"},
      {"empty", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto got = read_request(c.line);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().full();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().full(), c.error) << c.name;
    }
  }
}

TEST(ProtocolRequests, NestingPastTheLimitFails) {
  std::string deep = R"({"type":"status","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto got = read_request(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().full().find("recursion limit exceeded"), std::string::npos) << got.error().full();
}

StatusSnapshot sample_snapshot() {
  StatusSnapshot s;
  s.hostname = "mac-1";
  s.agent_id = "agent-1";
  s.agent_version = "0.1.129";
  s.server = "https://agents.example:50051";
  s.connected = true;
  s.enrolled = true;
  s.refusal = "no";
  s.sessions.push_back(presence::RemoteSession{"4", presence::Activity::terminal, "Ana", std::nullopt, 100, true});
  s.asking.push_back(approval::Asking{"2", presence::Activity::viewing, std::nullopt, std::nullopt, 120});
  return s;
}

TEST(ProtocolResponses, WriteInTheTableOrderAndReadBack) {
  const std::string empty_status =
      R"({"type":"status","hostname":"","agent_id":"","agent_version":"","server":"","connected":false,)"
      R"("enrolled":false,"refusal":null,"policy":)" +
      kDefaultPolicy + R"(,"sessions":[],"asking":[]})";
  struct Case {
    const char* name;
    Response response;
    std::string line;
  };
  const Case cases[] = {
      {"never registered", response::Status{}, empty_status},
      {"status",
       response::Status{sample_snapshot()},
       R"({"type":"status","hostname":"mac-1","agent_id":"agent-1","agent_version":"0.1.129",)"
       R"("server":"https://agents.example:50051","connected":true,"enrolled":true,"refusal":"no","policy":)" +
           kDefaultPolicy +
           R"(,"sessions":[{"id":"4","activity":"terminal","who":"Ana","since":100,"can_end":true,"blank":false,)"
           R"("lock_after":false}],"asking":[{"id":"2","activity":"viewing","who":null,"until":120}]})"},
      {"applied", response::Applied{}, R"({"type":"applied","policy":)" + kDefaultPolicy + "}"},
      {"share", response::Share{ShareInfo{"K-1", "viewer", -1, "mac-1", std::nullopt, std::nullopt}},
       R"({"type":"share","code":"K-1","role":"viewer","expires_at":-1,"hostname":"mac-1","redeem_url":null,)"
       R"("access_seconds":null})"},
      {"share full", response::Share{ShareInfo{"K-1", "support", 9, "h", "https://r", 3600}},
       R"({"type":"share","code":"K-1","role":"support","expires_at":9,"hostname":"h","redeem_url":"https://r",)"
       R"("access_seconds":3600})"},
      {"authorized", response::Authorized{}, R"({"type":"authorized"})"},
      {"ended", response::Ended{}, R"({"type":"ended"})"},
      {"answered", response::Answered{}, R"({"type":"answered"})"},
      {"staged", response::Staged{}, R"({"type":"staged"})"},
      {"join", response::Join{{"ABCDE"}}, R"({"type":"join","code":"ABCDE"})"},
      {"join claim", response::JoinClaim{"s"}, R"({"type":"join_claim","poll_secret":"s"})"},
      {"noted", response::Noted{}, R"({"type":"noted"})"},
      {"claim", response::Claim{ClaimView{"https://c", "12 34", 77}},
       R"({"type":"claim","claim_url":"https://c","match_code":"12 34","expires_at":77})"},
      {"pending", response::ClaimStatus{claim::Pending{}}, R"({"type":"claim_status","status":"pending"})"},
      {"approved", response::ClaimStatus{claim::Approved{"Acme", "Bo"}},
       R"({"type":"claim_status","status":"approved","account":"Acme","approved_by":"Bo"})"},
      {"completed", response::ClaimStatus{claim::Completed{"Acme"}},
       R"({"type":"claim_status","status":"completed","account":"Acme"})"},
      {"error", error("No."), R"({"type":"error","message":"No."})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_response(c.response), c.line + "\n") << c.name;
    auto back = read_response(c.line);
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().full();
    EXPECT_EQ(*back, c.response) << c.name;
  }
}

TEST(ProtocolResponses, RecordReadingRules) {
  const std::string head =
      R"({"type":"status","hostname":"h","agent_id":"a","agent_version":"v","server":"s","connected":false,)"
      R"("enrolled":true,"policy":{})";
  struct Case {
    const char* name;
    std::string line;
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"snapshot without lists or refusal, extra key", head + R"(,"newer":1})", ""},
      {"snapshot refusal null", head + R"(,"refusal":null})", ""},
      {"snapshot without policy",
       R"({"type":"status","hostname":"h","agent_id":"a","agent_version":"v","server":"s","connected":false,"enrolled":true})",
       "missing field `policy`"},
      {"snapshot without hostname",
       R"({"type":"status","agent_id":"a","agent_version":"v","server":"s","connected":false,"enrolled":true,"policy":{}})",
       "missing field `hostname`"},
      {"snapshot without connected",
       R"({"type":"status","hostname":"h","agent_id":"a","agent_version":"v","server":"s","enrolled":true,"policy":{}})",
       "missing field `connected`"},
      {"snapshot hostname twice", head + R"(,"hostname":"x"})", "duplicate field `hostname`"},
      {"snapshot sessions null", head + R"(,"sessions":null})", "invalid type: null, expected a sequence"},
      {"share expires fraction", R"({"type":"share","code":"c","role":"r","expires_at":1.5,"hostname":"h"})",
       "invalid type: floating point `1.5`, expected i64"},
      {"share expires too big",
       R"({"type":"share","code":"c","role":"r","expires_at":9223372036854775808,"hostname":"h"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"share minimal", R"({"type":"share","code":"c","role":"r","expires_at":-1,"hostname":"h"})", ""},
      {"claim without match", R"({"type":"claim","claim_url":"u","expires_at":1})", "missing field `match_code`"},
      {"claim without url", R"({"type":"claim","match_code":"m","expires_at":1})", "missing field `claim_url`"},
      {"claim without expiry", R"({"type":"claim","claim_url":"u","match_code":"m"})", "missing field `expires_at`"},
      {"approved without approver", R"({"type":"claim_status","status":"approved","account":"A"})",
       "missing field `approved_by`"},
      {"pending alone", R"({"type":"claim_status","status":"pending"})", ""},
      {"error without message", R"({"type":"error"})", "missing field `message`"},
  };
  for (const auto& c : cases) {
    auto got = read_response(c.line);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << (got ? "" : got.error().full());
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().full(), c.error) << c.name;
    }
  }
  auto minimal = read_response(head + "}");
  ASSERT_TRUE(minimal.has_value());
  const auto& snap = std::get<response::Status>(*minimal).snapshot;
  EXPECT_EQ(snap.refusal, std::nullopt);
  EXPECT_TRUE(snap.sessions.empty());
  EXPECT_TRUE(snap.asking.empty());
}

TEST(ProtocolRecords, PrettyFormsForTheCommandLineTools) {
  StatusSnapshot s;
  s.hostname = "mac-1";
  std::string text = s.pretty();
  EXPECT_EQ(text.substr(0, 25), "{\n  \"hostname\": \"mac-1\",\n");
  EXPECT_NE(text.find("\n  \"sessions\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  \"policy\": {\n    \"remote_access\": true,\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 17), "\n  \"asking\": []\n}");

  ShareInfo info{"K-1", "viewer", 5, "h", std::nullopt, std::nullopt};
  EXPECT_EQ(info.pretty(),
            "{\n  \"code\": \"K-1\",\n  \"role\": \"viewer\",\n  \"expires_at\": 5,\n  \"hostname\": \"h\",\n"
            "  \"redeem_url\": null,\n  \"access_seconds\": null\n}");
}

TEST(ProtocolRecords, ShareRecordFromPrintedText) {
  ShareInfo info{"K-1", "viewer", 5, "h", "https://r", 60};
  auto back = ShareInfo::from_text(info.pretty() + "\r\n\t \n");
  ASSERT_TRUE(back.has_value()) << back.error().full();
  EXPECT_EQ(*back, info);
  EXPECT_FALSE(ShareInfo::from_text(info.pretty() + "\n done").has_value());
  EXPECT_FALSE(ShareInfo::from_text(info.pretty() + "\f").has_value());
}

}  // namespace
}  // namespace korvan::host_ui::protocol
