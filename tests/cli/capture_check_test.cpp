#include "cli/capture_check.h"

#include <atomic>
#include <deque>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "async/semaphore.h"

#include "async/runtime.h"

#include "support/clock/manual_clock.h"

namespace korvan {
namespace {

using screen::capture::CapturedFrame;
using screen::capture::DisplayInfo;

// A source that answers next_frame from a script: a frame, none yet, or a failure. When the
// script runs out it has nothing yet, forever.
class ScriptedCapture final : public screen::capture::Capture {
 public:
  using Answer = Result<std::optional<CapturedFrame>>;
  ScriptedCapture(std::vector<DisplayInfo> displays, std::deque<Answer> script, bool secure = false)
      : displays_(std::move(displays)), script_(std::move(script)), secure_(secure) {}

  std::vector<DisplayInfo> displays() const override { return displays_; }
  bool set_display(std::string_view) override { return false; }
  Answer next_frame(bool keyframe) override {
    EXPECT_TRUE(keyframe);
    if (script_.empty()) return std::optional<CapturedFrame>();
    Answer a = std::move(script_.front());
    script_.pop_front();
    return a;
  }
  bool secure_desktop_active() const override { return secure_; }

 private:
  std::vector<DisplayInfo> displays_;
  std::deque<Answer> script_;
  bool secure_;
};

const std::vector<DisplayInfo> kTwoDisplays = {
    {"1", "Built-in Retina Display", 1512, 982, 0, 0, true, 2.0},
    {"2", "DELL U2720Q", 3840, 2160, -3840, -400, false, 1.0},
};
constexpr std::string_view kDisplayLines =
    "Capture source displays: 2\n"
    "  Built-in Retina Display - 1512x982 at (0,0) [primary]\n"
    "  DELL U2720Q - 3840x2160 at (-3840,-400)\n";

CapturedFrame frame(uint32_t w, uint32_t h, size_t encoded, size_t damage, bool keyframe) {
  CapturedFrame f;
  f.width = w;
  f.height = h;
  f.payload.assign(encoded, 'j');
  f.damage.resize(damage);
  f.keyframe = keyframe;
  return f;
}

class CheckCapture : public ::testing::Test {
 protected:
  // Runs the diagnostic on this thread while another advances the manual clock through every
  // 50 ms pause.
  Status run(std::unique_ptr<screen::capture::Capture> source) {
    std::atomic<bool> done{false};
    std::thread advancer([&] {
      while (!done) {
        if (clock.wait_for_deadlines(1, std::chrono::milliseconds(5))) clock.advance(std::chrono::milliseconds(50));
      }
    });
    auto holder = std::make_shared<std::unique_ptr<screen::capture::Capture>>(std::move(source));
    Status s = check_capture(rt, clock, out, [holder](std::optional<uint32_t> requested, const screen::opening::OpenCancel& cancel)
                                                 -> Result<std::unique_ptr<screen::capture::Capture>> {
      EXPECT_EQ(requested, std::nullopt);
      EXPECT_FALSE(cancel.is_cancelled());
      return std::move(*holder);
    });
    done = true;
    advancer.join();
    return s;
  }

  async::Runtime rt;
  ManualClock clock;
  std::ostringstream out;
};

TEST_F(CheckCapture, FrameAfterSomeAttempts) {
  std::deque<ScriptedCapture::Answer> script;
  script.emplace_back(std::optional<CapturedFrame>());
  script.emplace_back(std::optional<CapturedFrame>());
  script.emplace_back(std::optional<CapturedFrame>(frame(1512, 982, 123456, 3, true)));
  Status s = run(std::make_unique<ScriptedCapture>(kTwoDisplays, std::move(script)));
  ASSERT_TRUE(s.has_value()) << fmt::format("{:#}", s.error());
  // 1512 x 982 x 4 = 5939136 bytes raw; / 123456 = 48.1...
  EXPECT_EQ(out.str(), std::string(kDisplayLines) +
                           "\nRequesting a keyframe...\n"
                           "Attempts before the first frame: 3\n"
                           "Frame: 1512x982, 123456 bytes encoded (raw would be 5939136 bytes, 48x smaller)\n"
                           "Keyframe: true, damage rects: 3\n"
                           "Captured in 100ms\n");
}

TEST_F(CheckCapture, EmptyPayloadDividesByOne) {
  std::deque<ScriptedCapture::Answer> script;
  script.emplace_back(std::optional<CapturedFrame>(frame(2, 3, 0, 0, false)));
  Status s = run(std::make_unique<ScriptedCapture>(std::vector<DisplayInfo>{}, std::move(script)));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(out.str(),
            "Capture source displays: 0\n"
            "\nRequesting a keyframe...\n"
            "Attempts before the first frame: 1\n"
            "Frame: 2x3, 0 bytes encoded (raw would be 24 bytes, 24x smaller)\n"
            "Keyframe: false, damage rects: 0\n"
            "Captured in 0ns\n");
}

TEST_F(CheckCapture, NoFrameWithinFortyFiveSeconds) {
  Status s = run(std::make_unique<ScriptedCapture>(kTwoDisplays, std::deque<ScriptedCapture::Answer>{}));
  ASSERT_TRUE(s.has_value());
  // One attempt every 50 ms from 0 to 44.95 s.
  EXPECT_EQ(out.str(), std::string(kDisplayLines) +
                           "\nRequesting a keyframe...\n"
                           "Attempts before the first frame: 900\n"
                           "No frame arrived within 45s, even with a keyframe forced.\n");
}

TEST_F(CheckCapture, UnreadableScreenIsExplained) {
  Status s = run(std::make_unique<ScriptedCapture>(kTwoDisplays, std::deque<ScriptedCapture::Answer>{}, true));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(out.str(), std::string(kDisplayLines) +
                           "\n"
                           "This desktop cannot be duplicated right now (access denied).\n"
                           "Either a lock screen or UAC prompt is up, or no display is awake -\n"
                           "a laptop with the lid shut and no external monitor lands here too.\n"
                           "Open the lid or wake a display, sign in at the console, and run\n"
                           "this again.\n");
}

TEST_F(CheckCapture, FailuresAreReturned) {
  std::deque<ScriptedCapture::Answer> script;
  script.emplace_back(std::optional<CapturedFrame>());
  script.emplace_back(std::unexpected(Error("the stream stopped")));
  Status s = run(std::make_unique<ScriptedCapture>(kTwoDisplays, std::move(script)));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(fmt::format("{:#}", s.error()), "the stream stopped");
  EXPECT_EQ(out.str(), std::string(kDisplayLines) + "\nRequesting a keyframe...\n");

  std::ostringstream nothing;
  Status no_source = check_capture(rt, clock, nothing, [](std::optional<uint32_t>, const screen::opening::OpenCancel&)
                                                           -> Result<std::unique_ptr<screen::capture::Capture>> {
    return std::unexpected(Error("no capture here"));
  });
  ASSERT_FALSE(no_source.has_value());
  EXPECT_EQ(fmt::format("{:#}", no_source.error()), "no capture here");
  EXPECT_EQ(nothing.str(), "");
}

// The session helper's source needs the async runtime to talk to the helper: the check builds
// its source where a screen session would, on the runtime's blocking pool.
TEST_F(CheckCapture, TheSourceIsBuiltWhereItCanReachTheRuntime) {
  std::ostringstream seen;
  Status s = check_capture(rt, clock, seen, [](std::optional<uint32_t>, const screen::opening::OpenCancel&)
                                               -> Result<std::unique_ptr<screen::capture::Capture>> {
    if (!async::runtime_executor()) return std::unexpected(Error("this thread cannot reach the runtime"));
    return std::unexpected(Error("built where the runtime is"));
  });
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(fmt::format("{:#}", s.error()), "built where the runtime is");
}

}  // namespace
}  // namespace korvan
