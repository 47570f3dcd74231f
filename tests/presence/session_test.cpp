#include "presence/session.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvan::presence {
namespace {

RemoteSession session(Activity activity, std::optional<std::string> who) {
  RemoteSession s;
  s.id = "1";
  s.activity = activity;
  s.who = std::move(who);
  return s;
}

Result<RemoteSession> read(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return RemoteSession::from_json(*doc, doc->root());
}

TEST(Activity, NamesReadBackAndUnknownNamesReadAsOther) {
  for (Activity a : {Activity::viewing, Activity::controlling, Activity::terminal, Activity::copying_from,
                     Activity::copying_to, Activity::other}) {
    EXPECT_EQ(activity_from_name(activity_name(a)), a) << activity_name(a);
  }
  EXPECT_EQ(activity_name(Activity::copying_from), "copying_from");
  for (std::string_view name : {"", "Viewing", "screen", "copying", " terminal"}) {
    EXPECT_EQ(activity_from_name(name), Activity::other) << name;
  }
}

TEST(RemoteSession, SentenceNamesTheRequesterAndTheActivity) {
  struct Case {
    Activity activity;
    std::optional<std::string> who;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Activity::viewing, "Ana", "Ana is viewing this screen"},
      {Activity::controlling, "Ana", "Ana is controlling this screen"},
      {Activity::terminal, std::nullopt, "Someone has a terminal open on this computer"},
      {Activity::copying_from, std::nullopt, "Someone is copying a file from this computer"},
      {Activity::copying_to, "Bo", "Bo is copying a file to this computer"},
      {Activity::other, "Bo", "Bo is connected to this computer"},
  };
  for (const auto& c : cases) EXPECT_EQ(session(c.activity, c.who).sentence(), c.want);
}

TEST(RemoteSession, SummaryIsNoneOneSentenceOrTheFirstWithTheCountOfOthers) {
  std::vector<RemoteSession> sessions;
  EXPECT_EQ(RemoteSession::summary(sessions), std::nullopt);
  sessions.push_back(session(Activity::terminal, "Ana"));
  EXPECT_EQ(RemoteSession::summary(sessions), "Ana has a terminal open on this computer");
  sessions.push_back(session(Activity::viewing, "Bo"));
  sessions.push_back(session(Activity::copying_to, std::nullopt));
  EXPECT_EQ(RemoteSession::summary(sessions), "Ana has a terminal open on this computer (and 2 more)");
}

TEST(RemoteSession, JsonWritesEveryKeyInOrderAndNeverTheUser) {
  RemoteSession s = session(Activity::copying_to, std::nullopt);
  s.id = "12";
  s.user = 501;
  s.since = 1800000000;
  EXPECT_EQ(json::compact(s.to_json()),
            R"({"id":"12","activity":"copying_to","who":null,"since":1800000000,"can_end":false,)"
            R"("blank":false,"lock_after":false})");
  s.who = "Ana \"A\"";
  s.can_end = s.blank = s.lock_after = true;
  EXPECT_EQ(json::compact(s.to_json()),
            R"({"id":"12","activity":"copying_to","who":"Ana \"A\"","since":1800000000,"can_end":true,)"
            R"("blank":true,"lock_after":true})");
  auto back = read(json::compact(s.to_json()));
  ASSERT_TRUE(back) << back.error().full();
  s.user = std::nullopt;
  EXPECT_EQ(*back, s);
}

TEST(RemoteSession, JsonReadingDefaultsOptionalKeysAndRefusesBrokenObjects) {
  auto minimal = read(R"({"id":"3","activity":"screen","since":7,"user":501,"extra":[1]})");
  ASSERT_TRUE(minimal) << minimal.error().full();
  EXPECT_EQ(minimal->activity, Activity::other);
  EXPECT_EQ(minimal->who, std::nullopt);
  EXPECT_EQ(minimal->user, std::nullopt);
  EXPECT_FALSE(minimal->can_end);
  EXPECT_FALSE(minimal->blank);
  EXPECT_FALSE(minimal->lock_after);

  struct Bad {
    std::string text;
    std::string error;
  };
  const std::vector<Bad> bad = {
      {R"({"activity":"viewing","since":7})", "missing field `id`"},
      {R"({"id":"3","since":7})", "missing field `activity`"},
      {R"({"id":"3","activity":"viewing"})", "missing field `since`"},
      {R"({"id":"3","activity":"viewing","since":7,"since":8})", "duplicate field `since`"},
      {R"({"id":"3","activity":7,"since":7})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"3","activity":"viewing","since":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":3,"activity":"viewing","since":7})", "invalid type: integer `3`, expected a string"},
      {R"(["3"])", "invalid type: sequence, expected struct RemoteSession"},
  };
  for (const auto& b : bad) {
    auto r = read(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error().full(), b.error) << b.text;
  }
}

}  // namespace
}  // namespace korvan::presence
