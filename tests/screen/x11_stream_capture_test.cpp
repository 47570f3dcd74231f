// The time rules of the damage-driven X11 source on a manual clock, with scripted facts: a
// desktop whose streams the test feeds by hand, whose idle time and lock state it sets, and
// whose fresh grab it decides.
#include "screen/x11_stream_capture.h"

#include <turbojpeg.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "screen/picture.h"
#include "support/screen/jpeg.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::screen::x11 {
namespace {

using capture::CapturedFrame;
using capture::FramePlan;
using capture::Rect;
using namespace std::chrono_literals;

constexpr uint32_t kW = 320, kH = 200;


// A picture of noise: every pixel differs from the same pixel of another seed.
std::string noise(uint32_t seed, uint32_t w = kW, uint32_t h = kH) {
  std::string p(size_t{w} * h * 4, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < p.size(); i += 4) {
    x = x * 1664525u + 1013904223u;
    p[i] = static_cast<char>(x >> 24);
    p[i + 1] = static_cast<char>(x >> 16);
    p[i + 2] = static_cast<char>(x >> 8);
    p[i + 3] = static_cast<char>(255);
  }
  return p;
}

std::string flat(uint8_t r, uint8_t g, uint8_t b, uint32_t w = kW, uint32_t h = kH) {
  std::string p(size_t{w} * h * 4, '\0');
  for (size_t i = 0; i < p.size(); i += 4) {
    p[i] = static_cast<char>(r);
    p[i + 1] = static_cast<char>(g);
    p[i + 2] = static_cast<char>(b);
    p[i + 3] = static_cast<char>(255);
  }
  return p;
}

struct FakeState {
  std::vector<std::shared_ptr<Slot>> slots;
  int opens = 0;
  bool open_fails = false;
  std::optional<double> idle = 1000.0;
  bool locked = false;
  std::optional<capture::Picture> screen;  // what a fresh grab sees
  int window_lists = 0;
};

class FakeDesktop final : public Desktop {
 public:
  FakeDesktop(std::shared_ptr<FakeState> state, const Clock& clock) : state_(std::move(state)), clock_(clock) {}
  Result<std::unique_ptr<Stream>> open_stream(uint32_t display) override {
    ++state_->opens;
    if (state_->open_fails) return fail("the display is not there");
    auto slot = std::make_shared<Slot>();
    state_->slots.push_back(slot);
    return std::make_unique<Stream>(slot, display, kW, kH, clock_.steady_now());
  }
  Result<std::vector<capture::DisplayInfo>> displays() override {
    return std::vector<capture::DisplayInfo>{{"1", "Display one", int32_t{kW}, int32_t{kH}, 0, 0, true, 1.0}};
  }
  Result<capture::Picture> grab_rgba(uint32_t) override {
    if (!state_->screen) return fail("no picture");
    return *state_->screen;
  }
  std::optional<double> idle_seconds() override { return state_->idle; }
  bool screen_locked() override { return state_->locked; }
  Result<std::vector<WindowFacts>> windows() override {
    ++state_->window_lists;
    return std::vector<WindowFacts>{{"Xscreensaver", 7, 0, 0, 0, 320, 200, true},
                                    {"XTerm", 5, 1, 10, 20, 100, 50, false}};
  }

 private:
  std::shared_ptr<FakeState> state_;
  const Clock& clock_;
};

class StreamCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = std::make_unique<FakeDesktop>(state_, clock_);
    auto stream = desktop->open_stream(1);
    ASSERT_TRUE(stream);
    source_ = std::make_unique<StreamCapture>(std::move(desktop), std::move(*stream), clock_);
  }

  Slot& slot() { return *state_->slots.back(); }
  void feed(std::string rgba, FrameStatus status = FrameStatus::kComplete) {
    slot().deliver(Sample{.rgba = std::move(rgba), .width = kW, .height = kH, .cursor = std::pair(3, 4),
                          .status = status});
  }
  std::optional<CapturedFrame> poll(bool keyframe = false) {
    auto f = source_->next_frame(keyframe);
    EXPECT_TRUE(f) << f.error().full();
    return f ? std::move(*f) : std::nullopt;
  }
  static bool said(const log::Capture& cap, std::string_view level, std::string_view prefix) {
    for (const auto& line : cap.lines()) {
      if (line.level == level && line.message.starts_with(prefix)) return true;
    }
    return false;
  }

  ManualClock clock_;
  std::shared_ptr<FakeState> state_ = std::make_shared<FakeState>();
  std::unique_ptr<StreamCapture> source_;
};

TEST_F(StreamCaptureTest, TheLockedMovingScreenGoesOutCappedThenHeldForTenSeconds) {
  state_->locked = true;
  log::Capture cap;
  // Wholesale motion: a run of four tile measurements with too much changed.
  for (uint32_t i = 0; i < 5; ++i) {
    feed(noise(i));
    clock_.advance(100ms);
    auto f = poll();
    ASSERT_TRUE(f) << i;
    EXPECT_TRUE(f->keyframe);
  }
  EXPECT_EQ(source_->tally().spells, 0u);

  // Nobody at the locked screen: one whole picture at quality 50 or less.
  std::string picture = noise(100);
  feed(picture);
  clock_.advance(100ms);
  uint8_t q = std::min<uint8_t>(50, source_->adaptive().quality);
  auto capped = poll();
  ASSERT_TRUE(capped);
  EXPECT_TRUE(capped->keyframe);
  EXPECT_EQ(capped->payload, *capture::encode_jpeg_at(picture, kW, kH, q));
  EXPECT_EQ(source_->tally().spells, 1u);

  // Then the moving screen is held back for 10 s, the newest sample waiting.
  for (int s = 1; s <= 9; ++s) {
    feed(noise(100 + s));
    clock_.advance(1s);
    EXPECT_FALSE(poll().has_value()) << s;
  }
  EXPECT_EQ(source_->tally().held_polls, 9u);
  feed(picture = noise(200));
  clock_.advance(1s);
  q = std::min<uint8_t>(50, source_->adaptive().quality);
  auto next = poll();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->payload, *capture::encode_jpeg_at(picture, kW, kH, q));
  EXPECT_EQ(source_->tally().spells, 1u);

  // The window list of the lock screen is written once in the process.
  EXPECT_EQ(state_->window_lists, 1);
  EXPECT_TRUE(cap.contains("INFO",
                           "x11 windows at the lock screen: 2 listed, 1 on screen, 2 shown, on screen first: "
                           "Xscreensaver window 7 layer 0 320x200@0,0 on screen; XTerm window 5 layer 1 100x50@10,20 "
                           "off screen"))
      << fmt::format("{}", cap.messages());

  // Input ends the spell: pictures are paced by the budget again.
  state_->idle = 0.5;
  feed(noise(300));
  clock_.advance(100ms);
  auto after = poll();
  ASSERT_TRUE(after);
  EXPECT_EQ(source_->tally().held_polls, 9u);
}

TEST_F(StreamCaptureTest, NoDeliveryFor2sWithInputAfterItRestartsTheStream) {
  state_->screen = capture::Picture{flat(10, 20, 30), kW, kH};
  feed(flat(10, 20, 30));
  ASSERT_TRUE(poll());
  state_->idle = 0.5;  // the person is at it
  log::Capture cap;
  clock_.advance(1s);
  (void)poll();
  EXPECT_EQ(state_->opens, 1);
  clock_.advance(1s);
  auto restarted = source_->next_frame(false);
  ASSERT_TRUE(restarted) << restarted.error().full();
  EXPECT_FALSE(restarted->has_value());
  EXPECT_EQ(state_->opens, 2);
  EXPECT_TRUE(cap.contains("WARN",
                           "restarting the X11 capture stream: no frame for 2.0s although input arrived in that time"))
      << fmt::format("{}", cap.messages());
}

TEST_F(StreamCaptureTest, WithoutInputAStreamIsRestartedAfter30sWithoutDelivery) {
  state_->screen = capture::Picture{flat(10, 20, 30), kW, kH};
  feed(flat(10, 20, 30));
  ASSERT_TRUE(poll());
  log::Capture cap;
  for (int s = 1; s < 30; ++s) {
    clock_.advance(1s);
    (void)poll();
  }
  EXPECT_EQ(state_->opens, 1);
  clock_.advance(1s);
  (void)poll();
  EXPECT_EQ(state_->opens, 2);
  EXPECT_TRUE(cap.contains("WARN", "restarting the X11 capture stream: no frame for 30.0s"))
      << fmt::format("{}", cap.messages());

  // A restart that fails is the poll's error. (The first poll on a new stream counts as a
  // delivery seen.)
  clock_.advance(1s);
  (void)poll();
  state_->open_fails = true;
  clock_.advance(30s);
  auto failed = source_->next_frame(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "restarting a stalled X11 capture stream: the display is not there");
}

TEST_F(StreamCaptureTest, WhileTheMonitorIsBlankAKeyframeComesFromTheRetainedPicture) {
  const std::string picture = flat(200, 100, 50);
  feed(picture);
  ASSERT_TRUE(poll());
  feed({}, FrameStatus::kBlank);
  clock_.advance(100ms);
  EXPECT_FALSE(poll().has_value());  // nothing asked for, nothing sent

  feed({}, FrameStatus::kBlank);
  clock_.advance(100ms);
  log::Capture cap;
  auto key = poll(true);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->keyframe);
  EXPECT_EQ(key->payload, *capture::encode_jpeg_at(picture, kW, kH, 80));
  EXPECT_EQ(key->cursor, std::pair(3, 4));
  EXPECT_TRUE(said(cap, "INFO", "x11 keyframe served from the retained frame: "));
}

TEST_F(StreamCaptureTest, AStreamErrorFailsOnePollAndTheNextOpensAStream) {
  feed(flat(1, 2, 3));
  ASSERT_TRUE(poll());
  slot().stop("the monitor went away");
  slot().fail("the X server closed the connection");  // an error replaces a stop
  auto failed = source_->next_frame(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().full(), "the X11 capture stream stopped: the X server closed the connection");
  EXPECT_EQ(source_->stream(), nullptr);
  clock_.advance(100ms);
  (void)poll();
  EXPECT_EQ(state_->opens, 2);

  feed({}, FrameStatus::kStopped);
  auto stopped = source_->next_frame(false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().full(), "the X11 capture stream reports the stream has stopped");

  // A sample that does not hold its picture fails the poll and leaves the source usable.
  clock_.advance(100ms);
  (void)poll();
  slot().deliver(Sample{.rgba = std::string(10, 'x'), .width = kW, .height = kH, .status = FrameStatus::kComplete});
  auto short_picture = source_->next_frame(false);
  ASSERT_FALSE(short_picture);
  EXPECT_EQ(short_picture.error().full(), "picture 320x200 with stride 1280 and 10 bytes is not a usable RGBA image");
  feed(flat(250, 9, 9));
  EXPECT_TRUE(poll().has_value());
}

TEST_F(StreamCaptureTest, WhatTheMotionToleranceLetStandIsSentOnceTheScreenIsStill) {
  feed(flat(100, 100, 100));
  ASSERT_TRUE(poll());
  // A small change over the whole picture: below the tile thresholds, so nothing goes now.
  feed(flat(108, 108, 108));
  clock_.advance(100ms);
  EXPECT_FALSE(poll().has_value());
  // The first still poll sends the exact differences: every row, so the whole picture.
  clock_.advance(100ms);
  auto settled = poll();
  ASSERT_TRUE(settled);
  EXPECT_TRUE(settled->keyframe);
  EXPECT_EQ(settled->payload, *capture::encode_jpeg_at(flat(108, 108, 108), kW, kH, 80));
  clock_.advance(100ms);
  EXPECT_FALSE(poll().has_value());  // settled once
}

TEST(Slot, KeepsTheNewestSampleAndTheFirstStopReason) {
  Slot slot;
  slot.deliver(Sample{.rgba = std::string(64, 'a'), .status = FrameStatus::kComplete});
  slot.deliver(Sample{.rgba = std::string(64, 'b'), .status = FrameStatus::kComplete});
  EXPECT_EQ(slot.delivered(), 2u);
  EXPECT_EQ(slot.spare_buffers(), 1u);  // the replaced one's buffer is kept for the next grab
  slot.deliver(Sample{.status = FrameStatus::kIdle});
  std::optional<Sample> taken =
      slot.with_latest([](std::optional<Sample>& s) { return std::exchange(s, std::nullopt); });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->rgba, std::string(64, 'b'));
  EXPECT_TRUE(taken->idle_seen);
  slot.deliver(Sample{.status = FrameStatus::kIdle});  // nothing pending: nothing changes
  EXPECT_FALSE(slot.with_latest([](std::optional<Sample>& s) { return s.has_value(); }));
  EXPECT_EQ(slot.delivered(), 4u);

  slot.fail("first error");
  slot.stop("a stop after it");
  EXPECT_EQ(slot.take_error(), "first error");
  EXPECT_EQ(slot.take_error(), std::nullopt);
  for (int i = 0; i < 5; ++i) slot.recycle(std::string(16, 'z'));
  EXPECT_EQ(slot.spare_buffers(), 2u);
}

using korvan::testing::Decoded;
using korvan::testing::decode;

TEST_F(StreamCaptureTest, AWholePictureAtScaleTwoIsHalfSizeAndReportedFullSize) {
  feed(noise(1));
  source_->adaptive().scale = 2;
  auto f = poll(true);
  ASSERT_TRUE(f);
  const Decoded d = decode(f->payload);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 100);
  EXPECT_EQ(f->width, kW);
  EXPECT_EQ(f->height, kH);
}

TEST_F(StreamCaptureTest, RegionsAreStackedTopToBottomFromTheLeftEdge) {
  // Red in the first region's place, green in the second's.
  std::string picture = flat(0, 0, 0);
  auto paint = [&](const Rect& r, uint8_t red, uint8_t green) {
    for (uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (uint32_t x = r.x; x < r.x + r.width; ++x) {
        picture[(size_t{y} * kW + x) * 4] = static_cast<char>(red);
        picture[(size_t{y} * kW + x) * 4 + 1] = static_cast<char>(green);
      }
    }
  };
  const Rect first{50, 20, 100, 10}, second{200, 150, 40, 20};
  paint(first, 255, 0);
  paint(second, 0, 255);
  feed(picture);
  ASSERT_TRUE(poll());
  auto f = source_->send(FramePlan{FramePlan::Kind::Regions, {first, second}}, std::nullopt, Pace{});
  ASSERT_TRUE(f) << f.error().full();
  EXPECT_EQ(f->damage, (std::vector<Rect>{first, second}));
  EXPECT_FALSE(f->keyframe);
  const Decoded d = decode(f->payload);
  ASSERT_EQ(d.width, 100);
  ASSERT_EQ(d.height, 30);
  auto at = [&](int x, int y) { return &d.rgb[(size_t(y) * 100 + x) * 3]; };
  EXPECT_GT(at(50, 5)[0], 200);   // the first region
  EXPECT_GT(at(20, 20)[1], 200);  // the second, rows 10 to 29, columns 0 to 39
  EXPECT_LT(at(20, 20)[0], 60);
  EXPECT_LT(at(80, 25)[1], 60);  // beside it: nothing
}

// The stack of each delta is built in a buffer kept from the one before, and a band as wide as
// the picture is encoded from the held rows: each payload is still the JPEG of the regions
// stacked afresh, after larger and smaller stacks alike.
TEST_F(StreamCaptureTest, EachDeltaIsTheJpegOfItsRegionsStackedAfresh) {
  const std::string picture = noise(7);
  feed(picture);
  ASSERT_TRUE(poll(true));
  const std::vector<std::vector<Rect>> plans = {
      {{0, 0, kW, 120}, {10, 130, 200, 50}},  // a tall, wide stack first
      {{5, 5, 30, 8}},                        // a small one in the same buffer
      {{0, 20, kW, 20}},                      // a refresh band alone
      {{0, 180, kW, 20}},                     // the last band
      {{40, 60, 100, 10}, {0, 100, 20, 30}},  // narrower below wider: zero beside it
      {{0, 20, kW, 20}, {3, 3, 3, 3}},        // a band with a change
  };
  for (const auto& regions : plans) {
    SCOPED_TRACE(fmt::format("{} regions, the first {}x{}@{},{}", regions.size(), regions[0].width, regions[0].height,
                             regions[0].x, regions[0].y));
    auto f = source_->send(FramePlan{FramePlan::Kind::Regions, regions}, std::nullopt, Pace{});
    ASSERT_TRUE(f) << f.error().full();
    auto stacked = capture::stack_regions(picture, kW, kH, regions);
    ASSERT_TRUE(stacked);
    auto want = capture::encode_jpeg_at(stacked->rgba, static_cast<int32_t>(stacked->width),
                                        static_cast<int32_t>(stacked->height), source_->adaptive().quality);
    ASSERT_TRUE(want);
    EXPECT_EQ(f->payload, *want);
    EXPECT_EQ(f->damage, regions);
  }
}

TEST_F(StreamCaptureTest, SetDisplayParsesTheIdAndKeepsTheOldStreamOnFailure) {
  feed(flat(5, 5, 5));
  ASSERT_TRUE(poll());
  const Stream* stream = source_->stream();
  for (std::string_view bad : {"2 ", "-2", "", "4294967296", "two"}) EXPECT_FALSE(source_->set_display(bad)) << bad;
  EXPECT_EQ(state_->opens, 1);
  EXPECT_TRUE(source_->set_display("1"));
  EXPECT_EQ(state_->opens, 1);

  state_->open_fails = true;
  log::Capture cap;
  EXPECT_FALSE(source_->set_display("+2"));
  EXPECT_TRUE(cap.contains("WARN", "could not switch X11 capture to display 2: the display is not there"));
  EXPECT_EQ(source_->stream(), stream);
  EXPECT_EQ(source_->display(), 1u);
  auto retained = poll(true);
  ASSERT_TRUE(retained);
  EXPECT_EQ(retained->width, kW);

  state_->open_fails = false;
  EXPECT_TRUE(source_->set_display("+2"));
  EXPECT_EQ(source_->display(), 2u);
  EXPECT_FALSE(poll(true).has_value());  // no picture of the new display yet, and no old one kept
}

// Two sources fed the same screen, one as whole pictures and one as the patches the delivery
// thread makes of what DAMAGE reports: every poll gives the same frame, on changes, on motion
// the tolerance holds back, on still polls with their bands and stale checks, and on keyframes.
TEST_F(StreamCaptureTest, PatchesOnTheHeldPictureGiveTheFramesWholePicturesGive) {
  auto patched_state = std::make_shared<FakeState>();
  auto desktop = std::make_unique<FakeDesktop>(patched_state, clock_);
  auto stream = desktop->open_stream(1);
  ASSERT_TRUE(stream);
  StreamCapture patched(std::move(desktop), std::move(*stream), clock_);

  std::string screen = noise(1);
  auto feed_both = [&](const std::vector<Rect>& rects) {
    feed(screen);
    if (rects.empty()) {  // the first picture of a stream is whole
      patched_state->slots.back()->deliver(Sample{.rgba = screen, .width = kW, .height = kH,
                                                  .cursor = std::pair(3, 4), .status = FrameStatus::kComplete});
      return;
    }
    Patches patches{rects, {}};
    for (const Rect& r : rects) {
      for (uint32_t y = r.y; y < r.y + r.height; ++y) patches.rgba.append(screen, (size_t{y} * kW + r.x) * 4, size_t{r.width} * 4);
    }
    patched_state->slots.back()->deliver(Sample{.width = kW, .height = kH, .cursor = std::pair(3, 4),
                                                .status = FrameStatus::kComplete, .patches = std::move(patches)});
  };
  auto paint = [&](const Rect& r, int delta) {
    for (uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (uint32_t x = r.x; x < r.x + r.width; ++x) {
        for (size_t c = 0; c < 3; ++c) {
          char& byte = screen[(size_t{y} * kW + x) * 4 + c];
          byte = static_cast<char>(static_cast<uint8_t>(byte) + delta);
        }
      }
    }
  };
  struct Step {
    const char* name;
    std::vector<std::pair<Rect, int>> changes;  // none: a still poll
    std::chrono::milliseconds after;
    bool keyframe = false;
  };
  const Step steps[] = {
      {"a small change", {{{10, 10, 40, 20}, 90}}, 100ms},
      {"two changes", {{{0, 0, 5, 5}, 50}, {{300, 180, 20, 20}, -60}}, 100ms},
      {"motion the tolerance holds back", {{{0, 0, kW, kH}, 4}}, 100ms},
      {"the still poll that settles it", {}, 100ms},
      {"a band", {}, 1s},
      {"a band and a stale check", {}, 1100ms},
      {"another band", {}, 1s},
      {"a change with a band due", {{{100, 100, 30, 30}, 70}}, 1s},
      {"most rows", {{{0, 0, 60, 150}, 100}}, 100ms},
      {"a keyframe of the same screen", {}, 100ms, true},
      {"a change asked as a keyframe", {{{310, 190, 10, 10}, 33}}, 100ms, true},
      {"an edge pixel", {{{319, 199, 1, 1}, 120}}, 100ms},
      {"still again", {}, 2s},
      {"still again", {}, 2s},
  };
  feed_both({});
  {
    auto a = poll(true);
    auto b = patched.next_frame(true);
    ASSERT_TRUE(a && b && *b);
  }
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::vector<Rect> rects;
    for (const auto& [r, delta] : step.changes) {
      paint(r, delta);
      rects.push_back(r);
    }
    if (!rects.empty()) feed_both(rects);
    state_->screen = patched_state->screen = capture::Picture{screen, kW, kH};
    clock_.advance(step.after);
    auto a = source_->next_frame(step.keyframe);
    auto b = patched.next_frame(step.keyframe);
    ASSERT_TRUE(a) << a.error().full();
    ASSERT_TRUE(b) << b.error().full();
    ASSERT_EQ(a->has_value(), b->has_value());
    if (*a) {
      EXPECT_EQ((*a)->damage, (*b)->damage);
      EXPECT_EQ((*a)->keyframe, (*b)->keyframe);
      EXPECT_EQ((*a)->payload, (*b)->payload);
    }
  }
  EXPECT_EQ(source_->stale_checks(), patched.stale_checks());
  EXPECT_GT(patched.stale_checks(), 0u);
  EXPECT_EQ(patched.tally().deltas, source_->tally().deltas);
}

TEST_F(StreamCaptureTest, PatchesWithoutThePictureTheyChangeAreDroppedAndAWholeOneAskedFor) {
  slot().deliver(Sample{.width = kW, .height = kH, .status = FrameStatus::kComplete,
                        .patches = Patches{{Rect{0, 0, 2, 1}}, std::string(8, 'x')}});
  EXPECT_FALSE(poll().has_value());
  EXPECT_TRUE(slot().take_whole_wanted());
  feed(flat(1, 2, 3));
  clock_.advance(100ms);
  auto whole = poll();
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->keyframe);
}

TEST(Slot, PatchesAreLaidOnAWaitingPictureOrJoinedToWaitingPatches) {
  auto patch = [](uint32_t x, uint32_t y, uint32_t w, uint32_t h, char c) {
    return Patches{{Rect{x, y, w, h}}, std::string(size_t{w} * h * 4, c)};
  };
  auto partial = [](Patches p) {
    return Sample{.width = 4, .height = 2, .status = FrameStatus::kComplete, .patches = std::move(p)};
  };
  auto take = [](Slot& slot) {
    return slot.with_latest([](std::optional<Sample>& s) { return std::exchange(s, std::nullopt); });
  };

  // On a waiting whole picture: a whole picture again, with the patch in it.
  Slot slot;
  slot.deliver(Sample{.rgba = std::string(32, 'a'), .width = 4, .height = 2, .status = FrameStatus::kComplete});
  slot.deliver(partial(patch(1, 1, 2, 1, 'b')));
  std::optional<Sample> taken = take(slot);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->patches);
  EXPECT_EQ(taken->rgba, std::string(20, 'a') + std::string(8, 'b') + std::string(4, 'a'));

  // After waiting patches: joined, in order.
  slot.deliver(partial(patch(0, 0, 1, 1, 'c')));
  slot.deliver(partial(patch(0, 0, 2, 1, 'd')));
  taken = take(slot);
  ASSERT_TRUE(taken && taken->patches);
  EXPECT_EQ(taken->patches->rects, (std::vector<Rect>{{0, 0, 1, 1}, {0, 0, 2, 1}}));
  EXPECT_EQ(taken->patches->rgba, std::string(4, 'c') + std::string(8, 'd'));
  EXPECT_FALSE(slot.take_whole_wanted());

  // Joined patches past the picture's area: the next grab is whole.
  slot.deliver(partial(patch(0, 0, 4, 2, 'e')));
  slot.deliver(partial(patch(0, 0, 1, 1, 'f')));
  EXPECT_TRUE(slot.take_whole_wanted());
  take(slot);

  // A sample without pixels after waiting ones: they are lost, and so is the chain.
  slot.deliver(partial(patch(0, 0, 1, 1, 'g')));
  slot.deliver(Sample{.status = FrameStatus::kBlank});
  taken = take(slot);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->has_pixels());
  EXPECT_TRUE(slot.take_whole_wanted());
  EXPECT_FALSE(slot.take_whole_wanted());
}

}  // namespace
}  // namespace korvan::screen::x11
