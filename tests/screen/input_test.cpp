#include "screen/input.h"

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "screen/x11_input.h"
#include "support/log/capture.h"

namespace korvan::screen::input {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

class DebugLevel {
 public:
  DebugLevel() : old_(spdlog::get_level()) { spdlog::set_level(spdlog::level::debug); }
  ~DebugLevel() { spdlog::set_level(old_); }

 private:
  spdlog::level::level_enum old_;
};

struct ReadCase {
  std::string text;
  std::optional<InputEvent> event;  // nullopt: fails with `error`
  std::string error;
};

TEST(InputEventJson, ReadsOneStrictObject) {
  const std::vector<ReadCase> cases = {
      {R"({"type":"key_down"})", InputEvent{.event_type = "key_down"}, ""},
      {R"({"type":"pointer_down","pointerX":0.25,"pointerY":1,"button":"right","scrollDeltaX":-3,)"
       R"("scrollDeltaY":2.5,"keyCode":"KeyA","text":"hé"})",
       InputEvent{"pointer_down", 0.25, 1.0, "right", -3.0, 2.5, "KeyA", "hé"}, ""},
      // Keys in any order, white space around, unknown keys of any shape skipped.
      {" \t\r\n{\"text\":\"x\",\"extra\":[1,{\"a\":null}],\"type\":\"text\"}\n ",
       InputEvent{.event_type = "text", .text = "x"}, ""},
      // A repeated unknown key is no error; a repeated known one is.
      {R"({"type":"scroll","extra":1,"extra":2})", InputEvent{.event_type = "scroll"}, ""},
      {R"({"type":"key_down","type":"key_up"})", std::nullopt, "duplicate field `type`"},
      {R"({"type":"scroll","scrollDeltaY":1,"scrollDeltaY":2})", std::nullopt, "duplicate field `scrollDeltaY`"},
      {R"({"pointerX":0.5})", std::nullopt, "missing field `type`"},
      {R"({})", std::nullopt, "missing field `type`"},
      {R"({"type":"key_down"}x)", std::nullopt, "trailing characters"},
      {R"({"type":"key_down"} {"type":"key_up"})", std::nullopt, "trailing characters"},
      {"", std::nullopt, "EOF while parsing a value"},
      {R"({"type":"key_down")", std::nullopt, "EOF while parsing an object"},
      {R"([{"type":"key_down"}])", std::nullopt, "invalid type: sequence, expected struct InputEvent"},
      {R"("key_down")", std::nullopt, "invalid type: string \"key_down\", expected struct InputEvent"},
      {R"({"type":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"type":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"type":"pointer_move","pointerX":null})", std::nullopt, "invalid type: null, expected f64"},
      {R"({"type":"pointer_move","pointerX":"0.5"})", std::nullopt, "invalid type: string \"0.5\", expected f64"},
      {R"({"type":"text","text":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"({"type":"text","keyCode":["KeyA"]})", std::nullopt, "invalid type: sequence, expected a string"},
      // JSON has no NaN or infinity, and a number too large for a double is refused.
      {R"({"type":"pointer_move","pointerX":1e400})", std::nullopt, "number out of range"},
      {R"({"type":"pointer_move","pointerX":-1e400})", std::nullopt, "number out of range"},
      {R"({"type":"pointer_move","pointerX":NaN})", std::nullopt, "expected value"},
      {R"({"type":"pointer_move","pointerX":Infinity})", std::nullopt, "expected value"},
      // Large but finite numbers are numbers.
      {R"({"type":"scroll","scrollDeltaY":1e300,"scrollDeltaX":-123456789012345678901234567890})",
       InputEvent{.event_type = "scroll", .scroll_delta_x = -1.2345678901234568e29, .scroll_delta_y = 1e300}, ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<InputEvent> got = read_input_event(c.text);
    if (c.event) {
      ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
      EXPECT_EQ(*got, *c.event);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// Events in the plain form the browser sends are read without the JSON tree; they must come out
// exactly as the tree reader makes them, to the sign of a zero and the last bit of a double.
TEST(InputEventJson, PlainEventsReadAsTheTreeReaderReadsThem) {
  const std::vector<std::string> texts = {
      R"({"type":"key_down","keyCode":"KeyA"})",
      " {\t\"type\" : \"pointer_move\" ,\r\n\"pointerX\":0.1, \"pointerY\":0.30000000000000004 } \n",
      R"({"pointerY":1,"type":"pointer_down","button":"right","pointerX":0})",
      R"({"type":"scroll","scrollDeltaX":-0,"scrollDeltaY":-0.0})",
      R"({"type":"scroll","scrollDeltaX":-120.5,"scrollDeltaY":3})",
      R"({"type":"scroll","scrollDeltaX":9007199254740993,"scrollDeltaY":-18446744073709551617})",
      R"({"type":"scroll","scrollDeltaX":123456789012345678901234567890.5,"scrollDeltaY":0.1234567890123456789})",
      R"({"type":"text","text":"hello, world: {\"q\"} ~"})",
      R"({"type":"","keyCode":"","button":"","text":""})",
  };
  auto bits = [](const InputEvent& e) {
    return fmt::format("{}|{:a}|{:a}|{}|{:a}|{:a}|{}|{}", e.event_type, e.pointer_x, e.pointer_y, e.button,
                       e.scroll_delta_x, e.scroll_delta_y, e.key_code, e.text);
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Result<json::Document> doc = json::parse(text);
    ASSERT_TRUE(doc) << fmt::format("{:#}", doc.error());
    Result<InputEvent> tree = read_input_event(*doc, doc->root());
    ASSERT_TRUE(tree) << fmt::format("{:#}", tree.error());
    Result<InputEvent> got = read_input_event(text);
    ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
    EXPECT_EQ(bits(*got), bits(*tree));
  }
  // Near misses of the plain form read as the tree reader reads them, errors included.
  const std::vector<std::string> near = {
      R"({"type":"key_down","keyCode":"KeyA",})",  R"({"type":"key_down",})",
      R"({"type":"pointer_move","pointerX":01})",  R"({"type":"pointer_move","pointerX":1.})",
      R"({"type":"pointer_move","pointerX":-})",   R"({"type":"pointer_move","pointerX":1e2})",
      R"({"type":"pointer_move","pointerX":.5})",  R"({"type":"pointer_move","pointerX":+1})",
      R"({"type":"key_down","keyCode":"Key\u0041"})", "{\"type\":\"text\",\"text\":\"tab\there\"}",
      R"({"type":"key_down"} x)",                  R"({"type":"key_down","type":"key_up"})",
      R"({"type":"key_down","keyCode":"KeyA")",    R"({"keyCode":"KeyA"})",
      R"({"type":"key_down","unknown":"x"})",       R"({"type":"key_down","keyCode":"KeyA"})" "\v",
  };
  for (const std::string& text : near) {
    SCOPED_TRACE(text);
    Result<json::Document> doc = json::parse(text);
    Result<InputEvent> tree = doc ? read_input_event(*doc, doc->root()) : std::unexpected(doc.error());
    Result<InputEvent> got = read_input_event(text);
    ASSERT_EQ(got.has_value(), tree.has_value());
    if (got) {
      EXPECT_EQ(bits(*got), bits(*tree));
    } else {
      EXPECT_EQ(got.error().message(), tree.error().message());
    }
  }
}

TEST(InputEventJson, WritesEightKeysInOrderAndReadsThemBack) {
  EXPECT_EQ(json::compact(to_json(InputEvent{.event_type = "key_down"})),
            R"({"type":"key_down","pointerX":0.0,"pointerY":0.0,"button":"","scrollDeltaX":0.0,)"
            R"("scrollDeltaY":0.0,"keyCode":"","text":""})");
  const InputEvent full{"text", 0.1, 1.0 / 3, "middle", -120.5, 1e-7, "Digit1", "a\"\\\n\x01😀"};
  const std::string written = json::compact(to_json(full));
  EXPECT_EQ(written,
            R"({"type":"text","pointerX":0.1,"pointerY":0.3333333333333333,"button":"middle",)"
            R"("scrollDeltaX":-120.5,"scrollDeltaY":1e-07,"keyCode":"Digit1","text":"a\"\\\n\u0001😀"})");
  Result<InputEvent> back = read_input_event(written);
  ASSERT_TRUE(back) << fmt::format("{:#}", back.error());
  EXPECT_EQ(*back, full);

  // What JSON cannot hold is written as what injection makes of it, and reads back.
  const InputEvent odd{"pointer_move", kNan, kInf, "", -kInf, kNan, "", ""};
  const std::string odd_written = json::compact(to_json(odd));
  EXPECT_EQ(odd_written,
            R"({"type":"pointer_move","pointerX":0.0,"pointerY":1.7976931348623157e+308,"button":"",)"
            R"("scrollDeltaX":-1.7976931348623157e+308,"scrollDeltaY":0.0,"keyCode":"","text":""})");
  Result<InputEvent> odd_back = read_input_event(odd_written);
  ASSERT_TRUE(odd_back) << fmt::format("{:#}", odd_back.error());
  EXPECT_EQ(x11::root_point(*odd_back, {0, 0, 100, 100}), x11::root_point(odd, {0, 0, 100, 100}));
}

TEST(DisplayGeometryJson, WritesFourIntegersAndRequiresThemAll) {
  EXPECT_EQ(json::compact(to_json(DisplayGeometry{1440, -20, 1920, 1080})),
            R"({"x":1440,"y":-20,"width":1920,"height":1080})");
  struct Case {
    std::string text;
    std::optional<DisplayGeometry> geometry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"height":1080,"width":1920,"y":-20,"x":1440,"more":true})", DisplayGeometry{1440, -20, 1920, 1080}, ""},
      {R"({"x":0,"y":0,"width":10})", std::nullopt, "missing field `height`"},
      {R"({"x":0,"y":0,"width":10,"height":1.5})", std::nullopt, "invalid type: floating point `1.5`, expected i32"},
      {R"({"x":2147483648,"y":0,"width":10,"height":1})", std::nullopt,
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"x":0,"x":1,"y":0,"width":10,"height":1})", std::nullopt, "duplicate field `x`"},
      {R"({"x":0,"y":null,"width":10,"height":1})", std::nullopt, "invalid type: null, expected i32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = json::parse(c.text);
    ASSERT_TRUE(doc);
    Result<DisplayGeometry> got = read_display_geometry(*doc, doc->root());
    if (c.geometry) {
      ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
      EXPECT_EQ(*got, *c.geometry);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(KeyTable, NamesAreExactAndEveryOneHasAnX11Keysym) {
  EXPECT_EQ(keycode("KeyA").value(), 0);
  EXPECT_EQ(keycode("Delete").value(), 117);
  EXPECT_EQ(keycode("Backspace").value(), 51);
  EXPECT_EQ(keycode("Numpad8").value(), 91);
  EXPECT_EQ(keycode("F1").value(), 122);
  for (std::string_view name : {"keyA", "KEYA", "KeyA ", " KeyA", "", "Insert", "NumLock", "ContextMenu",
                                "IntlBackslash", "F13", "Fn", "NumpadClear", "Key\xc3\xa9"}) {
    SCOPED_TRACE(name);
    auto code = keycode(name);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), kUnmappedKey);
  }

  std::set<std::string_view> names;
  std::set<uint16_t> codes;
  for (const KeyName& key : key_names()) {
    names.insert(key.name);
    codes.insert(key.code);
    EXPECT_EQ(keycode(key.name).value(), key.code) << key.name;
    EXPECT_TRUE(x11::keysym_for(key.code)) << key.name;
  }
  EXPECT_EQ(names.size(), 100u);
  EXPECT_EQ(codes.size(), 100u);

  // Spot checks of the X11 step: unshifted US symbols.
  EXPECT_EQ(x11::keysym_for(0), 0x61u);       // KeyA -> a
  EXPECT_EQ(x11::keysym_for(29), 0x30u);      // Digit0 -> 0
  EXPECT_EQ(x11::keysym_for(39), 0x27u);      // Quote -> apostrophe
  EXPECT_EQ(x11::keysym_for(50), 0x60u);      // Backquote -> grave
  EXPECT_EQ(x11::keysym_for(51), 0xff08u);    // Backspace -> BackSpace
  EXPECT_EQ(x11::keysym_for(117), 0xffffu);   // Delete (forward) -> Delete
  EXPECT_EQ(x11::keysym_for(114), 0xff63u);   // Help -> Insert
  EXPECT_EQ(x11::keysym_for(55), 0xffebu);    // MetaLeft -> Super_L
  EXPECT_EQ(x11::keysym_for(61), 0xffeau);    // AltRight -> Alt_R
  EXPECT_EQ(x11::keysym_for(91), 0xffb8u);    // Numpad8 -> KP_8
  EXPECT_EQ(x11::keysym_for(76), 0xff8du);    // NumpadEnter -> KP_Enter
  EXPECT_EQ(x11::keysym_for(122), 0xffbeu);   // F1
  EXPECT_EQ(x11::keysym_for(111), 0xffc9u);   // F12
  EXPECT_EQ(x11::keysym_for(10), std::nullopt);
  EXPECT_EQ(x11::keysym_for(71), std::nullopt);
}

TEST(KeyTable, AnUnmappedNameIsLoggedQuotedAtDebug) {
  DebugLevel debug;
  log::Capture cap;
  (void)keycode("Key\"\n\x01");
  EXPECT_TRUE(cap.contains("DEBUG", R"(no key mapping for "Key\"\n\u{1}")")) << fmt::format("{}", cap.messages());
}

TEST(Modifiers, KeepTheHeldModifierAndSpecialKeys) {
  Modifiers m;
  m.key(56, true);  // ShiftLeft
  EXPECT_EQ(m.modifiers_down(), 0x01);
  m.key(0, true);  // KeyA: not recorded
  EXPECT_EQ(m.modifiers_down(), 0x01);
  EXPECT_EQ(m.special_down(), 0u);
  m.key(56, false);
  EXPECT_EQ(m.modifiers_down(), 0);

  m.key(55, true);  // MetaLeft
  m.key(54, true);  // MetaRight
  m.key(55, false);
  EXPECT_EQ(m.modifiers_down(), 0x80);
  m.key(54, false);
  m.key(54, false);  // a second release changes nothing
  EXPECT_EQ(m.modifiers_down(), 0);

  m.key(126, true);  // ArrowUp
  m.key(71, true);   // keypad Clear
  EXPECT_EQ(m.special_down(), (1u << 3) | (1u << 22));
  m.key(59, true);  // ControlLeft
  m.key(61, true);  // AltRight
  EXPECT_EQ(m.modifiers_down(), 0x04 | 0x20);
  m.clear();
  EXPECT_EQ(m.modifiers_down(), 0);
  EXPECT_EQ(m.special_down(), 0u);

  for (uint8_t bit = 1; bit != 0; bit = static_cast<uint8_t>(bit << 1)) {
    EXPECT_EQ(Modifiers::modifier_bit(Modifiers::modifier_code(bit)), bit);
  }
}

TEST(RootPoint, FractionsOfTheDisplayClampedIntoSixteenBits) {
  struct Case {
    DisplayGeometry geometry;
    double x, y;
    std::pair<int16_t, int16_t> at;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1440, 900}, 0.5, 0.5, {720, 450}},
      {{0, 0, 1440, 900}, 1.7, -0.2, {1440, 0}},
      {{1440, 0, 1920, 1080}, 0.0, 0.0, {1440, 0}},
      {{1440, 0, 1920, 1080}, 1.0, 1.0, {3360, 1080}},
      // Halves away from zero.
      {{0, 0, 3, 5}, 0.5, 0.5, {2, 3}},
      {{-2, -3, 1, 1}, 0.5, 0.5, {-2, -3}},
      {{-3, 0, 3, 0}, 0.5, 0.0, {-2, 0}},
      // NaN is the origin, the infinities the edges.
      {{100, 200, 50, 50}, kNan, kNan, {100, 200}},
      {{100, 200, 50, 50}, kInf, -kInf, {150, 200}},
      // Beyond what X can address.
      {{0, 0, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()}, 1.0, 0.5, {32767, 32767}},
      {{std::numeric_limits<int32_t>::min(), -40000, 10, 10}, 0.0, 1.0, {-32768, -32768}},
      {{30000, 0, 10000, 10}, 1.0, 0.0, {32767, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{},{},{},{} at {},{}", c.geometry.x, c.geometry.y, c.geometry.width,
                             c.geometry.height, c.x, c.y));
    EXPECT_EQ(x11::root_point(InputEvent{.event_type = "pointer_move", .pointer_x = c.x, .pointer_y = c.y},
                              c.geometry),
              c.at);
  }
}

TEST(TypedKeysyms, LatinOneAsItselfOthersAsUnicodeKeysyms) {
  EXPECT_EQ(x11::keysym_of_char(U'a'), 0x61u);
  EXPECT_EQ(x11::keysym_of_char(U'~'), 0x7eu);
  EXPECT_EQ(x11::keysym_of_char(U'\u00a0'), 0xa0u);
  EXPECT_EQ(x11::keysym_of_char(U'é'), 0xe9u);
  EXPECT_EQ(x11::keysym_of_char(U'ÿ'), 0xffu);
  EXPECT_EQ(x11::keysym_of_char(U'Ā'), 0x1000100u);
  EXPECT_EQ(x11::keysym_of_char(U'€'), 0x10020acu);
  EXPECT_EQ(x11::keysym_of_char(U'\U0001F600'), 0x101f600u);
  EXPECT_EQ(x11::keysym_of_char(U'\u0085'), 0x1000085u);
}

}  // namespace
}  // namespace korvan::screen::input
