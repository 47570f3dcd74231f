#include "presence/names.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace korvan::presence {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string field(std::string_view name) { return text::base64_encode(name, text::Base64::UrlSafeNoPad); }

struct NameCase {
  std::string label;
  std::string input;
  std::optional<std::string> want;
};

TEST(CleanName, CollapsesWhiteSpaceDropsInvisiblesAndCutsLongNames) {
  const std::vector<NameCase> cases = {
      {"plain", "Ana", "Ana"},
      {"ascii white space runs", "  Ana \t\n\v\f\r Maria  ", "Ana Maria"},
      {"unicode white space", "\u00A0Ana\u2003\u3000Maria\u0085\u1680\u2028\u2029\u202F\u205F", "Ana Maria"},
      {"zero-width inside a word", "A\u200Bn\u200Da\uFEFF", "Ana"},
      {"bidi embeddings and overrides", "\u202EAna\u202C \u202Aa\u202B", "Ana a"},
      {"bidi isolates and word joiner", "\u2066An\u2060a\u2069", "Ana"},
      {"soft hyphen, arabic mark, mongolian separator", "A\u00ADn\u061Ca\u180E", "Ana"},
      {"interlinear annotation marks", "\uFFF9A\uFFFAna\uFFFB", "Ana"},
      {"C0, DEL and C1 controls", "A\x01n\x7F" "a\u009F\x1F", "Ana"},
      {"a dropped character keeps the due space", "Ana \u200B Maria", "Ana Maria"},
      {"a dropped character before white space", "Ana\u200B\tMaria", "Ana Maria"},
      {"empty", "", std::nullopt},
      {"white space only", " \t\u3000\n", std::nullopt},
      {"invisible only", "\u200B\u202E\x01\uFEFF", std::nullopt},
      {"bytes that are not UTF-8", "A\xFFna", "A\uFFFDna"},
      {"exactly 64 characters", repeat("\u00E9", 64), repeat("\u00E9", 64)},
      {"65 characters", repeat("\u00E9", 65), repeat("\u00E9", 63) + "\u2026"},
      {"65 ascii characters", repeat("a", 65), repeat("a", 63) + "\u2026"},
      {"white space at the ends is not counted", "  " + repeat("x", 64) + "\t ", repeat("x", 64)},
      {"invisibles are not counted", repeat("x\u200B", 64), repeat("x", 64)},
      {"a cut after an inner space", repeat("x", 62) + " yy", repeat("x", 62) + " \u2026"},
      {"four-byte characters", repeat("\U0001F600", 65), repeat("\U0001F600", 63) + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_name(c.input), c.want) << c.label;
  }
}

TEST(NameFromField, DecodesUrlSafeBase64WithoutPaddingAndCleans) {
  const std::vector<NameCase> cases = {
      {"plain", "QW5h", "Ana"},
      {"padding present", "QW5hIE0=", "Ana M"},
      {"padding absent", "QW5hIE0", "Ana M"},
      {"more padding than needed", "QW5h====", "Ana"},
      {"white space around the field", " \tQW5hIE0=\n", "Ana M"},
      {"url-safe alphabet", "Wm_DqyB-fn4", "Zo\u00EB ~~~"},
      {"standard alphabet with /", "Wm/DqyB+fn4=", std::nullopt},
      {"standard alphabet with / only", "w7/Dv8O_", std::nullopt},
      {"inner padding", "QW=5h", std::nullopt},
      {"inner white space", "QW 5h", std::nullopt},
      {"malformed length", "QW5hI", std::nullopt},
      {"unused trailing bits set", "QR", std::nullopt},
      {"empty", "", std::nullopt},
      {"padding only", "====", std::nullopt},
      {"white space only", " \t ", std::nullopt},
      {"not UTF-8", field("\xFF\xFE"), std::nullopt},
      {"decodes to white space only", field(" \t\u3000 "), std::nullopt},
      {"decodes to invisibles only", field("\u200B\u202E"), std::nullopt},
      {"runs of white space, controls and zero-width spaces",
       field("Ana \t\t  \x01Ma\u200Bria\t \t Lo\x7Fpes  "), "Ana Maria Lopes"},
      {"a long name is cut", field(repeat("n", 70)), repeat("n", 63) + "\u2026"},
      {"exactly 1,024 bytes", field(repeat("a", 768)), repeat("a", 63) + "\u2026"},
      {"1,024 bytes and trailing padding", field(repeat("a", 768)) + "==", repeat("a", 63) + "\u2026"},
      {"over 1,024 bytes", field(repeat("a", 769)), std::nullopt},
      {"over 1,024 bytes of white space around a short name", repeat(" ", 2000) + "QW5h", "Ana"},
  };
  ASSERT_EQ(field(repeat("a", 768)).size(), 1024u);
  ASSERT_EQ(field(repeat("a", 769)).size(), 1026u);
  for (const auto& c : cases) {
    EXPECT_EQ(name_from_field(c.input), c.want) << c.label;
  }
}

}  // namespace
}  // namespace korvan::presence
