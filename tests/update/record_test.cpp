#include "update/record.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvan {
namespace {

using update::record::ParsedPromotion;
using update::record::PromotionResult;
using update::record::Promoted;
using update::record::Refused;
using update::record::StagedMarker;
using update::release::Refusal;
using update::release::RefusalClass;
using update::release::Version;
namespace rec = update::record;

const std::string kKey(64, 'a');
const std::string kKey2 = std::string(63, '0') + "f";

template <class T>
std::string detail_of(const std::expected<T, Refusal>& r) {
  if (r) return "accepted";
  EXPECT_EQ(r.error().code(), "malformed-record");
  EXPECT_EQ(r.error().refusal_class(), RefusalClass::Transient);
  return r.error().detail();
}

TEST(StagedMarkerRecord, StrictForm) {
  const std::string bad = "update-staged: not `staged <version> <key>`";
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"staged 1.2.3 " + kKey + "\n", "accepted"},
      {"staged 1.2.3 " + kKey, "accepted"},
      {"staged 1.2.3 " + kKey + "\n\n", bad},
      {"staged  1.2.3 " + kKey + "\n", bad},
      {"staged 1.2.3 " + kKey + " \n", bad},
      {"staged 1.2.3 " + std::string(64, 'A') + "\n", bad},
      {"staged 1.2.3 " + std::string(63, 'a') + "\n", bad},
      {"staged 1.2 " + kKey + "\n", bad},
      {"staged 01.2.3 " + kKey + "\n", bad},
      {"Staged 1.2.3 " + kKey + "\n", bad},
      {"staged 1.2.3 " + kKey + "\r\n", bad},
      {std::string("staged 1.2.3 \xff") + "\n", bad},
      {"", bad},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of(StagedMarker::parse(c.bytes)), c.want) << c.bytes;
  EXPECT_EQ(StagedMarker::parse("staged 4.5.6 " + kKey2 + "\n").value(), (StagedMarker{{4, 5, 6}, kKey2}));
}

TEST(PendingUpdateRecord, RenderThenParse) {
  std::string sha(64, 'c');
  auto plain = rec::render_record({1, 2, 3}, sha, "/stage/agent", std::nullopt, kKey);
  EXPECT_EQ(plain, "1.2.3\n" + sha + "\n/stage/agent\nkey " + kKey + "\n");
  EXPECT_EQ(rec::parse_record(plain).value(), (rec::PendingUpdate{{1, 2, 3}, kKey}));
  auto helper = rec::render_record({1, 2, 3}, sha, "/stage/agent", rec::StagedFile{std::string(64, 'd'), "/stage/h"},
                                   kKey2);
  EXPECT_EQ(helper, "1.2.3\n" + sha + "\n/stage/agent\n" + std::string(64, 'd') + "\n/stage/h\nkey " + kKey2 + "\n");
  EXPECT_EQ(rec::parse_record(helper).value(), (rec::PendingUpdate{{1, 2, 3}, kKey2}));
}

TEST(PendingUpdateRecord, Refusals) {
  std::string filler = "1.0.0\n" + std::string(4096 - 6, 'x');
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {filler, "accepted"},
      {filler + "x", "pending-update: larger than any real record"},
      {"1.0.0\n\xc3\x28", "pending-update: not text"},
      {"", "pending-update: the first line \"\" is not a version"},
      {"v1.0.0\nkey " + kKey, "pending-update: the first line \"v1.0.0\" is not a version"},
      {"\t1\n", "pending-update: the first line \"?1\" is not a version"},
      {std::string(50, '9') + "\n",
       "pending-update: the first line \"" + std::string(40, '9') + "...\" is not a version"},
      {"1.0.0", "accepted"},
      {"1.0.0\nkey " + kKey + "\nkey " + kKey, "pending-update: more than one key line"},
      {"1.0.0\nkey nonsense\nkey " + kKey, "pending-update: the key is not 64 lowercase hex digits"},
      {"1.0.0\nkey " + kKey + "\nkey nonsense", "pending-update: more than one key line"},
      {"1.0.0\nkey " + kKey + " ", "pending-update: the key is not 64 lowercase hex digits"},
      {"1.0.0\nkey " + std::string(64, 'F'), "pending-update: the key is not 64 lowercase hex digits"},
      {"1.0.0\nkey\nkeyx " + kKey + "\nwhatever line", "accepted"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of(rec::parse_record(c.bytes)), c.want) << c.bytes.substr(0, 80);
  EXPECT_EQ(rec::parse_record("1.0.0\n").value().key, std::nullopt);
}

TEST(PromotionResultRecord, EveryShapeRoundTrips) {
  std::vector<PromotionResult> results = {
      {Promoted{{1, 2, 3}, kKey}},
      {Promoted{{0, 0, 0}, std::nullopt}},
      {Refused{Version{1, 2, 4}, "sha-mismatch", RefusalClass::Permanent, kKey}},
      {Refused{std::nullopt, "no-statement", RefusalClass::Transient, std::nullopt}},
      {Refused{Version{9, 9, 9}, "a-code-of-a-later-build", RefusalClass::Transient, kKey2}},
  };
  for (const auto& r : results) {
    for (bool warn : {false, true}) {
      std::string line = r.render(warn);
      EXPECT_EQ(line.back(), '\n');
      EXPECT_EQ(line.find("env-warning") != std::string::npos, warn) << line;
      auto back = PromotionResult::parse(line);
      ASSERT_TRUE(back) << line << back.error();
      EXPECT_EQ(back->result, r) << line;
      EXPECT_EQ(back->env_warning, warn) << line;
    }
  }
  EXPECT_EQ(results[0].render(true), "promoted 1.2.3 " + kKey + " env-warning\n");
  EXPECT_EQ(results[3].render(false), "refused - no-statement transient -\n");
}

TEST(PromotionResultRecord, WriterNeverWritesWhatItsReaderRefuses) {
  PromotionResult odd{Refused{Version{1, 0, 0}, "Bad Code!", RefusalClass::Permanent, std::string("ABC")}};
  EXPECT_EQ(odd.render(false), "refused 1.0.0 unknown permanent -\n");
  EXPECT_TRUE(PromotionResult::parse(odd.render(false)));
  PromotionResult long_code{Refused{std::nullopt, std::string(41, 'a'), RefusalClass::Transient, std::nullopt}};
  EXPECT_EQ(long_code.render(false), "refused - unknown transient -\n");
  PromotionResult bad_key{Promoted{{1, 0, 0}, std::string(63, 'a')}};
  EXPECT_EQ(bad_key.render(false), "promoted 1.0.0 -\n");

  auto from = PromotionResult::refused(Version{2, 0, 0}, Refusal(Refusal::CandidateTimeout), kKey);
  EXPECT_EQ(from, (PromotionResult{Refused{Version{2, 0, 0}, "candidate-timeout", RefusalClass::Transient, kKey}}));
}

TEST(PromotionResultRecord, Refusals) {
  const std::string shape = "promotion-result: not a promoted or refused line";
  const std::string version = "promotion-result: the version is not x.y.z";
  const std::string key = "promotion-result: the key is not 64 lowercase hex digits or -";
  struct Case {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"", shape},
      {"\n", shape},
      {"promoted 1.2.3 -\n\n", key},
      {"promoted 1.2.3\n", shape},
      {"promoted 1.2.3  -\n", shape},
      {"promoted - -\n", version},
      {"promoted 1.2 -\n", version},
      {"promoted 1.2.3 " + std::string(64, 'A') + "\n", key},
      {"promoted 1.2.3 - env-warning env-warning\n", shape},
      {"env-warning\n", shape},
      {"refused 1.2 c permanent -\n", version},
      {"refused - UPPER permanent -\n", "promotion-result: the code is not a refusal code"},
      {"refused - " + std::string(41, 'c') + " permanent -\n", "promotion-result: the code is not a refusal code"},
      {"refused 1.2.3 c Permanent -\n", "promotion-result: the class is not permanent or transient"},
      {"refused 1.2 BAD nope bad\n", version},
      {"refused - c transient xyz\n", key},
      {"refused - c transient -\n", "accepted"},
      {"refused - " + std::string(40, 'c') + " transient -", "accepted"},
      {"promoted 1.2.3 \xff\n", "promotion-result: not text"},
      {"PROMOTED 1.2.3 -\n", shape},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_of(PromotionResult::parse(c.bytes)), c.want) << c.bytes;
}

update::release::Accepted accepted(std::optional<std::string> helper_hex) {
  update::release::Accepted a;
  a.key_name = "release-1";
  a.fingerprint = "SHA256:abcdefghijklmnop";
  a.version = {1, 2, 3};
  a.agent.name = "quillmar-agent";
  a.agent.sha256 = *update::release::parse_sha256(std::string(64, '1'));
  a.agent.size = 10;
  if (helper_hex) {
    a.helper = update::release::FileSpec{"quillmar-session-helper", *update::release::parse_sha256(*helper_hex), 20};
  }
  return a;
}

TEST(RecordKeys, JudgedKeyCoversStatementAndReleaseOnly) {
  std::string statement = "korvan-release 1\nversion 1.2.3\n";
  auto base = rec::judged_key(accepted(std::nullopt), statement);
  EXPECT_TRUE(rec::is_key(base));
  // The same statement through the same key: one key whatever signature file carried it.
  EXPECT_EQ(rec::judged_key(accepted(std::nullopt), statement), base);
  EXPECT_NE(rec::judged_key(accepted(std::string(64, '2')), statement), base);
  EXPECT_NE(rec::judged_key(accepted(std::nullopt), statement + " "), base);
  auto other_key = accepted(std::nullopt);
  other_key.fingerprint = "SHA256:other";
  EXPECT_NE(rec::judged_key(other_key, statement), base);
}

TEST(RecordKeys, MemoryKeyKeepsStatementAndSignaturesApart) {
  Version v{1, 2, 3};
  std::string agent(64, '1');
  auto ab_c = rec::memory_key(v, agent, std::nullopt, "ab", "c");
  EXPECT_TRUE(rec::is_key(ab_c));
  EXPECT_NE(ab_c, rec::memory_key(v, agent, std::nullopt, "a", "bc"));
  EXPECT_EQ(ab_c, rec::memory_key(v, agent, std::nullopt, "ab", "c"));
  EXPECT_NE(ab_c, rec::memory_key(v, agent, std::string(64, '2'), "ab", "c"));
  EXPECT_NE(ab_c, rec::memory_key({1, 2, 4}, agent, std::nullopt, "ab", "c"));
  EXPECT_NE(ab_c, rec::memory_key(v, agent, std::nullopt, "ab", "d"));
}

}  // namespace
}  // namespace korvan
