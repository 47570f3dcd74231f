#include "config/pem.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvan::config::pem {
namespace {

using ::testing::HasSubstr;

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(PemReader, ReadsItemsAndIgnoresTextAround) {
  struct Case {
    std::string text;
    std::vector<Item> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"just text\nno items\n", {}},
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", {{"CERTIFICATE", bytes("hello")}}},
      // CRLF lines, trailing blanks, text before and after, no final newline.
      {"# korvan-ca: abc\r\n-----BEGIN PRIVATE KEY-----  \r\naGVs\r\nbG8=\r\n-----END PRIVATE KEY-----\r\ntrailer",
       {{"PRIVATE KEY", bytes("hello")}}},
      // Two items with text between them.
      {"-----BEGIN A-----\nYQ==\n-----END A-----\nbetween\n-----BEGIN B B-----\n\n  Yg==\n-----END B B-----",
       {{"A", bytes("a")}, {"B B", bytes("b")}}},
      // An empty body is an item with no bytes.
      {"-----BEGIN X-----\n-----END X-----\n", {{"X", {}}}},
      // Lines that only look like begin lines are text.
      {"-----BEGIN -----\n -----BEGIN X-----\n-----BEGIN X----\n", {}},
  };
  for (const auto& c : cases) {
    auto items = read_all(c.text);
    ASSERT_TRUE(items) << c.text << ": " << items.error().full();
    EXPECT_EQ(*items, c.expected) << c.text;
  }
}

TEST(PemReader, MalformedItemsAreErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n", "the CERTIFICATE item has no end line"},
      {"-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END PRIVATE KEY-----\n",
       "the CERTIFICATE item ends with an end line for PRIVATE KEY"},
      {"-----BEGIN A-----\nYQ==\n-----BEGIN B-----\nYg==\n-----END B-----\n", "the A item has no end line"},
      {"-----BEGIN A-----\naGVsbG8\n-----END A-----\n", "the A item is not valid base64"},
      {"-----BEGIN A-----\naGVs*bG8=\n-----END A-----\n", "the A item is not valid base64"},
      {"-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\nYQ==\n-----END A-----\n", "the A item is not valid base64"},
  };
  for (const auto& c : cases) {
    auto items = read_all(c.text);
    ASSERT_FALSE(items) << c.text;
    EXPECT_EQ(items.error().message(), c.error) << c.text;
  }
}

TEST(PemReader, ReadingGoesOnAfterAMalformedItem) {
  const std::string text =
      "-----BEGIN A-----\nnot base64!\n-----END A-----\n"
      "-----BEGIN B-----\nYg==\n-----END C-----\n"
      "-----BEGIN D-----\nZA==\n"
      "-----BEGIN E-----\nZQ==\n-----END E-----\n";
  Reader r(text);
  std::vector<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    auto item = r.next();
    if (!item) {
      seen.push_back("error: " + item.error().message());
      continue;
    }
    if (!*item) break;
    seen.push_back((*item)->label);
  }
  EXPECT_THAT(seen, ::testing::ElementsAre(::testing::StartsWith("error: the A item is not valid base64"),
                                          "error: the B item ends with an end line for C",
                                          "error: the D item has no end line", "E"));
}

TEST(PemReader, EncodeWritesLinesOfSixtyFourAndReadsBack) {
  std::vector<uint8_t> der(100);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i * 7);
  std::string text = encode("PRIVATE KEY", der);
  EXPECT_THAT(text, ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(text, ::testing::EndsWith("\n-----END PRIVATE KEY-----\n"));
  auto lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(lines, 5);  // begin, 64 + 64 + 8 characters of base64, end
  auto back = read_all(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (std::vector<Item>{{"PRIVATE KEY", der}}));
}

}  // namespace
}  // namespace korvan::config::pem
