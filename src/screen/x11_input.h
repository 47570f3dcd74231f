// Remote input into an X11 desktop through XTEST fake input.
//
//   auto sink = std::make_unique<x11::XTestInput>();
//   KORVAN_TRY_STATUS(sink->inject(event, geometry));   // connects to DISPLAY at the first event
//
// Pointer positions are fractions of the target display, clamped to it, rounded half away from
// zero and clamped into X's 16-bit root coordinates. Buttons: left 1, middle 2, right 3; X has no
// separate drag events, so motion with a button held is the drag. An up releases the button it
// names and, when that is not the one this injector pressed, that one too (X ignores the release
// of a button that is not down, which would leave the pressed one stuck). Key names go to the keysym the
// key carries unshifted on a US keyboard and then to a keycode of the server's keymap. Wheels
// click: scroll pixels add up and each whole 50 is one click of button 5 (down) or 4 (up), 7
// (right) or 6 (left). Text is typed one character at a time by keysym; a character the keymap
// lacks is bound on a spare keycode (one with no keysyms), which keeps it until the keycode is
// needed for another character or until session_changed or the injector's end, so that a
// client reading the keymap after the key event still finds it there.
//
// Requests are sent unchecked with one flush per event, or, while held (a burst), one flush when
// the hold ends and whenever 128 requests wait; an X error that comes back, or the loss of the
// connection, fails the next inject with its text (within a burst: the first inject after it); a server that takes nothing more for
// the answer deadline (stopped, hung) fails the inject that waits and the connection is given up.
// After a loss the next inject connects again. Used by one thread at a time; may move between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "screen/input.h"
#include "screen/x11.h"

namespace korvan::screen::x11 {

// The keysym the key numbered `code` (as input::keycode numbers keys) carries unshifted on a US
// keyboard: letters and digits lower case, punctuation by position, Meta to Super_L/Super_R,
// Alt to Alt_L/Alt_R, keypad keys to KP_*, Help to Insert (the key in that place on PC
// keyboards), Forward Delete to Delete. nullopt for a code outside the key table.
std::optional<uint32_t> keysym_for(uint16_t code);

// The keysym that types the character `c`: Latin-1 as itself, others 0x01000000 plus the code
// point.
uint32_t keysym_of_char(char32_t c);

// Where a pointer event lands on the root window: origin + clamp(fraction, 0, 1) x size for each
// axis (a NaN fraction counts as 0), rounded half away from zero, clamped to -32768..32767.
std::pair<int16_t, int16_t> root_point(const input::InputEvent& event, const input::DisplayGeometry& geometry);

class XTestInput final : public input::InputSink {
 public:
  // One wheel click, in scroll pixels.
  static constexpr int64_t kPixelsPerClick = 50;
  // The most clicks one scroll event makes on one axis; a larger amount is cut to it and the
  // rest dropped, so that a hostile amount cannot hold the desktop for minutes.
  static constexpr int64_t kMostClicks = 100;

  struct Options {
    const Clock* clock = &real_clock();
    std::chrono::milliseconds answer_deadline = Connection::kAnswerDeadline;
  };

  XTestInput() : XTestInput(Options()) {}
  explicit XTestInput(Options options);
  ~XTestInput() override;
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;

  // In order: connects when there is no connection (failing with the connection's error; XTEST
  // 2.2 is required), reads what the server sent (a lost connection fails here with "lost the
  // connection to X display {}" and is dropped), declares user activity when none was declared
  // in the last second, fails with an X error the server reported since the last event, then
  // puts the event in and flushes. Key names outside the table, and keysyms the keymap lacks,
  // fail with input::kUnmappedKey without changing the keyboard state.
  Status inject(const input::InputEvent& event, const input::DisplayGeometry& geometry) override;
  // Empties the held-key sets, drops the scroll remainders and unbinds the spare keycodes this
  // injector bound.
  void session_changed() override;
  // Within a hold inject reads what the server sent only at the first event after a flush: the
  // server cannot have answered requests that have not gone out.
  void hold() override { holding_ = true; }
  Status send_held() override;
  // A pointer or key event does not wait on a live connection with no declaration of user
  // activity due, when (for a key) the keymap is in once what the server sent has been read
  // here, and when the flush it makes (outside a hold, or at kMostHeld) finds room in the
  // connection's socket. Text and scrolls, which may queue many requests, always may wait.
  bool may_wait(const input::InputEvent& event) override;
  // A flush waits only when the connection's socket has no room.
  bool sending_may_wait() override;

  // The most requests a hold lets wait: well inside libxcb's buffer, which would otherwise be
  // written without the answer deadline's guard when it fills.
  static constexpr size_t kMostHeld = 128;

  // Waits (at most the answer deadline) until the server has handled every request sent so far.
  // Another client sees the effect of what was injected once this returns. Fails when there is
  // no connection, or with the request's failure.
  Status sync();

  const input::Modifiers& keyboard() const { return keyboard_; }
  // -1 none, 0 left, 1 right, 2 middle.
  int32_t pressed_button() const { return pressed_button_; }
  // Scroll pixels not yet a whole click, for each axis.
  std::pair<int64_t, int64_t> scroll_remainder() const { return {remainder_x_, remainder_y_}; }

 private:
  struct Live;
  Result<Live*> live();
  void drop_live();
  // Flushes what is queued; fails with the lost connection, or with "X display {} took no input
  // for {} ms" when its socket takes nothing for the answer deadline (the connection is then
  // given up).
  Status send_queued(Live& live);
  Status dispatch(Live& live, const input::InputEvent& event, const input::DisplayGeometry& geometry);
  Status type_text(Live& live, std::string_view text);
  void scroll(Live& live, double delta, int64_t& remainder, uint8_t less, uint8_t more);
  void unbind_spares(Live& live);

  Options options_;
  std::unique_ptr<Live> live_;
  std::optional<Clock::SteadyPoint> last_declared_;
  bool declared_ = false;
  input::Modifiers keyboard_;
  int32_t pressed_button_ = -1;
  int64_t remainder_x_ = 0;
  int64_t remainder_y_ = 0;
  bool holding_ = false;
};

}  // namespace korvan::screen::x11

namespace korvan::screen::input {
// The injector create_input_sink makes on this platform.
using XTestInput = x11::XTestInput;
}  // namespace korvan::screen::input
