// A plain XCB client for tests: draws on the root window, reads pixels back, defines RandR
// monitors, asks where the pointer is, and records the input events a
// window of its own receives. Each call waits for the server's answer, so what it did is in
// place when it returns. One thread at a time.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvan::testing {

class XClient {
 public:
  static Result<XClient> connect(const std::string& display);
  XClient(XClient&& other) noexcept;
  XClient& operator=(XClient&&) = delete;
  ~XClient();

  xcb_connection_t* get() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }
  uint16_t root_width() const { return screen_->width_in_pixels; }
  uint16_t root_height() const { return screen_->height_in_pixels; }

  // Fills a rectangle of the root window with a 0xRRGGBB colour (a 24-bit TrueColor screen).
  Status fill(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb);
  // The 0xRRGGBB colour of one root-window pixel.
  Result<uint32_t> pixel(int16_t x, int16_t y);

  // The atom of `name`, made when the server does not know it yet.
  Result<xcb_atom_t> atom(const std::string& name);
  // Defines (or replaces) the RandR monitor named `name`. With `claim_outputs` it takes every
  // output of the screen, so the server stops listing the monitor it made for them itself;
  // otherwise it has no outputs and that one stays.
  Status set_monitor(const std::string& name, int16_t x, int16_t y, uint16_t width, uint16_t height, bool primary,
                     bool claim_outputs = false);
  // Removes every monitor the server lists that is not made from an output automatically.
  Status delete_defined_monitors();
  // Changes the screen's size as a display settings tool does: the one CRTC drives its output
  // with a mode of that size (made when the server has none) and the root window takes the size.
  // Xvfb cannot grow beyond the size it was started with.
  Status resize_screen(uint16_t width, uint16_t height);

  // The colours (0xRRGGBB) of a rectangle of the root window, row by row: what the screen shows
  // there, windows included.
  Result<std::vector<uint32_t>> image(int16_t x, int16_t y, uint16_t width, uint16_t height);

  // A top-level window (a child of the root) whose WM_NAME is `title`; none when there is none.
  std::optional<xcb_window_t> find_window(const std::string& title);
  struct Placement {
    int16_t x = 0, y = 0;  // the inside's top-left corner on the root window
    uint16_t width = 0, height = 0;
    bool viewable = false;
  };
  Result<Placement> placement(xcb_window_t window);
  // A 32-bit property of `window` (CARDINAL and the like); empty when it is not set.
  Result<std::vector<uint32_t>> property32(xcb_window_t window, const std::string& name);

  // A left click at (x, y) through XTEST: the pointer moves there, then the button goes down and
  // up.
  Status click(int16_t x, int16_t y);

  // The pointer's position on the root window.
  Result<std::pair<int16_t, int16_t>> pointer();
  // The key codes the server holds down now (QueryKeymap), in ascending order.
  Result<std::vector<uint8_t>> keys_down();
  // The pointer buttons the server holds down now: QueryPointer's XCB_BUTTON_MASK_1 to _5 bits.
  Result<uint16_t> buttons_down();

 private:
  XClient(xcb_connection_t* conn, xcb_screen_t* screen) : conn_(conn), screen_(screen) {}
  Status checked(xcb_void_cookie_t cookie, const char* what);
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

// One input event a recording window received.
struct RecordedEvent {
  uint8_t type = 0;     // XCB_KEY_PRESS, XCB_BUTTON_RELEASE, XCB_MOTION_NOTIFY, ...
  uint8_t detail = 0;   // the keycode or button
  uint16_t state = 0;   // modifier and button mask before the event
  int16_t x = 0, y = 0; // the pointer on the root window
  bool operator==(const RecordedEvent&) const = default;
};

// A mapped, override-redirect window on its own connection that records key, button and motion
// events. It covers what it is given (the whole root window by default), so it hides what is
// drawn on the root window below it.
class EventWindow {
 public:
  static Result<EventWindow> open(const std::string& display, int16_t x = 0, int16_t y = 0, uint16_t width = 0,
                                  uint16_t height = 0);
  EventWindow(EventWindow&& other) noexcept;
  EventWindow& operator=(EventWindow&&) = delete;
  ~EventWindow();

  xcb_window_t window() const { return window_; }
  // The events received since the last call, after a round trip to the server (so everything
  // the server sent before it is counted), in order.
  std::vector<RecordedEvent> take();
  // Gives this window the keyboard focus.
  Status focus();

 private:
  EventWindow(xcb_connection_t* conn, xcb_window_t window) : conn_(conn), window_(window) {}
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
};

}  // namespace korvan::testing
