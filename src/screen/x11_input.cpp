#include "screen/x11_input.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <signal.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "screen/power.h"

namespace korvan::screen::x11 {
namespace {

constexpr uint32_t kNoSymbol = 0;
constexpr uint32_t kTab = 0xff09;
constexpr uint32_t kReturn = 0xff0d;

struct CodeKeysym {
  uint16_t code;
  uint32_t keysym;
};

// Key table code -> unshifted US keysym.
constexpr std::array<CodeKeysym, 100> kKeysyms{{
    // letters
    {0, 'a'}, {1, 's'}, {2, 'd'}, {3, 'f'}, {4, 'h'}, {5, 'g'}, {6, 'z'}, {7, 'x'}, {8, 'c'}, {9, 'v'},
    {11, 'b'}, {12, 'q'}, {13, 'w'}, {14, 'e'}, {15, 'r'}, {16, 'y'}, {17, 't'}, {31, 'o'}, {32, 'u'},
    {34, 'i'}, {35, 'p'}, {37, 'l'}, {38, 'j'}, {40, 'k'}, {45, 'n'}, {46, 'm'},
    // digits
    {18, '1'}, {19, '2'}, {20, '3'}, {21, '4'}, {22, '6'}, {23, '5'}, {25, '9'}, {26, '7'}, {28, '8'},
    {29, '0'},
    // punctuation
    {24, '='}, {27, '-'}, {30, ']'}, {33, '['}, {39, '\''}, {41, ';'}, {42, '\\'}, {43, ','}, {44, '/'},
    {47, '.'}, {50, '`'},
    // editing: Return, Tab, space, BackSpace, Escape
    {36, kReturn}, {48, kTab}, {49, ' '}, {51, 0xff08}, {53, 0xff1b},
    // modifiers: Super_R, Super_L, Shift_L, Caps_Lock, Alt_L, Control_L, Shift_R, Alt_R, Control_R
    {54, 0xffec}, {55, 0xffeb}, {56, 0xffe1}, {57, 0xffe5}, {58, 0xffe9}, {59, 0xffe3}, {60, 0xffe2},
    {61, 0xffea}, {62, 0xffe4},
    // keypad: KP_Decimal, KP_Multiply, KP_Add, KP_Divide, KP_Enter, KP_Subtract, KP_Equal, KP_0..KP_9
    {65, 0xffae}, {67, 0xffaa}, {69, 0xffab}, {75, 0xffaf}, {76, 0xff8d}, {78, 0xffad}, {81, 0xffbd},
    {82, 0xffb0}, {83, 0xffb1}, {84, 0xffb2}, {85, 0xffb3}, {86, 0xffb4}, {87, 0xffb5}, {88, 0xffb6},
    {89, 0xffb7}, {91, 0xffb8}, {92, 0xffb9},
    // function keys: F1 is 0xffbe, F2 0xffbf, ... F12 0xffc9
    {96, 0xffc2}, {97, 0xffc3}, {98, 0xffc4}, {99, 0xffc0}, {100, 0xffc5}, {101, 0xffc6}, {103, 0xffc8},
    {109, 0xffc7}, {111, 0xffc9}, {118, 0xffc1}, {120, 0xffbf}, {122, 0xffbe},
    // navigation: Insert (for Help), Home, Prior, Delete, End, Next, Left, Right, Down, Up
    {114, 0xff63}, {115, 0xff50}, {116, 0xff55}, {117, 0xffff}, {119, 0xff57}, {121, 0xff56},
    {123, 0xff51}, {124, 0xff53}, {125, 0xff54}, {126, 0xff52},
}};

struct FreeKeySymbols {
  void operator()(xcb_key_symbols_t* syms) const { xcb_key_symbols_free(syms); }
};

int16_t along(double fraction, int32_t origin, int32_t size) {
  const double f = fraction >= 0.0 ? std::min(fraction, 1.0) : 0.0;  // NaN fails the test: 0
  const double at = std::round(static_cast<double>(origin) + f * static_cast<double>(size));
  return static_cast<int16_t>(std::clamp(at, -32768.0, 32767.0));
}

// A scroll amount in whole pixels: rounded half away from zero, NaN as 0, clamped to 32 bits.
int64_t whole_pixels(double delta) {
  if (std::isnan(delta)) return 0;
  const double r = std::round(delta);
  return static_cast<int64_t>(std::clamp(r, static_cast<double>(std::numeric_limits<int32_t>::min()),
                                         static_cast<double>(std::numeric_limits<int32_t>::max())));
}

// The code points of UTF-8 text; a byte that does not start a well-formed sequence is U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    } else if ((b & 0xe0) == 0xc0) {
      n = 1, cp = b & 0x1f, least = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
      n = 2, cp = b & 0x0f, least = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
      n = 3, cp = b & 0x07, least = 0x10000;
    } else {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= n && i + k < s.size(); ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (k <= n || cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      out.push_back(0xfffd);
      i += std::max<size_t>(k, 1);
      continue;
    }
    out.push_back(cp);
    i += n + 1;
  }
  return out;
}

}  // namespace

std::optional<uint32_t> keysym_for(uint16_t code) {
  for (const CodeKeysym& k : kKeysyms) {
    if (k.code == code) return k.keysym;
  }
  return std::nullopt;
}

uint32_t keysym_of_char(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
  return 0x01000000u + static_cast<uint32_t>(c);
}

std::pair<int16_t, int16_t> root_point(const input::InputEvent& event, const input::DisplayGeometry& geometry) {
  return {along(event.pointer_x, geometry.x, geometry.width), along(event.pointer_y, geometry.y, geometry.height)};
}

// One connection and what is known of the server behind it.
struct XTestInput::Live {
  explicit Live(Connection c) : conn(std::move(c)) {}

  Connection conn;
  uint8_t xtest_major = 0;
  std::unique_ptr<xcb_key_symbols_t, FreeKeySymbols> syms;
  bool syms_ready = false;  // the keymap's answer has come in: lookups do not wait
  // X keycode of each key table code, -2 not looked up yet, -1 none.
  std::array<int16_t, 128> keys{};
  std::optional<std::vector<uint8_t>> spares;  // keycodes with no keysym, found at first need
  size_t next_spare = 0;
  std::map<uint32_t, uint8_t> bound;  // keysym -> the spare keycode bound to it
  std::optional<Error> reported;      // an X error the server sent, for the next inject
  size_t unsent = 0;                  // requests queued since the last flush

  xcb_connection_t* c() const { return conn.get(); }

  void forget_keymap() {
    syms.reset();
    syms_ready = false;
    keys.fill(-2);
  }

  // The server's keymap, asked with the answer deadline so that a lookup never waits for ever.
  Result<xcb_key_symbols_t*> keymap() {
    if (!syms) {
      syms.reset(xcb_key_symbols_alloc(c()));  // sends GetKeyboardMapping
      syms_ready = false;
      if (!syms) return fail(conn.request_failure("GetKeyboardMapping", nullptr));
    }
    if (!syms_ready) {
      // A round trip after the request brings its answer in before any lookup reads it.
      KORVAN_TRY_STATUS(conn.answer(xcb_get_input_focus(c()).sequence, "GetKeyboardMapping"));
      syms_ready = true;
    }
    return syms.get();
  }

  // The keycode that carries `keysym` in the keymap, preferring one that carries it unshifted.
  Result<std::optional<uint8_t>> keycode_of(uint32_t keysym) {
    KORVAN_TRY(xcb_key_symbols_t * map, keymap());
    std::unique_ptr<xcb_keycode_t, decltype(&std::free)> list(xcb_key_symbols_get_keycode(map, keysym), &std::free);
    if (!list) return std::optional<uint8_t>();
    std::optional<uint8_t> found;
    for (const xcb_keycode_t* k = list.get(); *k != XCB_NO_SYMBOL; ++k) {
      if (xcb_key_symbols_get_keysym(map, *k, 0) == keysym) return std::optional<uint8_t>(*k);
      if (!found) found = *k;
    }
    return found;
  }

  // The keycode of a key table code, or kUnmappedKey.
  Result<uint8_t> key(uint16_t code) {
    if (code < keys.size() && keys[code] >= 0) return static_cast<uint8_t>(keys[code]);
    const std::optional<uint32_t> keysym = keysym_for(code);
    if (!keysym) return std::unexpected(input::unmapped_key(fmt::format("key {}", code)));
    KORVAN_TRY(std::optional<uint8_t> found, keycode_of(*keysym));
    if (code < keys.size()) keys[code] = found ? *found : -1;
    if (!found) return std::unexpected(input::unmapped_key(fmt::format("keysym {:#x}", *keysym)));
    return *found;
  }

  // The keycode that types `keysym` with no modifier: one that carries it unshifted, else a spare
  // keycode bound to it.
  Result<uint8_t> typing_key(uint32_t keysym) {
    if (auto it = bound.find(keysym); it != bound.end()) return it->second;
    KORVAN_TRY(xcb_key_symbols_t * map, keymap());
    const xcb_setup_t* setup = xcb_get_setup(c());
    for (unsigned k = setup->min_keycode; k <= setup->max_keycode; ++k) {
      if (xcb_key_symbols_get_keysym(map, static_cast<xcb_keycode_t>(k), 0) == keysym) {
        return static_cast<uint8_t>(k);
      }
    }
    if (!spares) {
      spares.emplace();
      for (unsigned k = setup->min_keycode; k <= setup->max_keycode; ++k) {
        bool empty = true;
        for (int col = 0; col < 8 && empty; ++col) {
          empty = xcb_key_symbols_get_keysym(map, static_cast<xcb_keycode_t>(k), col) == kNoSymbol;
        }
        if (empty) spares->push_back(static_cast<uint8_t>(k));
      }
    }
    if (spares->empty()) {
      return failf("the key map of X display {} has no free key to type keysym {:#x} on", conn.display(), keysym);
    }
    // Round robin, so a binding lasts as long as it can.
    const uint8_t k = (*spares)[next_spare++ % spares->size()];
    std::erase_if(bound, [&](const auto& b) { return b.second == k; });
    // Both levels carry it: a single alphabetic keysym would be read as a lower/upper case pair.
    const xcb_keysym_t both[2] = {keysym, keysym};
    xcb_change_keyboard_mapping(c(), 1, k, 2, both);
    ++unsent;
    bound.emplace(keysym, k);
    return k;
  }

  void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0) {
    ++unsent;
    xcb_test_fake_input(c(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? conn.root() : XCB_NONE, x, y,
                        0);
  }

  std::string request_name(const xcb_generic_error_t& e) const {
    switch (e.major_code) {
      case XCB_CHANGE_KEYBOARD_MAPPING: return "ChangeKeyboardMapping";
      case XCB_FORCE_SCREEN_SAVER: return "ForceScreenSaver";
      case XCB_GET_INPUT_FOCUS: return "GetInputFocus";
      default: break;
    }
    if (e.major_code == xtest_major) return "XTEST FakeInput";
    return fmt::format("request {}.{}", int{e.major_code}, int{e.minor_code});
  }

  // Takes what the server sent: errors of unchecked requests, keymap changes.
  void drain() {
    bool first = true;
    for (;;) {
      xcb_generic_event_t* raw = first ? xcb_poll_for_event(c()) : xcb_poll_for_queued_event(c());
      first = false;
      if (!raw) return;
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(raw, &std::free);
      const uint8_t type = event->response_type & 0x7f;
      if (type == 0) {
        const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event.get());
        if (!reported) reported = conn.request_failure(request_name(*error), error);
      } else if (type == XCB_MAPPING_NOTIFY) {
        forget_keymap();
      }
    }
  }
};

XTestInput::XTestInput(Options options) : options_(options) {}

XTestInput::~XTestInput() {
  if (live_ && !live_->conn.broken()) {
    SigpipeBlock block;
    unbind_spares(*live_);
    // The server drops a client whose socket hangs up without reading what is still waiting on
    // it, so a release written just before the close could be lost and the key stay down: one
    // round trip makes sure everything sent has been taken.
    if (send_queued(*live_)) (void)live_->conn.answer(xcb_get_input_focus(live_->c()).sequence, "GetInputFocus");
  }
  live_.reset();
  if (declared_) power::end_user_activity();
}

Result<XTestInput::Live*> XTestInput::live() {
  if (live_) return live_.get();
  KORVAN_TRY(Connection conn, Connection::open());
  conn.set_answer_deadline(options_.answer_deadline);
  KORVAN_TRY_STATUS(conn.require(Extension::kXtest, {2, 2}));
  auto live = std::make_unique<Live>(std::move(conn));
  live->forget_keymap();
  if (const xcb_query_extension_reply_t* data = xcb_get_extension_data(live->c(), &xcb_test_id)) {
    live->xtest_major = data->major_opcode;
  }
  live_ = std::move(live);
  return live_.get();
}

void XTestInput::drop_live() {
  live_.reset();
  // What this injector held went with the connection.
  keyboard_.clear();
  pressed_button_ = -1;
}

Status XTestInput::inject(const input::InputEvent& event, const input::DisplayGeometry& geometry) {
  // Within a burst on a live connection nothing is written here but by the flushes, which hold
  // SIGPIPE off themselves: the four system calls of holding it off go once per flush, not once
  // per event.
  std::optional<SigpipeBlock> block;
  if (!holding_ || !live_) block.emplace();
  KORVAN_TRY(Live * live, this->live());
  if (!holding_ || live->unsent == 0) live->drain();
  if (live->conn.broken()) {
    Error lost = live->conn.request_failure("", nullptr);
    drop_live();
    return fail(std::move(lost));
  }
  const Clock::SteadyPoint now = options_.clock->steady_now();
  if (!last_declared_ || now - *last_declared_ >= std::chrono::seconds(1)) {
    last_declared_ = now;
    declared_ = true;
    power::declare_user_activity(live->conn);
  }
  if (live->reported) {
    Error error = std::move(*live->reported);
    live->reported.reset();
    live->unsent = 0;
    if (!block) block.emplace();
    xcb_flush(live->c());
    return fail(std::move(error));
  }
  Status status = dispatch(*live, event, geometry);
  if (live->conn.broken()) drop_live();
  return status;
}

Status XTestInput::send_queued(Live& live) {
  // libxcb waits without end for a socket that takes nothing more, which a stopped server's
  // does once its buffer is full: wait for room at most the answer deadline, then give up on
  // the connection.
  const int fd = xcb_get_file_descriptor(live.c());
  pollfd room{fd, POLLOUT, 0};
  if (!live.conn.broken() && ::poll(&room, 1, static_cast<int>(options_.answer_deadline.count())) == 0) {
    ::shutdown(fd, SHUT_RDWR);
    (void)xcb_flush(live.c());  // fails, and the connection counts as broken from here
    return failf("X display {} took no input for {} ms", live.conn.display(), options_.answer_deadline.count());
  }
  live.unsent = 0;
  if (xcb_flush(live.c()) <= 0 || live.conn.broken()) return fail(live.conn.request_failure("", nullptr));
  return {};
}

namespace {

// Whether the socket takes more now. A Unix socket reads as writable while at most a quarter of
// its buffer (some hundred KiB) is taken, far more than the requests a hold lets wait.
bool has_room(xcb_connection_t* c) {
  pollfd room{xcb_get_file_descriptor(c), POLLOUT, 0};
  return ::poll(&room, 1, 0) == 1 && (room.revents & POLLOUT) != 0;
}

}  // namespace

bool XTestInput::may_wait(const input::InputEvent& event) {
  if (!live_ || live_->reported || live_->conn.broken()) return true;
  if (!last_declared_ || options_.clock->steady_now() - *last_declared_ >= std::chrono::seconds(1)) return true;
  const std::string& type = event.event_type;
  const bool key = type == "key_down" || type == "key_up";
  if (!key && type != "pointer_move" && type != "pointer_down" && type != "pointer_up") return true;
  if (key) {
    // What inject would read first, read here: a keymap change in it makes the key's lookup ask
    // for the new keymap and wait for it.
    if (!holding_ || live_->unsent == 0) live_->drain();
    if (!live_->syms_ready || live_->reported || live_->conn.broken()) return true;
  }
  // A pointer event queues at most three requests, a key one.
  const bool flushes = !holding_ || live_->unsent + 3 >= kMostHeld;
  return flushes && !has_room(live_->c());
}

bool XTestInput::sending_may_wait() { return live_ && live_->unsent > 0 && !has_room(live_->c()); }

Status XTestInput::send_held() {
  holding_ = false;
  if (!live_ || live_->unsent == 0) return {};
  SigpipeBlock block;
  Status sent = send_queued(*live_);
  if (live_->conn.broken()) drop_live();
  return sent;
}

Status XTestInput::dispatch(Live& live, const input::InputEvent& event, const input::DisplayGeometry& geometry) {
  const std::string& type = event.event_type;
  auto flush = [&]() -> Status {
    if (!holding_) return send_queued(live);
    if (live.unsent < kMostHeld) return {};
    SigpipeBlock block;
    return send_queued(live);
  };

  if (type == "pointer_move" || type == "pointer_down" || type == "pointer_up") {
    const auto [x, y] = root_point(event, geometry);
    live.fake(XCB_MOTION_NOTIFY, 0, x, y);
    if (type == "pointer_move") return flush();
    const int32_t index = event.button == "right" ? 1 : event.button == "middle" ? 2 : 0;
    constexpr std::array<uint8_t, 3> kButtons{1, 3, 2};
    const bool down = type == "pointer_down";
    live.fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kButtons[static_cast<size_t>(index)]);
    // After an up no button counts as pressed. X ignores the release of a button that is not
    // down, so the one this injector pressed is released too, or it would stay down in X and
    // turn every later move into a drag.
    if (!down && pressed_button_ >= 0 && pressed_button_ != index) {
      live.fake(XCB_BUTTON_RELEASE, kButtons[static_cast<size_t>(pressed_button_)]);
    }
    KORVAN_TRY_STATUS(flush());
    pressed_button_ = down ? index : -1;
    return {};
  }
  if (type == "key_down" || type == "key_up") {
    KORVAN_TRY(uint16_t code, input::keycode(event.key_code));
    KORVAN_TRY(uint8_t key, live.key(code));
    const bool down = type == "key_down";
    keyboard_.key(code, down);
    live.fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key);
    return flush();
  }
  if (type == "scroll") {
    scroll(live, event.scroll_delta_y, remainder_y_, 4, 5);
    scroll(live, event.scroll_delta_x, remainder_x_, 6, 7);
    return flush();
  }
  if (type == "text") {
    if (event.text.empty()) return {};
    KORVAN_TRY_STATUS(type_text(live, event.text));
    return flush();
  }
  return failf("unsupported input event: {}", type);
}

void XTestInput::scroll(Live& live, double delta, int64_t& remainder, uint8_t less, uint8_t more) {
  remainder += whole_pixels(delta);
  int64_t clicks = remainder / kPixelsPerClick;  // toward zero: the remainder keeps its sign
  remainder -= clicks * kPixelsPerClick;
  clicks = std::clamp(clicks, -kMostClicks, kMostClicks);
  const uint8_t button = clicks < 0 ? less : more;
  for (int64_t i = 0; i < std::abs(clicks); ++i) {
    live.fake(XCB_BUTTON_PRESS, button);
    live.fake(XCB_BUTTON_RELEASE, button);
  }
}

Status XTestInput::type_text(Live& live, std::string_view text) {
  // The modifier keys this injector holds are let go for the text and pressed again after it,
  // so that they do not change what is typed.
  std::vector<uint8_t> held;
  for (unsigned bit = 1; bit <= 0x80; bit <<= 1) {
    if ((keyboard_.modifiers_down() & bit) == 0) continue;
    auto key = live.key(input::Modifiers::modifier_code(static_cast<uint8_t>(bit)));
    if (key) held.push_back(*key);
  }
  for (uint8_t key : held) live.fake(XCB_KEY_RELEASE, key);

  Status status;
  const std::vector<char32_t> points = code_points(text);
  for (size_t i = 0; i < points.size() && status; ++i) {
    const char32_t c = points[i];
    Result<uint8_t> key = std::unexpected(Error(""));
    if (c == '\t') {
      key = live.key(48);
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < points.size() && points[i + 1] == '\n') continue;  // one line end
      key = live.key(36);
    } else if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
      continue;  // other control characters type nothing
    } else {
      key = live.typing_key(keysym_of_char(c));
    }
    if (!key) {
      status = fail(std::move(key.error()));
      break;
    }
    live.fake(XCB_KEY_PRESS, *key);
    live.fake(XCB_KEY_RELEASE, *key);
  }
  for (uint8_t key : held) live.fake(XCB_KEY_PRESS, key);
  return status;
}

void XTestInput::unbind_spares(Live& live) {
  const xcb_keysym_t none[2] = {kNoSymbol, kNoSymbol};
  for (const auto& [keysym, key] : live.bound) xcb_change_keyboard_mapping(live.c(), 1, key, 2, none);
  live.bound.clear();
}

Status XTestInput::sync() {
  if (!live_) return fail("no connection to an X display yet");
  SigpipeBlock block;
  KORVAN_TRY_STATUS(live_->conn.answer(xcb_get_input_focus(live_->c()).sequence, "GetInputFocus"));
  return {};
}

void XTestInput::session_changed() {
  keyboard_.clear();
  remainder_x_ = 0;
  remainder_y_ = 0;
  if (live_ && !live_->conn.broken() && !live_->bound.empty()) {
    SigpipeBlock block;
    unbind_spares(*live_);
    if (!send_queued(*live_)) drop_live();
  }
}

}  // namespace korvan::screen::x11
