#include "screen/input.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <optional>

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "screen/x11_input.h"

namespace korvan::screen::input {
namespace {

constexpr std::array<KeyName, 100> kKeys{{
    // letters
    {"KeyA", 0}, {"KeyS", 1}, {"KeyD", 2}, {"KeyF", 3}, {"KeyH", 4}, {"KeyG", 5}, {"KeyZ", 6},
    {"KeyX", 7}, {"KeyC", 8}, {"KeyV", 9}, {"KeyB", 11}, {"KeyQ", 12}, {"KeyW", 13}, {"KeyE", 14},
    {"KeyR", 15}, {"KeyY", 16}, {"KeyT", 17}, {"KeyO", 31}, {"KeyU", 32}, {"KeyI", 34}, {"KeyP", 35},
    {"KeyL", 37}, {"KeyJ", 38}, {"KeyK", 40}, {"KeyN", 45}, {"KeyM", 46},
    // digits
    {"Digit1", 18}, {"Digit2", 19}, {"Digit3", 20}, {"Digit4", 21}, {"Digit6", 22}, {"Digit5", 23},
    {"Digit9", 25}, {"Digit7", 26}, {"Digit8", 28}, {"Digit0", 29},
    // punctuation
    {"Equal", 24}, {"Minus", 27}, {"BracketRight", 30}, {"BracketLeft", 33}, {"Quote", 39},
    {"Semicolon", 41}, {"Backslash", 42}, {"Comma", 43}, {"Slash", 44}, {"Period", 47}, {"Backquote", 50},
    // editing
    {"Enter", 36}, {"Tab", 48}, {"Space", 49}, {"Backspace", 51}, {"Escape", 53},
    // modifiers
    {"MetaRight", 54}, {"MetaLeft", 55}, {"ShiftLeft", 56}, {"CapsLock", 57}, {"AltLeft", 58},
    {"ControlLeft", 59}, {"ShiftRight", 60}, {"AltRight", 61}, {"ControlRight", 62},
    // keypad
    {"NumpadDecimal", 65}, {"NumpadMultiply", 67}, {"NumpadAdd", 69}, {"NumpadDivide", 75},
    {"NumpadEnter", 76}, {"NumpadSubtract", 78}, {"NumpadEqual", 81}, {"Numpad0", 82}, {"Numpad1", 83},
    {"Numpad2", 84}, {"Numpad3", 85}, {"Numpad4", 86}, {"Numpad5", 87}, {"Numpad6", 88}, {"Numpad7", 89},
    {"Numpad8", 91}, {"Numpad9", 92},
    // function keys
    {"F5", 96}, {"F6", 97}, {"F7", 98}, {"F3", 99}, {"F8", 100}, {"F9", 101}, {"F11", 103}, {"F10", 109},
    {"F12", 111}, {"F4", 118}, {"F2", 120}, {"F1", 122},
    // navigation
    {"Help", 114}, {"Home", 115}, {"PageUp", 116}, {"Delete", 117}, {"End", 119}, {"PageDown", 121},
    {"ArrowLeft", 123}, {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},
}};

// Modifier keys by bit, from bit 0: ShiftLeft, ShiftRight, ControlLeft, ControlRight, AltLeft,
// AltRight, MetaLeft, MetaRight.
constexpr std::array<uint16_t, 8> kModifierCodes{56, 60, 59, 62, 58, 61, 55, 54};
// Special keys by bit, from bit 0.
constexpr std::array<uint16_t, 23> kSpecialCodes{123, 124, 125, 126, 114, 115, 116, 117, 119, 121, 122, 120,
                                                 99,  118, 96,  97,  98,  100, 101, 109, 103, 111, 71};

constexpr std::string_view kShape = "struct InputEvent";

// JSON cannot hold NaN or the infinities.
double writable(double d) {
  if (std::isnan(d)) return 0.0;
  if (std::isinf(d)) return d > 0 ? DBL_MAX : -DBL_MAX;
  return d;
}

// A member that is present must have the field's type (null included in what is refused).
template <class T>
void read_field(json::ObjectReader& r, const json::Value& object, std::string_view key, T& into) {
  if (!object.is_object() || !object.contains(key)) return;
  if (auto v = r.required<T>(key)) into = std::move(*v);
}

// The plain form the browser sends every event in: one flat object of known keys, each given
// once, whose strings are printable ASCII without escapes and whose numbers have no exponent.
// Remote input comes in bursts of thousands of events, and this reads one without building a
// JSON tree. Anything else (and every error) is left to the strict reader, so the result is
// always the one it gives.
class PlainEvent {
 public:
  explicit PlainEvent(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<InputEvent> read() {
    InputEvent event;
    unsigned seen = 0;
    space();
    if (!take('{')) return std::nullopt;
    for (;;) {
      space();
      std::optional<std::string_view> key = string();
      space();
      if (!key || !take(':')) return std::nullopt;
      space();
      const int field = field_of(*key);
      if (field < 0 || (seen & (1u << field)) != 0) return std::nullopt;
      seen |= 1u << field;
      if (!value(field, event)) return std::nullopt;
      space();
      if (take('}')) break;
      if (!take(',')) return std::nullopt;
    }
    space();
    if (p_ != end_ || (seen & 1u) == 0) return std::nullopt;  // "type" is required
    return event;
  }

 private:
  static constexpr std::array<std::string_view, 8> kFields{"type",         "pointerX",     "pointerY", "button",
                                                           "scrollDeltaX", "scrollDeltaY", "keyCode",  "text"};

  static int field_of(std::string_view key) {
    for (size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] == key) return static_cast<int>(i);
    }
    return -1;
  }

  bool value(int field, InputEvent& event) {
    double* number = nullptr;
    std::string* text = nullptr;
    switch (field) {
      case 0: text = &event.event_type; break;
      case 1: number = &event.pointer_x; break;
      case 2: number = &event.pointer_y; break;
      case 3: text = &event.button; break;
      case 4: number = &event.scroll_delta_x; break;
      case 5: number = &event.scroll_delta_y; break;
      case 6: text = &event.key_code; break;
      default: text = &event.text; break;
    }
    if (text) {
      std::optional<std::string_view> s = string();
      if (!s) return false;
      text->assign(*s);
      return true;
    }
    return plain_number(*number);
  }

  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool digits() {
    const char* first = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != first;
  }

  std::optional<std::string_view> string() {
    if (!take('"')) return std::nullopt;
    const char* first = p_;
    while (p_ != end_ && *p_ != '"') {
      if (*p_ < 0x20 || *p_ > 0x7e || *p_ == '\\') return std::nullopt;
      ++p_;
    }
    if (p_ == end_) return std::nullopt;
    return std::string_view(first, static_cast<size_t>(p_++ - first));
  }

  // A JSON number without an exponent. Both readers round the decimal to the nearest double (a
  // "-0" is -0.0 in both); one out of a double's range is left to the strict reader.
  bool plain_number(double& into) {
    const char* first = p_;
    take('-');
    if (take('0')) {
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return false;
    } else if (!digits()) {
      return false;
    }
    if (take('.') && !digits()) return false;
    const auto [end, error] = std::from_chars(first, p_, into);
    return error == std::errc() && end == p_ && std::isfinite(into);
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Result<InputEvent> read_input_event(const json::Document& doc, const json::Value& object) {
  json::ObjectReader r(doc, object, kShape);
  InputEvent event;
  if (auto type = r.required<std::string>("type")) event.event_type = std::move(*type);
  read_field(r, object, "pointerX", event.pointer_x);
  read_field(r, object, "pointerY", event.pointer_y);
  read_field(r, object, "button", event.button);
  read_field(r, object, "scrollDeltaX", event.scroll_delta_x);
  read_field(r, object, "scrollDeltaY", event.scroll_delta_y);
  read_field(r, object, "keyCode", event.key_code);
  read_field(r, object, "text", event.text);
  KORVAN_TRY_STATUS(r.finish());
  return event;
}

Result<InputEvent> read_input_event(std::string_view text) {
  if (std::optional<InputEvent> plain = PlainEvent(text).read()) return std::move(*plain);
  KORVAN_TRY(json::Document doc, json::parse(text));
  return read_input_event(doc, doc.root());
}

Result<DisplayGeometry> read_display_geometry(const json::Document& doc, const json::Value& object) {
  json::ObjectReader r(doc, object, "struct DisplayGeometry");
  DisplayGeometry g;
  auto x = r.required<int32_t>("x");
  auto y = r.required<int32_t>("y");
  auto width = r.required<int32_t>("width");
  auto height = r.required<int32_t>("height");
  KORVAN_TRY_STATUS(r.finish());
  g.x = *x;
  g.y = *y;
  g.width = *width;
  g.height = *height;
  return g;
}

json::Value to_json(const InputEvent& event) {
  json::Value v = json::Value::object();
  v["type"] = event.event_type;
  v["pointerX"] = writable(event.pointer_x);
  v["pointerY"] = writable(event.pointer_y);
  v["button"] = event.button;
  v["scrollDeltaX"] = writable(event.scroll_delta_x);
  v["scrollDeltaY"] = writable(event.scroll_delta_y);
  v["keyCode"] = event.key_code;
  v["text"] = event.text;
  return v;
}

json::Value to_json(const DisplayGeometry& geometry) {
  json::Value v = json::Value::object();
  v["x"] = geometry.x;
  v["y"] = geometry.y;
  v["width"] = geometry.width;
  v["height"] = geometry.height;
  return v;
}

std::span<const KeyName> key_names() { return kKeys; }

Error unmapped_key(std::string_view name) {
  spdlog::debug("no key mapping for {}", text::debug_quoted(name));
  return Error(std::string(kUnmappedKey));
}

Result<uint16_t> keycode(std::string_view name) {
  for (const KeyName& key : kKeys) {
    if (key.name == name) return key.code;
  }
  return std::unexpected(unmapped_key(name));
}

uint8_t Modifiers::modifier_bit(uint16_t code) {
  for (size_t i = 0; i < kModifierCodes.size(); ++i) {
    if (kModifierCodes[i] == code) return static_cast<uint8_t>(1u << i);
  }
  return 0;
}

uint16_t Modifiers::modifier_code(uint8_t bit) {
  for (size_t i = 0; i < kModifierCodes.size(); ++i) {
    if (bit == (1u << i)) return kModifierCodes[i];
  }
  return 0xffff;
}

uint32_t Modifiers::special_bit(uint16_t code) {
  for (size_t i = 0; i < kSpecialCodes.size(); ++i) {
    if (kSpecialCodes[i] == code) return 1u << i;
  }
  return 0;
}

void Modifiers::key(uint16_t code, bool down) {
  if (uint8_t bit = modifier_bit(code)) {
    modifiers_ = down ? static_cast<uint8_t>(modifiers_ | bit) : static_cast<uint8_t>(modifiers_ & ~bit);
  } else if (uint32_t special = special_bit(code)) {
    special_ = down ? (special_ | special) : (special_ & ~special);
  }
}

std::unique_ptr<InputSink> create_input_sink() { return std::make_unique<x11::XTestInput>(); }

void InputFailureNotice::failed(std::string_view what, std::string_view message) {
  // The reason may quote what the server sent (a session id).
  const std::string reason = text::printable(message, text::kLoggedErrorChars);
  auto now = clock_->steady_now();
  if (!last_warned_ || now - *last_warned_ >= std::chrono::seconds(kEverySeconds)) {
    last_warned_ = now;
    spdlog::warn("{}: {} (said at most every {}s)", what, reason, kEverySeconds);
    return;
  }
  spdlog::debug("{}: {}", what, reason);
}

void HeldInput::observe(const InputEvent& event) {
  const std::string& type = event.event_type;
  if (type == "key_down") {
    keys.insert(event.key_code);
  } else if (type == "key_up") {
    keys.erase(event.key_code);
  } else if (type == "pointer_down") {
    buttons.insert(event.button);
  } else if (type == "pointer_up") {
    buttons.erase(event.button);
  }
}

std::vector<InputEvent> HeldInput::releases() const {
  std::vector<InputEvent> out;
  for (const std::string& button : buttons) {
    InputEvent e;
    e.event_type = "pointer_up";
    e.button = button;
    out.push_back(std::move(e));
  }
  for (const std::string& key : keys) {
    InputEvent e;
    e.event_type = "key_up";
    e.key_code = key;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace korvan::screen::input
