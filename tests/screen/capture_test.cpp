#include "screen/capture.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <limits>
#include <thread>

#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "support/screen/jpeg.h"
#include "async/task.h"
#include "base/log.h"
#include "layout/system.h"
#include "screen/capture_factory.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/privilege/as_user.h"

namespace korvan::screen::capture {
namespace {

// Sets (or removes, with nullptr) an environment variable while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

bool is_jpeg(const std::string& bytes) {
  return bytes.size() > 4 && bytes.substr(0, 2) == "\xFF\xD8" && bytes.substr(bytes.size() - 2) == "\xFF\xD9";
}

TEST(StubCapture, MovingBarOnAWholePicture) {
  StubCapture stub;
  EXPECT_EQ(stub.displays(), (std::vector<DisplayInfo>{{"stub-0", "Synthetic display (capture not yet implemented)",
                                                        640, 360, 0, 0, true, 1.0}}));
  EXPECT_FALSE(stub.set_display("stub-0"));
  EXPECT_EQ(stub.codec(), kCodecJpeg);
  EXPECT_EQ(stub.frame_interval(), std::chrono::milliseconds(100));
  EXPECT_FALSE(stub.secure_desktop_active());
  EXPECT_FALSE(stub.picture_not_live());

  for (int n = 1; n <= 2; ++n) {
    auto frame = stub.next_frame(false);
    ASSERT_TRUE(frame.has_value()) << fmt::format("{:#}", frame.error());
    ASSERT_TRUE(frame->has_value());
    const CapturedFrame& f = **frame;
    EXPECT_EQ(f.width, 640u);
    EXPECT_EQ(f.height, 360u);
    EXPECT_TRUE(f.keyframe);
    EXPECT_TRUE(f.damage.empty());
    EXPECT_EQ(f.cursor, (std::pair<int32_t, int32_t>(7 * n, 180)));
    EXPECT_TRUE(is_jpeg(f.payload));
  }
  EXPECT_EQ(StubCapture::bar_column(1), 7u);
  EXPECT_EQ(StubCapture::bar_column(92), 4u);  // 644 mod 640
}

TEST(EncodeJpeg, NeedsTheWholePicture) {
  auto short_buffer = encode_jpeg_at(std::string(15, '\0'), 2, 2, 80);
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_EQ(fmt::format("{:#}", short_buffer.error()), "frame buffer too small: 15 bytes for 2x2 RGBA (need 16)");

  auto ok = encode_jpeg_at(std::string(16, '\x7f'), 2, 2, 80);
  ASSERT_TRUE(ok.has_value()) << fmt::format("{:#}", ok.error());
  EXPECT_TRUE(is_jpeg(*ok));
}

TEST(EncodeJpeg, RefusesSizesTheEncoderCannotTake) {
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const std::string some(64, '\0');
  struct Case {
    int32_t width, height;
    std::string want;
  };
  const Case cases[] = {
      {0, 2, "cannot encode a 0x2 picture"},
      {2, 0, "cannot encode a 2x0 picture"},
      {-1, 4, "cannot encode a -1x4 picture"},
      {4, -1, "cannot encode a 4x-1 picture"},
      {65501, 1, "cannot encode a 65501x1 picture"},
      {1, 65501, "cannot encode a 1x65501 picture"},
      // width x height x 4 would overflow 64 bits for some of these: refused before that.
      {kMax, kMax, "cannot encode a 2147483647x2147483647 picture"},
      {std::numeric_limits<int32_t>::min(), -1, "cannot encode a -2147483648x-1 picture"},
  };
  for (const Case& c : cases) {
    auto r = encode_jpeg_at(some, c.width, c.height, 80);
    ASSERT_FALSE(r.has_value()) << c.width << "x" << c.height;
    EXPECT_EQ(fmt::format("{:#}", r.error()), c.want);
  }
  // The largest side is fine.
  auto wide = encode_jpeg_at(std::string(65500u * 4, '\x40'), 65500, 1, 80);
  ASSERT_TRUE(wide.has_value()) << fmt::format("{:#}", wide.error());
  EXPECT_TRUE(is_jpeg(*wide));
}

using korvan::testing::Decoded;
using korvan::testing::decode;

TEST(EncodeJpeg, AFlatPictureDecodesToItsColour) {
  // Odd sizes: no side is a multiple of the 16-pixel blocks. Alpha is not part of the picture.
  const int32_t w = 37, h = 23;
  std::string rgba;
  for (int i = 0; i < w * h; ++i) rgba += std::string{'\xc8', '\x64', '\x32', static_cast<char>(i % 256)};
  rgba += "past the picture";
  auto jpeg = encode_jpeg_at(rgba, w, h, 90);
  ASSERT_TRUE(jpeg.has_value()) << fmt::format("{:#}", jpeg.error());
  const Decoded d = decode(*jpeg);
  ASSERT_EQ(d.width, w);
  ASSERT_EQ(d.height, h);
  const int want[3] = {200, 100, 50};
  for (size_t i = 0; i < d.rgb.size(); ++i) {
    ASSERT_LE(std::abs(int{d.rgb[i]} - want[i % 3]), 2) << "byte " << i;
  }

  std::string opaque = rgba;
  for (int i = 0; i < w * h; ++i) opaque[static_cast<size_t>(i) * 4 + 3] = '\xff';
  auto same = encode_jpeg_at(opaque, w, h, 90);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *jpeg);
}

TEST(EncodeJpeg, AnEncoderFailureIsReportedAndTheNextEncodeWorks) {
  const std::string rgba(8 * 8 * 4, '\x10');
  auto bad = encode_jpeg_at(rgba, 8, 8, 101);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(fmt::format("{:#}", bad.error()).starts_with("encoding the JPEG: ")) << fmt::format("{:#}", bad.error());
  auto good = encode_jpeg_at(rgba, 8, 8, 80);
  ASSERT_TRUE(good.has_value()) << fmt::format("{:#}", good.error());
  EXPECT_TRUE(is_jpeg(*good));
}

// The encoder's output buffer is kept for the next picture: after a larger picture, a small one
// encodes to the bytes a thread that never saw the larger one gives.
TEST(EncodeJpeg, AKeptOutputBufferChangesNoByte) {
  auto picture = [](uint32_t w, uint32_t h, uint32_t seed) {
    std::string rgba(size_t{w} * h * 4, '\0');
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<char>((i * seed) >> 3);
    return rgba;
  };
  const std::string small = picture(40, 30, 7), large = picture(700, 500, 13);
  std::string fresh;
  std::thread([&] {
    auto r = encode_jpeg_at(small, 40, 30, 80);
    fresh = r ? *r : "failed";
  }).join();
  ASSERT_NE(fresh, "failed");
  std::string large_jpeg, small_after;
  std::thread([&] {
    auto a = encode_jpeg_at(large, 700, 500, 80);
    auto b = encode_jpeg_at(small, 40, 30, 80);
    large_jpeg = a ? *a : "failed";
    small_after = b ? *b : "failed";
  }).join();
  EXPECT_TRUE(is_jpeg(large_jpeg));
  EXPECT_EQ(small_after, fresh);
}

TEST(EncodeJpeg, ThreadsEncodeAtOnce) {
  // Each thread has its own encoder: the same picture encodes to the same bytes on all of them.
  const std::string rgba = std::string(64 * 48 * 4, '\x55');
  auto want = encode_jpeg_at(rgba, 64, 48, 75);
  ASSERT_TRUE(want.has_value());
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = encode_jpeg_at(rgba, 64, 48, 75);
        got[t] = r ? *r : "failed";
        if (!r) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& g : got) EXPECT_EQ(g, *want);
}

TEST(CaptureFactory, SwitchVariablesAreOneOrTrueExactly) {
  for (const char* on : {"1", "true", "TRUE", "True", "tRuE"}) {
    ScopedEnv env("QUILLMAR_SYNTHETIC_CAPTURE", on);
    EXPECT_TRUE(synthetic_requested()) << on;
  }
  for (const char* off : {"", "0", "yes", " true", "true ", "1 ", "truee", "\xff"}) {
    ScopedEnv env("QUILLMAR_SYNTHETIC_CAPTURE", off);
    EXPECT_FALSE(synthetic_requested()) << off;
  }
  ScopedEnv unset("QUILLMAR_SYNTHETIC_CAPTURE", nullptr);
  EXPECT_FALSE(synthetic_requested());
}

TEST(CaptureFactory, SyntheticWinsEvenOverAForcedHelper) {
  ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", "TRUE");
  ScopedEnv forced("QUILLMAR_FORCE_SESSION_HELPER", "1");
  log::Capture cap;
  auto source = create_capture(std::nullopt, opening::OpenCancel());
  ASSERT_TRUE(source.has_value());
  EXPECT_EQ((*source)->displays().at(0).display_id, "stub-0");
  EXPECT_TRUE(cap.contains("INFO", "QUILLMAR_SYNTHETIC_CAPTURE is set; serving the synthetic test pattern"));
  EXPECT_EQ(cap.count("QUILLMAR_FORCE_SESSION_HELPER is set; capturing through the session helper even though "
                      "this process could capture directly"),
            0u);

  // The local factory serves it too, without a line of its own.
  cap.clear();
  auto local = create_local_capture();
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(cap.lines().empty());
}

TEST(CaptureFactory, WithoutTheSyntheticSourceLocalCaptureReadsX11) {
  ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", "yes");
  const std::string forced_line =
      "QUILLMAR_FORCE_SESSION_HELPER is set; capturing through the session helper even though this process "
      "could capture directly";
  {
    // Without an X display the local path still gives a source: the polling one, which says
    // why it cannot read the screen when asked for a picture.
    ScopedEnv forced("QUILLMAR_FORCE_SESSION_HELPER", nullptr);
    ScopedEnv display("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv session("XDG_SESSION_TYPE", nullptr);
    ManualClock clock;
    restart_local_capture_notice(clock);
    log::Capture cap;
    auto local = create_capture(std::nullopt, opening::OpenCancel());
    ASSERT_TRUE(local.has_value()) << fmt::format("{:#}", local.error());
    EXPECT_TRUE(cap.contains("WARN",
                             "X11 damage capture could not start; falling back to polling capture: could not connect "
                             "to X display (DISPLAY unset): DISPLAY is not set (said at most every 15s)"))
        << fmt::format("{}", cap.messages());
    EXPECT_TRUE((*local)->displays().empty());
    auto frame = (*local)->next_frame(true);
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(fmt::format("{:#}", frame.error()),
              "could not read the screen of X display (DISPLAY unset) - the process is not in a graphical X session "
              "(DISPLAY and XAUTHORITY), or the session is Wayland: DISPLAY is not set");
    restart_local_capture_notice(real_clock());
  }
  {
    // Outside the service a forced helper is said in the log and is the only path tried.
    ScopedEnv forced("QUILLMAR_FORCE_SESSION_HELPER", "1");
    log::Capture cap;
    auto helper = create_capture(7, opening::OpenCancel());
    ASSERT_FALSE(helper.has_value());
    EXPECT_TRUE(fmt::format("{:#}", helper.error()).starts_with("capture through the session helper failed: "));
    EXPECT_TRUE(cap.contains("INFO", forced_line));
  }
  {
    // The service always goes through the helper, and says nothing about the variable.
    ScopedEnv forced("QUILLMAR_FORCE_SESSION_HELPER", "1");
    korvan::testing::TempDir tmp;
    layout::testing::ScopedSystem system(tmp.path(), "nobody");
    std::string out = korvan::testing::run_as_user("nobody", [&] {
      log::Capture cap;
      auto r = create_capture(std::nullopt, opening::OpenCancel());
      return fmt::format("{} {}", r ? "ok" : fmt::format("{:#}", r.error()), cap.count(forced_line));
    });
    EXPECT_TRUE(out.starts_with("capture through the session helper failed: ")) << out;
    EXPECT_TRUE(out.ends_with(" 0")) << out;
  }
}

TEST(CaptureFactory, TheFallbackToPollingIsWarnedAtMostEvery15Seconds) {
  ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
  ManualClock clock;
  restart_local_capture_notice(clock);
  auto logger = spdlog::default_logger();
  const auto level = logger->level();
  logger->set_level(spdlog::level::debug);
  const std::string said =
      "X11 damage capture could not start; falling back to polling capture: this desktop session runs Wayland, "
      "which this build can neither capture nor control";
  log::Capture cap;
  auto level_of_last = [&] {
    auto lines = cap.lines();
    return lines.empty() ? std::string("none") : lines.back().level + " " + lines.back().message;
  };
  ASSERT_TRUE(create_local_capture().has_value());
  EXPECT_EQ(level_of_last(), "WARN " + said + " (said at most every 15s)");
  clock.advance(std::chrono::seconds(5));
  ASSERT_TRUE(create_local_capture().has_value());
  EXPECT_EQ(level_of_last(), "DEBUG " + said);
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(create_local_capture().has_value());
  EXPECT_EQ(level_of_last(), "WARN " + said + " (said at most every 15s)");
  restart_local_capture_notice(real_clock());
  logger->set_level(level);
}

TEST(OpenCancel, CopiesShareTheStateAndWaitersWake) {
  opening::OpenCancel token;
  opening::OpenCancel copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  async::Runtime rt;
  auto waiter = async::spawn(rt.executor(), copy.cancelled());
  token.cancel();
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  auto joined = [](async::JoinHandle<void> h) -> async::Task<bool> { co_return (co_await h.join()).has_value(); };
  EXPECT_TRUE(korvan::testing::run_task(rt, joined(std::move(waiter))));
  // A token already cancelled ends the wait at once.
  korvan::testing::run_task(rt, token.cancelled());
}

}  // namespace
}  // namespace korvan::screen::capture
