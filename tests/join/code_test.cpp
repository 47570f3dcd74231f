// What a person types as a code, how it is shown back, and the https-only rule.
#include <gtest/gtest.h>

#include "join/code.h"
#include "update/transport.h"

namespace korvan::join {
namespace {

TEST(CheckCode, TrimmedCodeKeptAsTyped) {
  const std::pair<std::string, std::string> accepted[] = {
      {"  abcde-fghjk \n", "abcde-fghjk"},
      {"ABCDEFGHJK", "ABCDEFGHJK"},
      {"\u00a0A1\u3000", "A1"},  // Unicode white space is trimmed too
      {"-a-", "-a-"},
      {std::string(64, 'z'), std::string(64, 'z')},
  };
  for (const auto& [typed, code] : accepted) {
    auto r = check_code(typed);
    ASSERT_TRUE(r) << typed;
    EXPECT_EQ(*r, code);
  }
}

TEST(CheckCode, RefusesWhatCannotBeACode) {
  const std::pair<std::string, std::string_view> refused[] = {
      {"", kNoCodeEntered},
      {" \t\r\n", kNoCodeEntered},
      {"ABCDE_FGHJK", kNotACode},
      {std::string(65, 'a'), kNotACode},
      {"-----", kNotACode},
      {"ABCDE FGHJK", kNotACode},
      {"ÄBCDE", kNotACode},
      {std::string("AB\0CD", 5), kNotACode},
      {"AB\x1b[2J", kNotACode},
      {"\xff\xfe", kNotACode},
  };
  for (const auto& [typed, sentence] : refused) {
    auto r = check_code(typed);
    ASSERT_FALSE(r) << typed;
    EXPECT_EQ(r.error().kind(), JoinError::Kind::CodeEntry);
    EXPECT_EQ(r.error().message(), sentence);
  }
}

TEST(DisplayCode, UpperCaseInGroupsOfFiveWhereverHyphensWere) {
  EXPECT_EQ(display_code("abcdefghjkmn"), "ABCDE-FGHJK-MN");
  EXPECT_EQ(display_code("a-bcdefg-hjkmn"), "ABCDE-FGHJK-MN");
  EXPECT_EQ(display_code("abcde-fghjk"), "ABCDE-FGHJK");
  EXPECT_EQ(display_code("abc"), "ABC");
  EXPECT_EQ(display_code("--"), "");
}

TEST(HttpsOnly, RefusesEveryOtherSchemeLoopbackIncluded) {
  auto https = update::transport::check_base_url("https://join.example:8443");
  ASSERT_TRUE(https);
  EXPECT_TRUE(https_only(*https));
  auto http = update::transport::check_base_url("http://127.0.0.1:8080");
  ASSERT_TRUE(http);
  auto r = https_only(*http);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), JoinError::Kind::BadAddress);
  EXPECT_EQ(r.error().message(),
            "Joining needs an https:// address, not http://127.0.0.1:8080/. Give the server's address with --server "
            "https://...");
}

}  // namespace
}  // namespace korvan::join
