// The damage-driven X11 source against a private Xvfb at 1920 x 1080, drawn on through XCB.
// Instants come from a manual clock (the delivery thread's 20-a-second limit and press stamps
// too); the idle time and lock state are scripted over the real display.
#include "screen/x11_stream_capture.h"

#include <turbojpeg.h>
#include <xcb/screensaver.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/screen/jpeg.h"
#include "screen/capture_factory.h"
#include "screen/x11.h"
#include "screen/x11_capture.h"
#include "support/clock/manual_clock.h"
#include "support/env/scoped_env.h"
#include "support/log/capture.h"
#include "support/x11/x_client.h"
#include "support/x11/xvfb.h"

namespace korvan::screen::x11 {
namespace {

using capture::CapturedFrame;
using capture::Rect;
using korvan::testing::ScopedEnv;
using namespace std::chrono_literals;


std::unique_ptr<testing::Xvfb> start_or_fail(testing::XvfbOptions options) {
  auto xvfb = testing::Xvfb::start(std::move(options));
  if (!xvfb) {
    ADD_FAILURE() << xvfb.error().full();
    return nullptr;
  }
  return std::move(*xvfb);
}

// What the tests script over the real display.
struct Facts {
  std::optional<double> idle = 1000.0;
  bool locked = false;
  int opens = 0;
};

class ScriptedFacts final : public Desktop {
 public:
  ScriptedFacts(std::unique_ptr<Desktop> real, std::shared_ptr<Facts> facts)
      : real_(std::move(real)), facts_(std::move(facts)) {}
  Result<std::unique_ptr<Stream>> open_stream(uint32_t display) override {
    ++facts_->opens;
    return real_->open_stream(display);
  }
  Result<std::vector<capture::DisplayInfo>> displays() override { return real_->displays(); }
  Result<capture::Picture> grab_rgba(uint32_t display) override { return real_->grab_rgba(display); }
  std::optional<double> idle_seconds() override { return facts_->idle; }
  bool screen_locked() override { return facts_->locked; }
  Result<std::vector<WindowFacts>> windows() override { return real_->windows(); }

 private:
  std::unique_ptr<Desktop> real_;
  std::shared_ptr<Facts> facts_;
};

// Counts the pixels read apart from the stream (the stale checks' grabs).
class CountingDesktop final : public Desktop {
 public:
  CountingDesktop(std::unique_ptr<Desktop> real, std::shared_ptr<uint64_t> pixels)
      : real_(std::move(real)), pixels_(std::move(pixels)) {}
  Result<std::unique_ptr<Stream>> open_stream(uint32_t display) override { return real_->open_stream(display); }
  Result<std::vector<capture::DisplayInfo>> displays() override { return real_->displays(); }
  Result<capture::Picture> grab_rgba(uint32_t display) override {
    auto picture = real_->grab_rgba(display);
    if (picture) *pixels_ += uint64_t{picture->width} * picture->height;
    return picture;
  }
  Result<std::optional<bool>> rows_match(uint32_t display, uint32_t width, uint32_t height, uint32_t top,
                                         std::string_view rgba) override {
    auto matched = real_->rows_match(display, width, height, top, rgba);
    if (matched && *matched) *pixels_ += rgba.size() / 4;
    return matched;
  }
  std::optional<double> idle_seconds() override { return 1000.0; }
  bool screen_locked() override { return false; }
  Result<std::vector<WindowFacts>> windows() override { return real_->windows(); }

 private:
  std::unique_ptr<Desktop> real_;
  std::shared_ptr<uint64_t> pixels_;
};

using korvan::testing::Decoded;
using korvan::testing::decode;

// Near a colour, allowing for JPEG.
bool near(const unsigned char* px, uint32_t rgb) {
  auto close = [](int a, int b) { return a - b < 40 && b - a < 40; };
  return close(px[0], (rgb >> 16) & 0xff) && close(px[1], (rgb >> 8) & 0xff) && close(px[2], rgb & 0xff);
}

bool covers(const std::vector<Rect>& damage, const Rect& r) {
  // Every pixel of r lies in some damage rectangle (checked on a grid, the corners included).
  for (uint32_t y = r.y; y < r.y + r.height; y += std::max(1u, (r.height - 1) / 4)) {
    for (uint32_t x = r.x; x < r.x + r.width; x += std::max(1u, (r.width - 1) / 4)) {
      bool in = false;
      for (const Rect& d : damage) in = in || (x >= d.x && x < d.x + d.width && y >= d.y && y < d.y + d.height);
      if (!in) return false;
    }
  }
  return true;
}

class X11StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = start_or_fail({.width = 1920, .height = 1080}).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    auto client = testing::XClient::connect(server_->display());
    ASSERT_TRUE(client) << client.error().full();
    client_.emplace(std::move(*client));
    ASSERT_TRUE(client_->delete_defined_monitors());
    ASSERT_TRUE(client_->fill(0, 0, 1920, 1080, 0x000000));
  }

  std::unique_ptr<StreamCapture> open_source(std::optional<uint32_t> display = std::nullopt,
                                             bool ignore_damage = false) {
    auto desktop = std::make_unique<XDesktop>(server_->display(),
                                              XDesktop::Options{.clock = &clock_, .ignore_damage = ignore_damage});
    if (!display) {
      auto list = desktop->displays();
      EXPECT_TRUE(list) << list.error().full();
      if (!list) return nullptr;
      for (const auto& d : *list) {
        if (d.is_primary) display = std::stoul(d.display_id);
      }
    }
    auto scripted = std::make_unique<ScriptedFacts>(std::move(desktop), facts_);
    auto stream = scripted->open_stream(*display);
    EXPECT_TRUE(stream) << stream.error().full();
    if (!stream) return nullptr;
    return std::make_unique<StreamCapture>(std::move(scripted), std::move(*stream), clock_);
  }

  // Waits (real time, bounded) until the source's stream has delivered `n` samples in all.
  static bool wait_delivered(const StreamCapture& source, uint64_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (source.stream() && source.stream()->slot().delivered() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  static uint64_t delivered(const StreamCapture& source) {
    return source.stream() ? source.stream()->slot().delivered() : 0;
  }

  // A frame, failing the test when the poll fails or gives none.
  static CapturedFrame frame_of(Result<std::optional<CapturedFrame>> polled) {
    EXPECT_TRUE(polled) << polled.error().full();
    if (!polled || !*polled) {
      ADD_FAILURE() << "no frame";
      return {};
    }
    return std::move(**polled);
  }

  // Draws and waits for the grab it causes (the clock moves past the grab spacing first).
  void draw_and_wait(StreamCapture& source, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
    const uint64_t before = delivered(source);
    clock_.advance(100ms);
    ASSERT_TRUE(client_->fill(x, y, w, h, rgb));
    ASSERT_TRUE(wait_delivered(source, before + 1));
  }

  void key_press() {
    xcb_connection_t* c = client_->get();
    xcb_test_fake_input(c, XCB_KEY_PRESS, 38, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, 38, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    (void)client_->pointer();  // a round trip: both are in
  }

  static testing::Xvfb* server_;
  ManualClock clock_;
  std::shared_ptr<Facts> facts_ = std::make_shared<Facts>();
  std::optional<testing::XClient> client_;
};
testing::Xvfb* X11StreamTest::server_ = nullptr;

TEST_F(X11StreamTest, FirstPollIsAKeyframeThenDeltasCoverWhatWasDrawn) {
  ASSERT_TRUE(client_->fill(100, 100, 200, 100, 0xff0000));
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));

  const CapturedFrame first = frame_of(source->next_frame(false));
  EXPECT_TRUE(first.keyframe);
  EXPECT_TRUE(first.damage.empty());
  EXPECT_EQ(first.width, 1920u);
  EXPECT_EQ(first.height, 1080u);
  const Decoded whole = decode(first.payload);
  ASSERT_EQ(whole.width, 1920);
  EXPECT_TRUE(near(whole.at(150, 150), 0xff0000));
  EXPECT_TRUE(near(whole.at(10, 10), 0x000000));
  auto pointer = client_->pointer();
  ASSERT_TRUE(pointer);
  EXPECT_EQ(first.cursor, std::pair(int32_t{pointer->first}, int32_t{pointer->second}));

  // A 50 x 30 rectangle: a delta whose damage covers it, and only around it.
  draw_and_wait(*source, 500, 400, 50, 30, 0x00ff00);
  const CapturedFrame delta = frame_of(source->next_frame(false));
  EXPECT_FALSE(delta.keyframe);
  ASSERT_FALSE(delta.damage.empty());
  EXPECT_TRUE(covers(delta.damage, Rect{500, 400, 50, 30}));
  uint64_t area = 0;
  for (const Rect& r : delta.damage) area += uint64_t{r.width} * r.height;
  EXPECT_EQ(area, 50u * 30u);
  const Decoded stacked = decode(delta.payload);
  EXPECT_TRUE(near(stacked.at(25, 15), 0x00ff00));

  // Nothing drawn: nothing to send (the refresh band is not due yet).
  clock_.advance(100ms);
  auto nothing = source->next_frame(false);
  ASSERT_TRUE(nothing) << nothing.error().full();
  EXPECT_FALSE(nothing->has_value());
}

TEST_F(X11StreamTest, TwoDamagesBeforeAPollGiveOneSampleTheNewest) {
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));
  const uint64_t samples = source->samples_taken();

  draw_and_wait(*source, 10, 10, 40, 40, 0x0000ff);
  draw_and_wait(*source, 1000, 600, 60, 20, 0xffff00);
  const CapturedFrame f = frame_of(source->next_frame(false));
  EXPECT_EQ(source->samples_taken(), samples + 1);
  EXPECT_TRUE(covers(f.damage, Rect{10, 10, 40, 40}));
  EXPECT_TRUE(covers(f.damage, Rect{1000, 600, 60, 20}));

  // The next poll has no sample left.
  clock_.advance(100ms);
  auto nothing = source->next_frame(false);
  ASSERT_TRUE(nothing) << nothing.error().full();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(source->samples_taken(), samples + 1);
}

TEST_F(X11StreamTest, AStillScreenIsSentAgainInTenBandsOneASecond) {
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));
  for (uint32_t i = 0; i <= 10; ++i) {
    clock_.advance(1s);
    const CapturedFrame band = frame_of(source->next_frame(false));
    EXPECT_EQ(band.damage, (std::vector<Rect>{{0, (i % 10) * 108, 1920, 108}})) << "band " << i;
    EXPECT_FALSE(band.keyframe);
  }
  // The stale checks on the way agreed with the screen: no restart.
  EXPECT_EQ(facts_->opens, 1);
}

TEST_F(X11StreamTest, AKeyframeOnAnUnchangedScreenComesFromTheRetainedPicture) {
  ASSERT_TRUE(client_->fill(300, 300, 100, 100, 0x00ffff));
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));
  const uint64_t samples = source->samples_taken();

  // A press waits for a picture; a keyframe of the same screen is not one.
  key_press();
  clock_.advance(100ms);
  log::Capture cap;
  const CapturedFrame key = frame_of(source->next_frame(true));
  EXPECT_TRUE(key.keyframe);
  EXPECT_TRUE(near(decode(key.payload).at(350, 350), 0x00ffff));
  EXPECT_EQ(source->samples_taken(), samples);
  bool said = false;
  for (const auto& line : cap.lines()) {
    said = said || (line.level == "INFO" && line.message.starts_with("x11 keyframe served from the retained frame: "));
  }
  EXPECT_TRUE(said) << fmt::format("{}", cap.messages());
  EXPECT_FALSE(source->latency().percentile(50).has_value());
}

TEST_F(X11StreamTest, APressAnswered80msLaterIsRecordedOne6sLaterIsNot) {
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));

  clock_.advance(10ms);  // a press comes after the source began
  const auto pressed = clock_.steady_now();
  key_press();
  for (int i = 0; i < 2000 && source->stream()->slot().last_press() != pressed; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(source->stream()->slot().last_press(), pressed);
  clock_.advance(80ms);  // past the grab spacing too
  const uint64_t before = delivered(*source);
  ASSERT_TRUE(client_->fill(700, 700, 30, 30, 0xffffff));
  ASSERT_TRUE(wait_delivered(*source, before + 1));
  frame_of(source->next_frame(false));
  EXPECT_EQ(source->latency().buckets()[7], 1u);  // the bucket of 80 ms
  EXPECT_EQ(source->latency().largest(), 80u);

  const auto second = clock_.steady_now() + 1s;
  clock_.advance(1s);
  key_press();
  for (int i = 0; i < 2000 && source->stream()->slot().last_press() != second; ++i) std::this_thread::sleep_for(5ms);
  clock_.advance(6s);
  draw_and_wait(*source, 800, 800, 30, 30, 0x808080);
  frame_of(source->next_frame(false));
  uint64_t recorded = 0;
  for (uint64_t b : source->latency().buckets()) recorded += b;
  EXPECT_EQ(recorded, 1u);
}

// Keys typed on a still screen change nothing there; the stream saw them, so it is not taken for
// stalled. Input it never saw (here only scripted) still has it restarted.
TEST_F(X11StreamTest, KeysTypedOnAStillScreenDoNotRestartTheStream) {
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));
  log::Capture cap;
  auto input_at = clock_.steady_now();
  auto poll = [&] {
    facts_->idle = std::chrono::duration<double>(clock_.steady_now() - input_at).count();
    auto polled = source->next_frame(false);
    ASSERT_TRUE(polled) << polled.error().full();
  };
  for (int key = 0; key < 6; ++key) {
    for (int i = 0; i < 3; ++i) {
      clock_.advance(100ms);
      poll();
    }
    input_at = clock_.steady_now();
    const uint64_t settled = source->stream()->slot().inputs_settled();
    key_press();
    for (int i = 0; i < 200 && source->stream()->slot().inputs_settled() == settled; ++i) {
      clock_.advance(5ms);
      std::this_thread::sleep_for(5ms);
    }
    poll();
  }
  for (int i = 0; i < 30; ++i) {
    clock_.advance(100ms);
    poll();
  }
  EXPECT_EQ(facts_->opens, 1) << fmt::format("{}", cap.messages());

  input_at = clock_.steady_now();
  clock_.advance(100ms);
  poll();
  EXPECT_EQ(facts_->opens, 2);
  const std::vector<std::string> lines = cap.messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("restarting the X11 capture stream: no frame for") != std::string::npos &&
           line.ends_with("although input arrived in that time");
  })) << fmt::format("{}", lines);
}

TEST_F(X11StreamTest, SetDisplayOpensTheNamedMonitorAndRefusesOtherTexts) {
  ASSERT_TRUE(client_->set_monitor("DP-1", 0, 0, 960, 1080, true, /*claim_outputs=*/true));
  ASSERT_TRUE(client_->set_monitor("HDMI-2", 960, 0, 960, 1080, false));
  ASSERT_TRUE(client_->fill(960, 0, 960, 1080, 0x0000ff));
  const uint32_t dp1 = *client_->atom("DP-1");
  const uint32_t hdmi2 = *client_->atom("HDMI-2");
  auto source = open_source();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->display(), dp1);
  ASSERT_TRUE(wait_delivered(*source, 1));
  EXPECT_EQ(frame_of(source->next_frame(false)).width, 960u);

  const Stream* stream = source->stream();
  for (const std::string& bad :
       {std::to_string(hdmi2) + " ", "-" + std::to_string(hdmi2), std::string(), std::string("4294967296")}) {
    EXPECT_FALSE(source->set_display(bad)) << bad;
  }
  EXPECT_TRUE(source->set_display(std::to_string(dp1)));  // the current one: no new stream
  EXPECT_EQ(source->stream(), stream);
  EXPECT_EQ(facts_->opens, 1);

  // A monitor the server does not list: refused, the old stream and picture stay.
  log::Capture cap;
  EXPECT_FALSE(source->set_display("12345"));
  EXPECT_EQ(source->stream(), stream);
  EXPECT_EQ(source->display(), dp1);
  clock_.advance(100ms);
  EXPECT_EQ(frame_of(source->next_frame(true)).width, 960u);

  ASSERT_TRUE(source->set_display("+" + std::to_string(hdmi2)));
  EXPECT_EQ(source->display(), hdmi2);
  ASSERT_TRUE(wait_delivered(*source, 1));
  const CapturedFrame f = frame_of(source->next_frame(false));
  EXPECT_TRUE(f.keyframe);  // a new display starts whole
  EXPECT_EQ(f.width, 960u);
  EXPECT_TRUE(near(decode(f.payload).at(100, 100), 0x0000ff));
}

TEST_F(X11StreamTest, WhatDamageMissesIsFoundByTheStaleCheckAndServedWhole) {
  auto source = open_source(std::nullopt, /*ignore_damage=*/true);
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));
  ASSERT_TRUE(client_->fill(200, 200, 300, 300, 0xff00ff));

  log::Capture cap;
  clock_.advance(2s);
  const CapturedFrame f = frame_of(source->next_frame(false));
  EXPECT_TRUE(f.keyframe);
  EXPECT_TRUE(near(decode(f.payload).at(350, 350), 0xff00ff));
  bool warned = false;
  for (const auto& line : cap.lines()) {
    warned = warned || (line.level == "WARN" && line.message.starts_with("the viewer's picture is ") &&
                        line.message.ends_with("with nothing sent; serving the fresh X11 grab and restarting the "
                                               "stream"));
  }
  EXPECT_TRUE(warned) << fmt::format("{}", cap.messages());
  EXPECT_EQ(facts_->opens, 2);  // restarted
}

TEST_F(X11StreamTest, AnUnchangedScreenPassesTheStaleCheckAndEveryFifthIsLogged) {
  auto source = open_source(std::nullopt, /*ignore_damage=*/true);
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));

  log::Capture cap;
  for (int i = 0; i < 10; ++i) {
    clock_.advance(2s);
    const CapturedFrame band = frame_of(source->next_frame(false));
    EXPECT_FALSE(band.keyframe) << i;  // only the rolling refresh
  }
  size_t agreed = 0;
  for (const auto& line : cap.lines()) {
    EXPECT_NE(line.level, "WARN") << line.message;
    if (line.level == "INFO" && line.message.starts_with("nothing sent for ") &&
        line.message.find("a fresh X11 grab agrees the screen still looks like what the viewer has (0.0% differs, ") !=
            std::string::npos) {
      ++agreed;
    }
  }
  EXPECT_EQ(agreed, 2u);  // checks 5 and 10
  EXPECT_EQ(source->stale_checks(), 10u);
  EXPECT_EQ(facts_->opens, 1);
}

TEST_F(X11StreamTest, DamageOnlyGrabsKeepTheHeldPictureEqualToAWholeGrab) {
  ASSERT_TRUE(client_->fill(100, 100, 500, 300, 0x405060));
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));
  const uint64_t whole = 1920u * 1080u;
  const uint64_t first = source->stream()->slot().grabbed_pixels();
  EXPECT_EQ(first, whole);

  struct Drawing {
    int16_t x, y;
    uint16_t w, h;
    uint32_t rgb;
  };
  const Drawing drawings[] = {
      {500, 400, 50, 30, 0x00ff00},   {520, 410, 200, 100, 0xff0000},  // overlapping
      {0, 0, 1, 1, 0xffffff},         {1919, 1079, 1, 1, 0x123456},   // corners
      {1800, 1000, 400, 400, 0xabcdef},                                // past the screen's edge
      {0, 540, 1920, 3, 0x808080},                                     // a full-width line
      {300, 200, 100, 100, 0x405060},                                  // the colour already there
  };
  for (const Drawing& d : drawings) {
    draw_and_wait(*source, d.x, d.y, d.w, d.h, d.rgb);
    auto f = source->next_frame(false);
    ASSERT_TRUE(f) << f.error().full();
    if (*f) {
      EXPECT_FALSE((*f)->keyframe);  // the same colour again may change nothing
    }
  }
  // Two drawings before one poll: their patches reach the held picture together.
  draw_and_wait(*source, 700, 700, 60, 60, 0x0000ff);
  draw_and_wait(*source, 730, 730, 60, 60, 0xffff00);
  frame_of(source->next_frame(false));

  auto conn = Connection::open_display(server_->display());
  ASSERT_TRUE(conn) << conn.error().full();
  Grabber grabber(*conn);
  std::string screen;
  ASSERT_TRUE(grabber.grab_area(0, 0, 1920, 1080, screen));
  EXPECT_TRUE(source->picture() == screen);  // byte for byte (not printed: 8 MB)
  // Only what was drawn was read again.
  const uint64_t later = source->stream()->slot().grabbed_pixels() - first;
  EXPECT_GT(later, 0u);
  EXPECT_LT(later, whole / 4);
}

TEST_F(X11StreamTest, AStillScreenIsReadWholeOnceThenATenthAtEachStaleCheck) {
  auto pixels = std::make_shared<uint64_t>(0);
  auto desktop = std::make_unique<XDesktop>(server_->display(), XDesktop::Options{.clock = &clock_});
  auto list = desktop->displays();
  ASSERT_TRUE(list) << list.error().full();
  auto counting = std::make_unique<CountingDesktop>(std::move(desktop), pixels);
  auto stream = counting->open_stream(std::stoul(list->front().display_id));
  ASSERT_TRUE(stream) << stream.error().full();
  StreamCapture source(std::move(counting), std::move(*stream), clock_);
  ASSERT_TRUE(wait_delivered(source, 1));
  frame_of(source.next_frame(false));
  const uint64_t streamed = source.stream()->slot().grabbed_pixels();

  log::Capture cap;
  for (int i = 0; i < 10; ++i) {
    clock_.advance(2s);
    EXPECT_FALSE(frame_of(source.next_frame(false)).keyframe) << i;  // only the rolling refresh
  }
  EXPECT_EQ(source.stale_checks(), 10u);
  for (const auto& line : cap.lines()) EXPECT_NE(line.level, "WARN") << line.message;
  // The first check reads the whole screen, the nine after it a tenth each: under two screens
  // where reading the whole screen at each check took ten.
  const uint64_t whole = 1920u * 1080u;
  EXPECT_EQ(*pixels, whole + 9 * whole / 10);
  EXPECT_EQ(source.stream()->slot().grabbed_pixels(), streamed);  // the stream read nothing more
}

TEST_F(X11StreamTest, WhatDamageMissesIsFoundWhenTheCheckReachesItsTenth) {
  auto source = open_source(std::nullopt, /*ignore_damage=*/true);
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));
  clock_.advance(2s);
  EXPECT_FALSE(frame_of(source->next_frame(false)).keyframe);  // the first check: all agrees

  // Rows 440 to 499 lie in the fifth tenth, which the sixth check reads.
  ASSERT_TRUE(client_->fill(600, 440, 400, 60, 0xff8800));
  for (int check = 2; check <= 5; ++check) {
    clock_.advance(2s);
    EXPECT_FALSE(frame_of(source->next_frame(false)).keyframe) << check;
  }
  clock_.advance(2s);
  const CapturedFrame f = frame_of(source->next_frame(false));
  EXPECT_TRUE(f.keyframe);
  EXPECT_TRUE(near(decode(f.payload).at(700, 470), 0xff8800));
  EXPECT_EQ(facts_->opens, 2);  // restarted
}

TEST_F(X11StreamTest, AFloodOfDrawingIsOneGrabPerSpacingAndOnePendingSample) {
  auto source = open_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  frame_of(source->next_frame(false));
  draw_and_wait(*source, 0, 0, 10, 10, 0x111111);
  const uint64_t after_first = delivered(*source);

  // The clock stands still: however much is drawn, no grab comes before the spacing.
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(client_->fill(static_cast<int16_t>(i % 1900), static_cast<int16_t>(i % 1000), 20, 20,
                              static_cast<uint32_t>(i * 4099)));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(delivered(*source), after_first);

  // A stalled poller: grabs go on, the slot keeps one sample and at most two spare buffers.
  for (int i = 0; i < 20; ++i) draw_and_wait(*source, static_cast<int16_t>(20 * i), 500, 15, 15, 0xabcdef);
  EXPECT_EQ(delivered(*source), after_first + 20);
  EXPECT_LE(source->stream()->slot().spare_buffers(), 2u);
  const uint64_t samples = source->samples_taken();
  const CapturedFrame f = frame_of(source->next_frame(false));
  EXPECT_EQ(source->samples_taken(), samples + 1);
  // The newest sample: each grab may come before its own drawing (the flood's damage was still
  // waiting), but never before the drawing of the step before.
  EXPECT_TRUE(covers(f.damage, Rect{360, 500, 15, 15}));
}

TEST_F(X11StreamTest, AMonitorResizedMidCaptureIsSentWholeOneRemovedStopsTheStream) {
  ASSERT_TRUE(client_->set_monitor("DP-1", 0, 0, 960, 1080, true, true));
  ASSERT_TRUE(client_->set_monitor("HDMI-2", 960, 0, 960, 1080, false));
  const uint32_t hdmi2 = *client_->atom("HDMI-2");
  auto source = open_source(hdmi2);
  ASSERT_TRUE(source);
  ASSERT_TRUE(wait_delivered(*source, 1));
  EXPECT_EQ(frame_of(source->next_frame(false)).width, 960u);

  // The server takes no new geometry for a defined monitor: it is defined again (nothing is
  // grabbed in between, since nothing is drawn).
  ASSERT_TRUE(client_->delete_defined_monitors());
  ASSERT_TRUE(client_->set_monitor("DP-1", 0, 0, 960, 1080, true, true));
  ASSERT_TRUE(client_->set_monitor("HDMI-2", 960, 0, 800, 600, false));
  draw_and_wait(*source, 1000, 10, 20, 20, 0xffffff);
  const CapturedFrame resized = frame_of(source->next_frame(false));
  EXPECT_TRUE(resized.keyframe);
  EXPECT_EQ(resized.width, 800u);
  EXPECT_EQ(resized.height, 600u);

  ASSERT_TRUE(client_->delete_defined_monitors());
  clock_.advance(100ms);
  ASSERT_TRUE(client_->fill(1000, 10, 20, 20, 0x000000));
  for (int i = 0; i < 2000 && !source->stream()->slot().has_error(); ++i) std::this_thread::sleep_for(5ms);
  auto stopped = source->next_frame(false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().full(), fmt::format("the X11 capture stream stopped: display {} is not one X display {} "
                                                "shows now",
                                                hdmi2, server_->display()));
  EXPECT_EQ(source->stream(), nullptr);
  // The next poll tries to open it again, and says why it cannot.
  auto again = source->next_frame(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().full(), fmt::format("starting the X11 capture stream: display {} is not one X display {} "
                                              "shows now",
                                              hdmi2, server_->display()));
}

TEST_F(X11StreamTest, TheDesktopReadsIdleTimeLockStateAndWindowsFromTheServer) {
  XDesktop desktop(server_->display(), XDesktop::Options{.clock = &clock_});
  // The screen saver showing is the locked screen; input ends it.
  xcb_force_screen_saver(client_->get(), XCB_SCREEN_SAVER_ACTIVE);
  (void)client_->pointer();
  EXPECT_TRUE(desktop.screen_locked());
  key_press();
  EXPECT_FALSE(desktop.screen_locked());
  const std::optional<double> idle = desktop.idle_seconds();
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, 5.0);

  // A top-level window with its class, place and stacking.
  xcb_connection_t* c = client_->get();
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, client_->root(), 30, 40, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  const char wm_class[] = "term\0KorvanTerm";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wm_class,
                      wm_class);
  xcb_map_window(c, window);
  (void)client_->pointer();
  auto windows = desktop.windows();
  ASSERT_TRUE(windows) << windows.error().full();
  bool found = false;
  for (const WindowFacts& w : *windows) {
    if (w.xid != window) continue;
    found = true;
    EXPECT_EQ(w.wm_class, "KorvanTerm");
    EXPECT_EQ(w.x, 30);
    EXPECT_EQ(w.y, 40);
    EXPECT_EQ(w.width, 200);
    EXPECT_EQ(w.height, 100);
    EXPECT_TRUE(w.viewable);
    EXPECT_EQ(w.layer, static_cast<int32_t>(windows->size() - 1));  // the newest is on top
  }
  EXPECT_TRUE(found);
  xcb_destroy_window(c, window);
  (void)client_->pointer();
}

TEST_F(X11StreamTest, TheLocalFactoryCapturesThePrimaryMonitor) {
  ScopedEnv display("DISPLAY", server_->display());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
  ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", std::nullopt);
  ASSERT_TRUE(client_->set_monitor("DP-1", 0, 0, 960, 1080, false, true));
  ASSERT_TRUE(client_->set_monitor("HDMI-2", 960, 0, 960, 1080, true));
  log::Capture cap;
  auto source = capture::create_local_capture();
  ASSERT_TRUE(source) << source.error().full();
  auto* stream = dynamic_cast<StreamCapture*>(source->get());
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->display(), *client_->atom("HDMI-2"));
  EXPECT_TRUE(cap.contains("INFO", fmt::format("X11 capturing display {} at 960x1080 (of 2 listed)",
                                               *client_->atom("HDMI-2"))))
      << fmt::format("{}", cap.messages());
}

// On the real clock, at the pace the delivery thread allows: a delivery the poller can count is
// a sample it can take.
TEST(X11StreamServer, EveryCountedDeliveryIsThereForTheNextPoll) {
  auto xvfb = start_or_fail({.width = 640, .height = 480});
  ASSERT_NE(xvfb, nullptr);
  auto client = testing::XClient::connect(xvfb->display());
  ASSERT_TRUE(client);
  auto desktop = std::make_unique<XDesktop>(xvfb->display(), XDesktop::Options{});
  auto list = desktop->displays();
  ASSERT_TRUE(list) << list.error().full();
  auto stream = desktop->open_stream(std::stoul(list->front().display_id));
  ASSERT_TRUE(stream) << stream.error().full();
  StreamCapture source(std::move(desktop), std::move(*stream), real_clock());
  for (int i = 0; i < 4000 && source.stream()->slot().delivered() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(source.next_frame(true));
  for (uint32_t n = 0; n < 150; ++n) {
    const uint64_t before = source.stream()->slot().delivered();
    const uint64_t samples = source.samples_taken();
    ASSERT_TRUE(client->fill(static_cast<int16_t>((n * 37) % 540), static_cast<int16_t>((n * 53) % 430), 100, 50,
                             (n * 2654435761u >> 8) | 0x010101u));
    for (int i = 0; i < 20000 && source.stream()->slot().delivered() < before + 1; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    auto f = source.next_frame(false);
    ASSERT_TRUE(f) << f.error().full();
    ASSERT_EQ(source.samples_taken(), samples + 1) << n;
    ASSERT_TRUE(f->has_value()) << n;
  }
}

// The desktop's idle time after each kind of input, and after none, lies between what the server
// says just before and just after it is asked (to its millisecond), though the desktop carries
// its last answer forward until the server's alarm says input came.
TEST(X11StreamServer, TheIdleTimeIsTheServersAfterEveryKindOfInput) {
  auto xvfb = start_or_fail({.width = 320, .height = 200});
  ASSERT_NE(xvfb, nullptr);
  auto client = testing::XClient::connect(xvfb->display());
  ASSERT_TRUE(client);
  xcb_connection_t* c = client->get();
  auto server_idle = [&]() -> double {
    auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, client->root()), nullptr);
    EXPECT_NE(info, nullptr);
    const double seconds = info ? static_cast<double>(info->ms_since_user_input) / 1000.0 : -1;
    std::free(info);
    return seconds;
  };
  auto key = [c] {
    xcb_test_fake_input(c, XCB_KEY_PRESS, 38, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(c, XCB_KEY_RELEASE, 38, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  };
  XDesktop desktop(xvfb->display(), XDesktop::Options{});
  struct Step {
    const char* name;
    std::function<void()> input;
    bool pause = true;
  };
  const Step steps[] = {
      {"nothing yet", [] {}},
      {"nothing again", [] {}},
      {"a key", key},
      {"nothing after the key", [] {}},
      {"pointer motion", [c] { xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, XCB_NONE, 40, 30, 0); }},
      {"a button",
       [c] {
         xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
         xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
       }},
      {"a screen-saver reset", [c] { xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET); }},
      {"nothing after the reset", [] {}},
      {"a key right after the last answer", key, false},
      {"nothing at the end", [] {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Time for the idle time to grow past what the desktop carries forward (half a second), so
    // that an answer carried past the input could not pass for a fresh one.
    if (step.pause) std::this_thread::sleep_for(600ms);
    step.input();
    (void)client->pointer();  // a round trip: the input is in
    // The alarm's notice goes out as the server next goes round its loop (well within a
    // millisecond here): the desktop's answer agrees once it is in. One carried past the input
    // would stay wrong for seconds.
    const auto asked = std::chrono::steady_clock::now();
    while (desktop.idle_seconds().value_or(0) > server_idle() + 0.002 && std::chrono::steady_clock::now() - asked < 1s) {
      std::this_thread::sleep_for(1ms);
    }
    const double before = server_idle();
    const std::optional<double> idle = desktop.idle_seconds();
    const double after = server_idle();
    ASSERT_TRUE(idle);
    EXPECT_GE(*idle, before - 0.002);
    EXPECT_LE(*idle, after + 0.002);
  }
}

TEST(X11StreamServer, WithoutDamageTheFactoryFallsBackToPolling) {
  auto xvfb = start_or_fail({.width = 320, .height = 200, .disabled_extensions = {"DAMAGE"}});
  ASSERT_NE(xvfb, nullptr);
  ScopedEnv display("DISPLAY", xvfb->display());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
  ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", std::nullopt);
  ManualClock clock;
  capture::restart_local_capture_notice(clock);
  log::Capture cap;
  auto source = capture::create_local_capture();
  capture::restart_local_capture_notice(real_clock());
  ASSERT_TRUE(source) << source.error().full();
  ASSERT_NE(dynamic_cast<PollCapture*>(source->get()), nullptr);
  EXPECT_TRUE(cap.contains("WARN", fmt::format("X11 damage capture could not start; falling back to polling capture: "
                                               "starting the X11 capture stream: X display {} has no DAMAGE extension "
                                               "(said at most every 15s)",
                                               xvfb->display())))
      << fmt::format("{}", cap.messages());
  auto f = (*source)->next_frame(true);
  ASSERT_TRUE(f) << f.error().full();
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->width, 320u);
}

TEST(X11StreamServer, TheServerGoingAwayMidCaptureFailsThePollsAndTheSourceStillDrops) {
  auto xvfb = start_or_fail({.width = 320, .height = 200});
  ASSERT_NE(xvfb, nullptr);
  ManualClock clock;
  auto desktop = std::make_unique<XDesktop>(xvfb->display(), XDesktop::Options{.clock = &clock});
  auto list = desktop->displays();
  ASSERT_TRUE(list) << list.error().full();
  auto stream = desktop->open_stream(std::stoul(list->front().display_id));
  ASSERT_TRUE(stream) << stream.error().full();
  auto source = std::make_unique<StreamCapture>(std::move(desktop), std::move(*stream), clock);
  for (int i = 0; i < 2000 && source->stream()->slot().delivered() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto first = source->next_frame(false);
  ASSERT_TRUE(first && *first);

  xvfb->kill_now();
  for (int i = 0; i < 2000 && !source->stream()->slot().has_error(); ++i) std::this_thread::sleep_for(5ms);
  auto lost = source->next_frame(false);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().full(), "the X11 capture stream stopped: the X server closed the connection");
  auto gone = source->next_frame(true);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().full().starts_with("starting the X11 capture stream: could not connect to X display "))
      << gone.error().full();
  const auto before = std::chrono::steady_clock::now();
  source.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

// The screen grows through RandR while a capture runs (a display settings change, a VM window
// resized). The root window's size in the connection set-up stays what it was at connect time:
// the stream and the fresh grabs of the stale check must both follow the new size, or the viewer
// gets whole pictures of the two sizes in turn for as long as the screen stays still.
TEST(X11StreamServer, AScreenResizedMidCaptureIsSentWholeAtTheNewSizeAndStaysThere) {
  auto xvfb = start_or_fail({.width = 1920, .height = 1080});
  ASSERT_NE(xvfb, nullptr);
  auto client = testing::XClient::connect(xvfb->display());
  ASSERT_TRUE(client) << client.error().full();
  ASSERT_TRUE(client->resize_screen(1024, 768));
  ASSERT_TRUE(client->fill(0, 0, 1024, 768, 0x204060));
  ManualClock clock;
  // Nobody at the keyboard (the server's own idle time counts in real time, not on the clock).
  auto facts = std::make_shared<Facts>();
  auto desktop = std::make_unique<ScriptedFacts>(
      std::make_unique<XDesktop>(xvfb->display(), XDesktop::Options{.clock = &clock}), facts);
  auto list = desktop->displays();
  ASSERT_TRUE(list) << list.error().full();
  ASSERT_EQ(list->size(), 1u);
  auto stream = desktop->open_stream(std::stoul(list->front().display_id));
  ASSERT_TRUE(stream) << stream.error().full();
  StreamCapture source(std::move(desktop), std::move(*stream), clock);
  for (int i = 0; i < 2000 && source.stream()->slot().delivered() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto first = source.next_frame(false);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->width, 1024u);
  EXPECT_EQ((*first)->height, 768u);

  log::Capture cap;
  ASSERT_TRUE(client->resize_screen(1920, 1080));
  ASSERT_TRUE(client->fill(0, 0, 1920, 1080, 0x204060));
  ASSERT_TRUE(client->fill(1500, 900, 100, 100, 0xffffff));
  // The first picture after the resize is a whole one at the new size.
  std::optional<CapturedFrame> grown;
  for (int i = 0; i < 20 && !grown; ++i) {
    const uint64_t before = source.stream() ? source.stream()->slot().delivered() : 0;
    clock.advance(100ms);
    for (int j = 0; j < 400 && source.stream() && source.stream()->slot().delivered() == before; ++j) {
      std::this_thread::sleep_for(5ms);
    }
    auto polled = source.next_frame(false);
    ASSERT_TRUE(polled) << polled.error().full();
    if (*polled) grown = std::move(**polled);
  }
  ASSERT_TRUE(grown.has_value());
  EXPECT_TRUE(grown->keyframe);
  EXPECT_EQ(grown->width, 1920u);
  EXPECT_EQ(grown->height, 1080u);
  EXPECT_TRUE(near(decode(grown->payload).at(1550, 950), 0xffffff));

  // Twelve seconds of still screen: the rolling refresh and the stale checks, all at the new size.
  std::vector<std::string> sent;
  for (int i = 0; i < 12; ++i) {
    clock.advance(1s);
    auto polled = source.next_frame(false);
    ASSERT_TRUE(polled) << polled.error().full();
    if (!*polled) continue;
    sent.push_back(fmt::format("{}x{}{}", (*polled)->width, (*polled)->height, (*polled)->keyframe ? " whole" : ""));
  }
  EXPECT_FALSE(sent.empty());
  for (const std::string& frame : sent) EXPECT_TRUE(frame.starts_with("1920x1080")) << fmt::format("{}", sent);
  for (const auto& line : cap.lines()) {
    EXPECT_FALSE(line.message.starts_with("the viewer's picture is ")) << line.message;
    EXPECT_FALSE(line.message.starts_with("restarting the X11 capture stream")) << line.message;
  }
}

TEST(X11StreamServer, WithoutMitShmTheStreamReadsThroughGetImage) {
  auto xvfb = start_or_fail({.width = 320, .height = 200, .disabled_extensions = {"MIT-SHM"}});
  ASSERT_NE(xvfb, nullptr);
  auto client = testing::XClient::connect(xvfb->display());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->fill(0, 0, 320, 200, 0x336699));
  ManualClock clock;
  log::Capture cap;
  auto desktop = std::make_unique<XDesktop>(xvfb->display(), XDesktop::Options{.clock = &clock});
  auto list = desktop->displays();
  ASSERT_TRUE(list) << list.error().full();
  auto stream = desktop->open_stream(std::stoul(list->front().display_id));
  ASSERT_TRUE(stream) << stream.error().full();
  StreamCapture source(std::move(desktop), std::move(*stream), clock);
  for (int i = 0; i < 2000 && source.stream()->slot().delivered() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto f = source.next_frame(false);
  ASSERT_TRUE(f) << f.error().full();
  ASSERT_TRUE(f->has_value());
  EXPECT_TRUE(near(decode((*f)->payload).at(160, 100), 0x336699));
  EXPECT_TRUE(cap.contains("INFO", "x11 pixel buffer: 320x200, stride 1280 (256000 bytes, MIT-SHM: false)"))
      << fmt::format("{}", cap.messages());
}

}  // namespace
}  // namespace korvan::screen::x11
