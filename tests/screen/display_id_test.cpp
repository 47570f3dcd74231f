#include "screen/display_id.h"

#include <gtest/gtest.h>

namespace korvan::screen::capture {
namespace {

TEST(ParseDisplayId, DecimalWithOptionalPlusWithinU32) {
  struct Case {
    std::string_view text;
    std::optional<uint32_t> id;
  };
  const Case cases[] = {
      {"0", 0u},
      {"2", 2u},
      {"+2", 2u},
      {"0007", 7u},
      {"4294967295", 4294967295u},
      {"+4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"18446744073709551617", std::nullopt},  // would wrap a 64-bit sum unchecked
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++2", std::nullopt},
      {"-2", std::nullopt},
      {"-0", std::nullopt},
      {"2 ", std::nullopt},
      {" 2", std::nullopt},
      {"2\n", std::nullopt},
      {std::string_view("2\0", 2), std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE is not an ASCII digit
      {"stub-0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_display_id(c.text), c.id) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace korvan::screen::capture
