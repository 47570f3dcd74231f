#include "screen/x11_input.h"

#include <signal.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "screen/power.h"
#include "support/async/eventually.h"
#include "support/clock/manual_clock.h"
#include "support/env/scoped_env.h"
#include "support/x11/x_client.h"
#include "support/x11/xvfb.h"

namespace korvan::screen::x11 {
namespace {

using input::DisplayGeometry;
using input::InputEvent;
using testing::RecordedEvent;

using korvan::testing::ScopedEnv;


InputEvent pointer(std::string type, double x, double y, std::string button = "") {
  return InputEvent{.event_type = std::move(type), .pointer_x = x, .pointer_y = y, .button = std::move(button)};
}
InputEvent key(std::string type, std::string name) {
  return InputEvent{.event_type = std::move(type), .key_code = std::move(name)};
}
InputEvent text(std::string t) { return InputEvent{.event_type = "text", .text = std::move(t)}; }
InputEvent scroll(double dx, double dy) {
  return InputEvent{.event_type = "scroll", .scroll_delta_x = dx, .scroll_delta_y = dy};
}

// Injects and waits until the server has handled it, so the recording window has the events.
Status send(XTestInput& sink, const InputEvent& event, const DisplayGeometry& geometry) {
  Status status = sink.inject(event, geometry);
  if (Status synced = sink.sync(); status && !synced) return synced;
  return status;
}

constexpr uint8_t kPress = XCB_KEY_PRESS;
constexpr uint8_t kRelease = XCB_KEY_RELEASE;
constexpr uint8_t kButtonPress = XCB_BUTTON_PRESS;
constexpr uint8_t kButtonRelease = XCB_BUTTON_RELEASE;
constexpr uint8_t kMotion = XCB_MOTION_NOTIFY;

// A private Xvfb wide enough for two monitors side by side, DISPLAY pointing at it, and a
// recording window over all of it with the keyboard focus.
class XTestInputTest : public ::testing::Test {
 protected:
  static constexpr DisplayGeometry kWhole{0, 0, 3360, 1080};

  void SetUp() override {
    auto xvfb = testing::Xvfb::start({.width = 3360, .height = 1080});
    ASSERT_TRUE(xvfb) << xvfb.error().full();
    xvfb_ = std::move(*xvfb);
    display_.emplace("DISPLAY", xvfb_->display());
    auto client = testing::XClient::connect(xvfb_->display());
    ASSERT_TRUE(client) << client.error().full();
    client_.emplace(std::move(*client));
    auto window = testing::EventWindow::open(xvfb_->display());
    ASSERT_TRUE(window) << window.error().full();
    window_.emplace(std::move(*window));
    ASSERT_TRUE(window_->focus());
  }

  // The keysyms the server's keymap gives `keycode` now, by column.
  std::vector<uint32_t> keysyms_of(uint8_t keycode) {
    xcb_connection_t* c = client_->get();
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> reply(
        xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, keycode, 1), nullptr), &std::free);
    if (!reply) return {};
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    std::vector<uint32_t> out(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
  }

  // The key events of the recording window, without the motion.
  std::vector<RecordedEvent> keys_taken() {
    std::vector<RecordedEvent> out;
    for (const RecordedEvent& e : window_->take()) {
      if (e.type == kPress || e.type == kRelease) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::optional<ScopedEnv> display_;
  ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session_{"XDG_SESSION_TYPE", std::nullopt};
  std::optional<testing::XClient> client_;
  std::optional<testing::EventWindow> window_;
};

TEST_F(XTestInputTest, EveryKeyNamePressesAKeyCarryingItsKeysym) {
  XTestInput sink;
  for (const input::KeyName& name : input::key_names()) {
    SCOPED_TRACE(name.name);
    Status down = send(sink, key("key_down", std::string(name.name)), kWhole);
    ASSERT_TRUE(down) << down.error().full();
    Status up = send(sink, key("key_up", std::string(name.name)), kWhole);
    ASSERT_TRUE(up) << up.error().full();
    const std::vector<RecordedEvent> events = keys_taken();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, kPress);
    EXPECT_EQ(events[1].type, kRelease);
    EXPECT_EQ(events[0].detail, events[1].detail);
    const std::vector<uint32_t> syms = keysyms_of(events[0].detail);
    EXPECT_NE(std::find(syms.begin(), syms.end(), *keysym_for(name.code)), syms.end())
        << fmt::format("keycode {} carries none of {:#x}", events[0].detail, *keysym_for(name.code));
  }
  EXPECT_EQ(sink.keyboard().modifiers_down(), 0);
  EXPECT_EQ(sink.keyboard().special_down(), 0u);
}

// A burst: held events wait in the injector, never more than kMostHeld requests of them, and go
// out in order when the hold ends.
TEST_F(XTestInputTest, HeldEventsWaitForTheEndOfTheHoldAndArriveInOrder) {
  XTestInput sink;
  ASSERT_TRUE(send(sink, key("key_down", "KeyQ"), kWhole));
  ASSERT_TRUE(send(sink, key("key_up", "KeyQ"), kWhole));
  (void)keys_taken();

  constexpr size_t kEvents = 300;
  sink.hold();
  for (size_t i = 0; i < kEvents; ++i) {
    Status st = sink.inject(key(i % 2 == 0 ? "key_down" : "key_up", i % 4 < 2 ? "KeyA" : "KeyB"), kWhole);
    ASSERT_TRUE(st) << st.error().full();
  }
  // Two whole loads went out on the way; the rest waits for the end of the hold.
  constexpr size_t kSent = XTestInput::kMostHeld * 2;
  std::vector<RecordedEvent> seen;
  ASSERT_TRUE(korvan::testing::eventually([&] {
    for (const RecordedEvent& e : keys_taken()) seen.push_back(e);
    return seen.size() >= kSent;
  }));
  EXPECT_EQ(seen.size(), kSent);
  ASSERT_TRUE(sink.send_held());
  ASSERT_TRUE(sink.sync());
  for (const RecordedEvent& e : keys_taken()) seen.push_back(e);
  ASSERT_EQ(seen.size(), kEvents);
  for (size_t i = 0; i < kEvents; ++i) {
    EXPECT_EQ(seen[i].type, i % 2 == 0 ? kPress : kRelease) << "event " << i;
    EXPECT_EQ(seen[i].detail, seen[i % 4].detail) << "event " << i;
  }
  EXPECT_NE(seen[0].detail, seen[2].detail);

  // Without a hold every event goes out at once again.
  ASSERT_TRUE(sink.inject(key("key_down", "KeyC"), kWhole));
  ASSERT_TRUE(sink.inject(key("key_up", "KeyC"), kWhole));
  size_t after = 0;
  EXPECT_TRUE(korvan::testing::eventually([&] { return (after += keys_taken().size()) == 2; }));
}

TEST_F(XTestInputTest, PointerEventsLandWhereTheFractionsSay) {
  struct Case {
    DisplayGeometry geometry;
    double x, y;
    std::pair<int16_t, int16_t> at;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1440, 900}, 0.5, 0.5, {720, 450}},
      {{0, 0, 1440, 900}, 1.7, -0.2, {1440, 0}},
      {{1440, 0, 1920, 1080}, 0.0, 0.0, {1440, 0}},
      {{1440, 0, 1920, 1080}, 0.25, 0.5, {1920, 540}},
      {{0, 0, 3360, 1080}, 0.3, 0.3, {1008, 324}},
  };
  XTestInput sink;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{},{} on {},{}", c.x, c.y, c.geometry.x, c.geometry.width));
    ASSERT_TRUE(send(sink, pointer("pointer_move", c.x, c.y), c.geometry));
    EXPECT_EQ(client_->pointer().value(), c.at);
  }
  // A press lands where it says too.
  ASSERT_TRUE(send(sink, pointer("pointer_down", 0.5, 0.5), {0, 0, 1440, 900}));
  ASSERT_TRUE(send(sink, pointer("pointer_up", 0.5, 0.5), {0, 0, 1440, 900}));
  std::vector<RecordedEvent> events = window_->take();
  auto found = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == kButtonPress; });
  ASSERT_NE(found, events.end());
  const RecordedEvent& press = *found;
  EXPECT_EQ(press.detail, 1);
  EXPECT_EQ(std::make_pair(press.x, press.y), (std::pair<int16_t, int16_t>(720, 450)));
}

TEST_F(XTestInputTest, MotionWithAButtonHeldIsTheDragAndAnUpLeavesNoButtonDown) {
  XTestInput sink;
  ASSERT_TRUE(send(sink, pointer("pointer_down", 0.1, 0.1, "right"), kWhole));
  EXPECT_EQ(sink.pressed_button(), 1);
  ASSERT_TRUE(send(sink, pointer("pointer_move", 0.2, 0.2), kWhole));
  EXPECT_EQ(sink.pressed_button(), 1);
  ASSERT_TRUE(send(sink, pointer("pointer_up", 0.2, 0.2, ""), kWhole));
  EXPECT_EQ(sink.pressed_button(), -1);

  std::vector<RecordedEvent> buttons;
  std::vector<RecordedEvent> moves;
  for (const RecordedEvent& e : window_->take()) (e.type == kMotion ? moves : buttons).push_back(e);
  ASSERT_GE(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].type, kButtonPress);
  EXPECT_EQ(buttons[0].detail, 3);
  EXPECT_EQ(std::make_pair(buttons[0].x, buttons[0].y), (std::pair<int16_t, int16_t>(336, 108)));
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(std::make_pair(moves.back().x, moves.back().y), (std::pair<int16_t, int16_t>(672, 216)));
  EXPECT_TRUE(moves.back().state & XCB_BUTTON_MASK_3) << moves.back().state;
  // X ignores the release of a button that is not down: the left release the empty name asks
  // for is not seen, and the right button is released with it so that it does not stay down.
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[1].type, kButtonRelease);
  EXPECT_EQ(buttons[1].detail, 3);
  ASSERT_TRUE(send(sink, pointer("pointer_move", 0.3, 0.3), kWhole));
  const std::vector<RecordedEvent> after = window_->take();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().state & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3), 0);

  // A middle press and release.
  ASSERT_TRUE(send(sink, pointer("pointer_down", 0.2, 0.2, "middle"), kWhole));
  EXPECT_EQ(sink.pressed_button(), 2);
  ASSERT_TRUE(send(sink, pointer("pointer_up", 0.2, 0.2, "middle"), kWhole));
  std::vector<RecordedEvent> middle;
  for (const RecordedEvent& e : window_->take()) {
    if (e.type != kMotion) middle.push_back(e);
  }
  ASSERT_EQ(middle.size(), 2u);
  EXPECT_EQ(middle[0].type, kButtonPress);
  EXPECT_EQ(middle[0].detail, 2);
  EXPECT_EQ(middle[1].type, kButtonRelease);
  EXPECT_EQ(middle[1].detail, 2);
}

TEST_F(XTestInputTest, ShiftHeldThenKeyATypesCapitalA) {
  XTestInput sink;
  for (const InputEvent& e : {key("key_down", "ShiftLeft"), key("key_down", "KeyA"), key("key_up", "KeyA"),
                              key("key_up", "ShiftLeft")}) {
    ASSERT_TRUE(send(sink, e, kWhole));
  }
  const std::vector<RecordedEvent> events = keys_taken();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(keysyms_of(events[0].detail).at(0), 0xffe1u);  // Shift_L
  EXPECT_EQ(events[1].type, kPress);
  EXPECT_EQ(keysyms_of(events[1].detail).at(0), 0x61u);  // a, with Shift: A
  EXPECT_TRUE(events[1].state & XCB_MOD_MASK_SHIFT);
  EXPECT_EQ(sink.keyboard().modifiers_down(), 0);
}

TEST_F(XTestInputTest, TextArrivesAsItsKeysymsWithoutTheHeldModifiers) {
  XTestInput sink;
  ASSERT_TRUE(send(sink, key("key_down", "ShiftLeft"), kWhole));
  ASSERT_TRUE(send(sink, text("héllo€"), kWhole));
  const std::vector<RecordedEvent> events = keys_taken();
  // Shift down; Shift let go for the text; six characters pressed and released; Shift again.
  ASSERT_EQ(events.size(), 1u + 1 + 12 + 1);
  const uint8_t shift = events[0].detail;
  EXPECT_EQ(events[1], (RecordedEvent{kRelease, shift, events[1].state, events[1].x, events[1].y}));
  const std::vector<uint32_t> want = {'h', 0xe9, 'l', 'l', 'o', 0x10020ac};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const RecordedEvent& press = events[2 + 2 * i];
    const RecordedEvent& release = events[3 + 2 * i];
    EXPECT_EQ(press.type, kPress);
    EXPECT_EQ(release.type, kRelease);
    EXPECT_EQ(press.detail, release.detail);
    EXPECT_EQ(press.state & XCB_MOD_MASK_SHIFT, 0) << press.state;
    ASSERT_FALSE(keysyms_of(press.detail).empty());
    EXPECT_EQ(keysyms_of(press.detail).at(0), want[i]);
  }
  EXPECT_EQ(events.back().type, kPress);
  EXPECT_EQ(events.back().detail, shift);
  EXPECT_EQ(sink.keyboard().modifiers_down(), 0x01);

  // The spare keys bound for é and € go back to carrying nothing when the session changes.
  const uint8_t e_acute = events[4].detail;
  const uint8_t euro = events[12].detail;
  EXPECT_NE(e_acute, euro);
  sink.session_changed();
  EXPECT_EQ(sink.keyboard().modifiers_down(), 0);
  // The injector's requests travel on its own connection: the server takes them in its time.
  EXPECT_TRUE(korvan::testing::eventually([&] { return keysyms_of(e_acute).empty() && keysyms_of(euro).empty(); }));
}

TEST_F(XTestInputTest, TextWithControlAndAstralCharacters) {
  XTestInput sink;
  ASSERT_TRUE(send(sink, text("a\x01\x7f\xc2\x85😀\r\nb\t\rA\xff"), kWhole));
  const std::vector<RecordedEvent> events = keys_taken();
  // a, U+1F600, Return (one for CR LF), b, Tab, Return, A, U+FFFD for the stray byte.
  const std::vector<uint32_t> want = {'a', 0x101f600, 0xff0d, 'b', 0xff09, 0xff0d, 'A', 0x100fffd};
  ASSERT_EQ(events.size(), want.size() * 2);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const RecordedEvent& press = events[2 * i];
    EXPECT_EQ(press.type, kPress);
    EXPECT_EQ(press.state & XCB_MOD_MASK_SHIFT, 0);
    ASSERT_FALSE(keysyms_of(press.detail).empty());
    EXPECT_EQ(keysyms_of(press.detail).at(0), want[i]);
  }
  // Nothing for an empty text.
  ASSERT_TRUE(send(sink, text(""), kWhole));
  EXPECT_TRUE(keys_taken().empty());
}

TEST_F(XTestInputTest, WheelClicksFromWholeFiftyPixels) {
  XTestInput sink;
  struct Row {
    double dx, dy;
    std::vector<uint8_t> clicks;  // buttons, each pressed and released
    std::pair<int64_t, int64_t> left;
  };
  const std::vector<Row> rows = {
      {0, 2.5, {}, {0, 3}},         // rounded half away from zero
      {0, 120, {5, 5}, {0, 23}},    // 123: two clicks down, 23 kept
      {0, -100, {4}, {0, -27}},     // -77: one click up
      {60, 0, {7}, {10, -27}},      // right
      {-0.4, 0.4, {}, {10, -27}},   // both round to nothing
      {-110, 0, {6, 6}, {0, -27}},  // -100: two clicks left
      {std::numeric_limits<double>::quiet_NaN(), 0, {}, {0, -27}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{},{}", row.dx, row.dy));
    ASSERT_TRUE(send(sink, scroll(row.dx, row.dy), kWhole));
    std::vector<uint8_t> clicks;
    const std::vector<RecordedEvent> events = window_->take();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].type != kButtonPress) continue;
      ASSERT_LT(i + 1, events.size());
      EXPECT_EQ(events[i + 1].type, kButtonRelease);
      EXPECT_EQ(events[i + 1].detail, events[i].detail);
      clicks.push_back(events[i].detail);
    }
    EXPECT_EQ(clicks, row.clicks);
    EXPECT_EQ(sink.scroll_remainder(), row.left);
  }
  sink.session_changed();
  EXPECT_EQ(sink.scroll_remainder(), (std::pair<int64_t, int64_t>(0, 0)));
  ASSERT_TRUE(send(sink, scroll(0, 30), kWhole));
  EXPECT_TRUE(window_->take().empty());

  // A hostile amount makes at most the cap of clicks, and keeps less than a click.
  ASSERT_TRUE(send(sink, scroll(0, 1e300), kWhole));
  size_t presses = 0;
  for (const RecordedEvent& e : window_->take()) presses += e.type == kButtonPress && e.detail == 5;
  EXPECT_EQ(presses, static_cast<size_t>(XTestInput::kMostClicks));
  EXPECT_LT(sink.scroll_remainder().second, XTestInput::kPixelsPerClick);
}

TEST_F(XTestInputTest, RefusedEventsStillDeclareUserActivity) {
  XTestInput sink;
  const uint64_t before = power::user_activity().declarations;
  Status unmapped = send(sink, key("key_down", "keyA"), kWhole);
  ASSERT_FALSE(unmapped);
  EXPECT_EQ(unmapped.error().full(), input::kUnmappedKey);
  EXPECT_EQ(power::user_activity().declarations, before + 1);
  EXPECT_TRUE(power::user_activity().declared);
  EXPECT_EQ(sink.keyboard().modifiers_down(), 0);

  XTestInput other;
  Status odd = send(other, InputEvent{.event_type = "pointer_drag"}, kWhole);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().full(), "unsupported input event: pointer_drag");
  EXPECT_EQ(power::user_activity().declarations, before + 2);
  EXPECT_TRUE(keys_taken().empty());
}

TEST_F(XTestInputTest, ActivityIsDeclaredAtMostOnceASecond) {
  ManualClock clock;
  XTestInput sink({.clock = &clock});
  const uint64_t before = power::user_activity().declarations;
  ASSERT_TRUE(send(sink, pointer("pointer_move", 0.1, 0.1), kWhole));
  clock.advance(std::chrono::milliseconds(300));
  ASSERT_TRUE(send(sink, pointer("pointer_move", 0.2, 0.1), kWhole));
  EXPECT_EQ(power::user_activity().declarations, before + 1);
  clock.advance(std::chrono::milliseconds(699));
  ASSERT_TRUE(send(sink, pointer("pointer_move", 0.3, 0.1), kWhole));
  EXPECT_EQ(power::user_activity().declarations, before + 1);
  clock.advance(std::chrono::milliseconds(1));  // a whole second after the first
  ASSERT_TRUE(send(sink, pointer("pointer_move", 0.4, 0.1), kWhole));
  EXPECT_EQ(power::user_activity().declarations, before + 2);
  clock.advance(std::chrono::milliseconds(1200));
  ASSERT_TRUE(send(sink, key("key_up", "KeyA"), kWhole));
  EXPECT_EQ(power::user_activity().declarations, before + 3);
}

TEST_F(XTestInputTest, ADeclarationTurnsAnActiveScreenSaverOff) {
  xcb_connection_t* c = client_->get();
  auto state = [&] {
    std::unique_ptr<xcb_screensaver_query_info_reply_t, decltype(&std::free)> info(
        xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, client_->root()), nullptr), &std::free);
    return info ? int{info->state} : -1;
  };
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
  ASSERT_EQ(state(), XCB_SCREENSAVER_STATE_ON);
  // An unmapped key puts nothing into the server, so what turns the saver off is the
  // declaration alone (real or fake input would turn it off too).
  XTestInput sink;
  ASSERT_FALSE(sink.inject(key("key_down", "F13"), kWhole));
  ASSERT_TRUE(sink.sync());
  EXPECT_EQ(state(), XCB_SCREENSAVER_STATE_OFF);
}

TEST(UserActivity, OnlyAnEnabledDpmsWithTheMonitorsNotOnIsWoken) {
  EXPECT_FALSE(power::needs_wake(false, XCB_DPMS_DPMS_MODE_OFF));
  EXPECT_FALSE(power::needs_wake(true, XCB_DPMS_DPMS_MODE_ON));
  EXPECT_TRUE(power::needs_wake(true, XCB_DPMS_DPMS_MODE_STANDBY));
  EXPECT_TRUE(power::needs_wake(true, XCB_DPMS_DPMS_MODE_SUSPEND));
  EXPECT_TRUE(power::needs_wake(true, XCB_DPMS_DPMS_MODE_OFF));
}

TEST_F(XTestInputTest, AServerThatDiesBetweenEventsFailsTheNextOneThenItConnectsAgain) {
  XTestInput sink;
  ASSERT_TRUE(send(sink, key("key_down", "ShiftLeft"), kWhole));
  ASSERT_TRUE(send(sink, text("é"), kWhole));
  const int number = xvfb_->number();
  window_.reset();
  client_.reset();
  xvfb_->kill_now();

  Status lost = send(sink, pointer("pointer_move", 0.5, 0.5), kWhole);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().full(), fmt::format("lost the connection to X display :{}", number));
  EXPECT_EQ(sink.keyboard().modifiers_down(), 0);
  Status gone = send(sink, pointer("pointer_move", 0.5, 0.5), kWhole);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), fmt::format("could not connect to X display :{}", number));

  auto back = testing::Xvfb::start({.width = 400, .height = 300, .number = number});
  if (!back) return;  // another test program took the number meanwhile
  auto client = testing::XClient::connect((*back)->display());
  ASSERT_TRUE(client);
  Status again = send(sink, pointer("pointer_move", 0.5, 0.5), {0, 0, 400, 300});
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(client->pointer().value(), (std::pair<int16_t, int16_t>(200, 150)));
}

TEST_F(XTestInputTest, AStoppedServerFailsTheInjectThatWaitsForItThenTheSinkConnectsAgain) {
  XTestInput sink({.answer_deadline = std::chrono::milliseconds(300)});
  ASSERT_TRUE(send(sink, pointer("pointer_move", 0.5, 0.5), kWhole));
  window_.reset();  // its connection would fill up too
  ASSERT_EQ(::kill(xvfb_->pid(), SIGSTOP), 0);
  // Events go into the socket's buffer until it is full; then one waits and gives up.
  std::optional<Error> failed;
  for (int i = 0; i < 1'000'000 && !failed; ++i) {
    Status status = sink.inject(pointer("pointer_move", (i % 100) / 100.0, 0.5), kWhole);
    if (!status) failed = status.error();
  }
  ::kill(xvfb_->pid(), SIGCONT);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->full(), fmt::format("X display {} took no input for 300 ms", xvfb_->display()));
  Status again = send(sink, pointer("pointer_move", 0.25, 0.25), kWhole);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(client_->pointer().value(), (std::pair<int16_t, int16_t>(840, 270)));
}

TEST_F(XTestInputTest, AWaylandSessionIsRefused) {
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  XTestInput sink;
  Status refused = send(sink, pointer("pointer_move", 0.5, 0.5), kWhole);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has<WaylandSession>());
}

}  // namespace
}  // namespace korvan::screen::x11
