// Remote input: the event record the server sends (InputEvent) with the rectangle of the display
// it aims at (DisplayGeometry), their JSON forms, the key names the agent can press, the
// keyboard state an injector keeps, the injector interface (InputSink), and the rate-limited
// report of failed input (InputFailureNotice).
//
//   KORVAN_TRY(InputEvent event, read_input_event(R"({"type":"key_down","keyCode":"KeyA"})"));
//   std::unique_ptr<InputSink> sink = create_input_sink();
//   KORVAN_TRY_STATUS(sink->inject(event, DisplayGeometry{0, 0, 1920, 1080}));
//
// The same code runs in the agent and in the session helper, which reads what the agent writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace korvan::screen::input {

// One remote input event. The pointer position is a fraction of the target display (0 left or
// top, 1 right or bottom); scroll amounts are pixels (positive deltaY scrolls down).
struct InputEvent {
  std::string event_type;  // "type": pointer_move, pointer_down, pointer_up, scroll, key_down, key_up, text
  double pointer_x = 0.0;
  double pointer_y = 0.0;
  std::string button;  // "right", "middle"; anything else is the left button
  double scroll_delta_x = 0.0;
  double scroll_delta_y = 0.0;
  std::string key_code;  // a browser key code name, "KeyA"
  std::string text;
  bool operator==(const InputEvent&) const = default;
};

// The target display's rectangle in the global display space, origin top left.
struct DisplayGeometry {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const DisplayGeometry&) const = default;
};

// Reads one event from text holding exactly one JSON object (white space around it is allowed).
// Keys come in any order and unknown ones are skipped; "type" is required; a known key given
// twice fails with "duplicate field `{}`"; the text fields take only strings and the number
// fields only numbers (null included in what is refused). The shape is named "struct
// InputEvent" in type errors. Errors are the strict JSON reader's texts.
Result<InputEvent> read_input_event(std::string_view text);
// The same for an object inside a parsed document (a helper message).
Result<InputEvent> read_input_event(const json::Document& doc, const json::Value& object);
// All four keys required, each a signed 32-bit integer.
Result<DisplayGeometry> read_display_geometry(const json::Document& doc, const json::Value& object);

// The eight keys in order: "type", "pointerX", "pointerY", "button", "scrollDeltaX",
// "scrollDeltaY", "keyCode", "text"; numbers in their shortest form that reads back the same,
// zero written 0.0. JSON has no NaN or infinity: NaN is written 0.0 and an infinity as the
// largest finite number of its sign, which is what injection makes of them anyway.
json::Value to_json(const InputEvent& event);
// "x", "y", "width", "height" as integers.
json::Value to_json(const DisplayGeometry& geometry);

// The error of a key this host cannot press.
inline constexpr std::string_view kUnmappedKey = "a key this host's key map does not cover";

// The key code of a browser key code name (matched exactly, letter case included) in the
// agent's key table of 100 names, numbered as the Mac keyboard numbers them ("KeyA" 0,
// "Backspace" 51, "Delete" 117, the forward delete). Any other name: unmapped_key.
Result<uint16_t> keycode(std::string_view name);
// Logs DEBUG "no key mapping for {}" (the name debug-quoted) and returns kUnmappedKey.
Error unmapped_key(std::string_view name);
// Every name of the key table, with its key code, in the table's order.
struct KeyName {
  std::string_view name;
  uint16_t code;
};
std::span<const KeyName> key_names();

// The keys one injector holds down: the eight modifier keys and the special keys (arrows, Help,
// Home, Page Up, Forward Delete, End, Page Down, F1 to F12, keypad Clear). Both sets start
// empty; other keys are not recorded.
class Modifiers {
 public:
  // The modifier bit of a key code (ShiftLeft 0x01, ShiftRight 0x02, ControlLeft 0x04,
  // ControlRight 0x08, AltLeft 0x10, AltRight 0x20, MetaLeft 0x40, MetaRight 0x80), 0 for others.
  static uint8_t modifier_bit(uint16_t code);
  // The key code of one modifier bit.
  static uint16_t modifier_code(uint8_t bit);
  // The special-key bit of a key code (bit 0 ArrowLeft ... bit 22 keypad Clear), 0 for others.
  static uint32_t special_bit(uint16_t code);

  // Records that the key went down or up.
  void key(uint16_t code, bool down);
  uint8_t modifiers_down() const { return modifiers_; }
  uint32_t special_down() const { return special_; }
  void clear() {
    modifiers_ = 0;
    special_ = 0;
  }

 private:
  uint8_t modifiers_ = 0;
  uint32_t special_ = 0;
};

// The keys and pointer buttons that remote input holds down.
struct HeldInput {
  std::set<std::string> buttons;
  std::set<std::string> keys;

  // key_down/key_up add/remove the key code, pointer_down/pointer_up the button; other types
  // change nothing. Texts are taken as they are (empty ones included).
  void observe(const InputEvent& event);
  // pointer_up for every held button, then key_up for every held key; every other field keeps
  // its default.
  std::vector<InputEvent> releases() const;
  bool empty() const { return buttons.empty() && keys.empty(); }
};

// An injector of remote input into one desktop. Used by one task at a time; may move between
// threads.
class InputSink {
 public:
  virtual ~InputSink() = default;
  // Puts one event into the desktop aimed at the display `geometry` describes. Fails with the
  // first error met; "unsupported input event: {}" for an unknown type.
  virtual Status inject(const InputEvent& event, const DisplayGeometry& geometry) = 0;
  // Forgets the keyboard state of the session that ended.
  virtual void session_changed() = 0;

  // A burst of events: after hold(), what inject puts in may wait in the sink, to go out in one
  // write with the events after it, until send_held() sends it and ends the hold. send_held()
  // fails as the sending of an inject would. A sink that writes nothing of its own holds
  // nothing.
  virtual void hold() {}
  virtual Status send_held() { return {}; }

  // Whether inject(event) or send_held() called now may wait on the desktop (a connection to
  // make, an answer to wait for, a write the desktop may not take): a caller on an io thread
  // runs it on the blocking pool then, and inline otherwise. The look itself never waits; it
  // may take in what the desktop already sent. A sink that only queues what it is given never
  // waits.
  virtual bool may_wait(const InputEvent& event) {
    (void)event;
    return false;
  }
  virtual bool sending_may_wait() { return false; }
};

// A new injector for this host's desktop in its initial state (the X11 XTEST injector).
std::unique_ptr<InputSink> create_input_sink();

// Failed remote input, reported without flooding the log: WARN at most once in 15 s, DEBUG
// otherwise.
//
// Not thread-safe: the command executor keeps each notice behind its own mutex.
class InputFailureNotice {
 public:
  static constexpr int kEverySeconds = 15;

  explicit InputFailureNotice(const Clock& clock = real_clock()) : clock_(&clock) {}

  // When it never warned or last warned 15 s ago or more: remembers now and logs WARN
  // "{what}: {message} (said at most every 15s)"; otherwise DEBUG "{what}: {message}".
  void failed(std::string_view what, std::string_view message);

 private:
  const Clock* clock_;
  std::optional<Clock::SteadyPoint> last_warned_;
};

}  // namespace korvan::screen::input
