#include "base/text.h"

#include <gtest/gtest.h>

namespace korvan::text {
namespace {

using namespace std::chrono_literals;

const std::string kFffd = "\xEF\xBF\xBD";

std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFffd;
  return out;
}

TEST(LossyUtf8, ReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {"", ""},
      // The standard's own example: F1 80 80 | E1 80 | C2 | 80 | 80 BF.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + rep(1) + rep(1) + rep(1) + "b" + rep(1) + "c" + rep(2) + "d"},
      {"\xC0\xAF", rep(2)},                     // overlong lead byte, lone continuation
      {"\xE0\x80\x80", rep(3)},                 // overlong three-byte form
      {"\xED\xA0\x80", rep(3)},                 // surrogate
      {"\xF4\x90\x80\x80", rep(4)},             // above U+10FFFF
      {"\xF5\x80", rep(2)},                     // lead byte that never starts a sequence
      {"x\xF0\x9F\x98", "x" + rep(1)},          // truncated four-byte sequence at the end
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, // complete emoji
      {"\xE2\x82z", rep(1) + "z"},              // truncated before an ASCII byte
      {"\xFF\xFE", rep(2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.want) << hex(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << hex(c.in);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.in)));
  }
}

TEST(Trim, UnicodeAndAsciiWhiteSpace) {
  struct Case {
    std::string in, unicode, ascii;
  };
  const Case cases[] = {
      {"  x y \t\n", "x y", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80"},    // NBSP and ideographic space
      {"\xC2\x85x\xE2\x80\xA8", "x", "\xC2\x85x\xE2\x80\xA8"},    // NEL and line separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},        // zero-width space is not white space
      {"\vx\v", "x", "\vx\v"},                                    // VT is Unicode white space only
      {"\f\rx\f\r", "x", "x"},
      {" \xFF ", "\xFF", "\xFF"},                                 // invalid bytes are kept
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.unicode) << debug_quoted(c.in);
    EXPECT_EQ(trim_ascii(c.in), c.ascii) << debug_quoted(c.in);
  }
  EXPECT_EQ(trim_start("\xE2\x80\x83 a "), "a ");
  EXPECT_EQ(trim_end(" a \xE2\x80\x83"), " a");
}

TEST(AsciiLower, LeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("K\xC3\x80Z-Quillmar_9"), "k\xC3\x80z-quillmar_9");
}

TEST(DebugQuoted, EscapesLikeTheDebugForm) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"/var/db/korvan/metrics_buffer.db", R"("/var/db/korvan/metrics_buffer.db")"},
      {"say \"hi\" \\ it's", R"("say \"hi\" \\ it's")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"zero\xE2\x80\x8Bwidth", R"("zero\u{200b}width")"},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\xFF\xC3")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quoted(c.in), c.want);
}

TEST(DebugDuration, UnitsAndFractions) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  };
  const Case cases[] = {
      {1187ms, "1.187s"},
      {212400us, "212.4ms"},
      {15us, "15µs"},
      {3ns, "3ns"},
      {0ns, "0ns"},
      {2s, "2s"},
      {60s, "60s"},
      {1s + 1ns, "1.000000001s"},
      {1500ns, "1.5µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {75s + 500ms, "75.5s"},
      {-1500ms, "-1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_duration(c.in), c.want) << c.in.count();
}

TEST(UnixTime, SecondsAndMillisAreZeroBeforeTheEpoch) {
  using std::chrono::system_clock;
  auto t = system_clock::time_point(1'797'292'799'123ms);
  EXPECT_EQ(unix_seconds(t), 1'797'292'799);
  EXPECT_EQ(unix_millis(t), 1'797'292'799'123);
  EXPECT_EQ(unix_seconds(system_clock::time_point(-5s)), 0);
  EXPECT_EQ(unix_millis(system_clock::time_point(-1ms)), 0);
  EXPECT_EQ(unix_seconds(system_clock::time_point(0s)), 0);
  EXPECT_GT(unix_seconds_now(), 1'700'000'000);
  EXPECT_GE(unix_millis_now() / 1000, unix_seconds_now() - 1);
}

struct DecodeCase {
  Base64 alphabet;
  std::string in;
  std::string want;  // decoded bytes, or the error text when `error`
  bool error = false;
};

TEST(Base64, DecodersAcceptOnlyTheCanonicalForm) {
  const DecodeCase cases[] = {
      {Base64::Standard, "", ""},
      {Base64::Standard, "Zg==", "f"},
      {Base64::Standard, "Zm8=", "fo"},
      {Base64::Standard, "Zm9v", "foo"},
      {Base64::Standard, "+/8=", "\xFB\xFF"},
      {Base64::Standard, "Zg", "invalid padding", true},
      {Base64::Standard, "Zg=", "invalid padding", true},
      {Base64::Standard, "Zg===", "invalid padding", true},
      {Base64::Standard, "Zm9v====", "invalid padding", true},
      {Base64::Standard, "Zh==", "invalid last symbol 104, offset 1", true},
      {Base64::Standard, "Zm9=", "invalid last symbol 57, offset 2", true},
      {Base64::Standard, "Z===", "invalid input length", true},
      {Base64::Standard, "Zm 9v", "invalid symbol 32, offset 2", true},
      {Base64::Standard, "Zm9v\n", "invalid symbol 10, offset 4", true},
      {Base64::Standard, "Z=g=", "invalid symbol 61, offset 1", true},
      {Base64::Standard, "-_8=", "invalid symbol 45, offset 0", true},
      {Base64::StandardNoPad, "Zg", "f"},
      {Base64::StandardNoPad, "+/8", "\xFB\xFF"},
      {Base64::StandardNoPad, "Zg==", "invalid padding", true},
      {Base64::StandardNoPad, "Zh", "invalid last symbol 104, offset 1", true},
      {Base64::StandardNoPad, "Zm9vZ", "invalid input length", true},
      {Base64::StandardNoPad, "-_8", "invalid symbol 45, offset 0", true},
      {Base64::UrlSafe, "-_8=", "\xFB\xFF"},
      {Base64::UrlSafe, "-_8", "invalid padding", true},
      {Base64::UrlSafe, "+/8=", "invalid symbol 43, offset 0", true},
      {Base64::UrlSafeNoPad, "-_8", "\xFB\xFF"},
      {Base64::UrlSafeNoPad, "-_8=", "invalid padding", true},
      {Base64::UrlSafeNoPad, "-_9", "invalid last symbol 57, offset 2", true},
      {Base64::UrlSafeNoPad, "a/8", "invalid symbol 47, offset 1", true},
  };
  for (const auto& c : cases) {
    auto got = base64_decode_string(c.in, c.alphabet);
    if (c.error) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.want) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Base64, EncodeRoundTripsInEveryAlphabet) {
  EXPECT_EQ(base64_encode(std::string_view("\xFB\xFF"), Base64::Standard), "+/8=");
  EXPECT_EQ(base64_encode(std::string_view("\xFB\xFF"), Base64::StandardNoPad), "+/8");
  EXPECT_EQ(base64_encode(std::string_view("\xFB\xFF"), Base64::UrlSafe), "-_8=");
  EXPECT_EQ(base64_encode(std::string_view("\xFB\xFF"), Base64::UrlSafeNoPad), "-_8");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
  for (Base64 a : {Base64::Standard, Base64::StandardNoPad, Base64::UrlSafe, Base64::UrlSafeNoPad}) {
    for (size_t len = 0; len <= all.size(); len += (len < 8 ? 1 : 61)) {
      std::span<const uint8_t> bytes(all.data(), len);
      auto decoded = base64_decode(base64_encode(bytes, a), a);
      ASSERT_TRUE(decoded) << len;
      EXPECT_EQ(*decoded, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
  }
}

TEST(Hex, LowerCase) {
  const uint8_t bytes[] = {0x00, 0x0F, 0xAB, 0xFF};
  EXPECT_EQ(hex(std::span<const uint8_t>(bytes)), "000fabff");
  EXPECT_EQ(hex(std::string_view("Az")), "417a");
  EXPECT_EQ(hex(std::string_view()), "");
}

TEST(Printable, ControlsBecomeQuestionMarksAndLongTextIsCut) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"a\tb\xC2\x85" "c", 5, "a?b?c"},
      {"a\tb\xC2\x85" "c", 9, "a?b?c"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9..."},
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd..."},
      {"abc", 0, "..."},
      {"line\nnext\x7F", 20, "line?next?"},
      {"\xFF" "x", 1, kFffd + "..."},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80..."},
      {"\xE2\x80\x8B", 3, "\xE2\x80\x8B"},  // not a control: kept
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in, c.limit), c.want) << debug_quoted(c.in) << " " << c.limit;
}

TEST(Split, KeepsEmptyFields) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("a||b", '|'), (V{"a", "", "b"}));
  EXPECT_EQ(split("", '|'), (V{""}));
  EXPECT_EQ(split("|", '|'), (V{"", ""}));
  EXPECT_EQ(split("__QUILLMAR_SHELL_OPEN__|s1|bash|80|24", '|'),
            (V{"__QUILLMAR_SHELL_OPEN__", "s1", "bash", "80", "24"}));
}

}  // namespace
}  // namespace korvan::text
