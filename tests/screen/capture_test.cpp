#include "screen/capture.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "async/task.h"
#include "base/log.h"
#include "layout/system.h"
#include "screen/capture_factory.h"
#include "support/async/run.h"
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

TEST(CaptureFactory, WithoutTheSyntheticSourceThisBuildHasNone) {
  ScopedEnv synthetic("QUILLMAR_SYNTHETIC_CAPTURE", "yes");
  const std::string forced_line =
      "QUILLMAR_FORCE_SESSION_HELPER is set; capturing through the session helper even though this process "
      "could capture directly";
  {
    ScopedEnv forced("QUILLMAR_FORCE_SESSION_HELPER", nullptr);
    auto local = create_capture(std::nullopt, opening::OpenCancel());
    ASSERT_FALSE(local.has_value());
    EXPECT_EQ(fmt::format("{:#}", local.error()),
              "capturing this computer's own screen is not part of this build of korvan-agent");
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
