#include "host_window/share_view.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "host_window/app.h"
#include "support/async/eventually.h"
#include "support/clock/manual_clock.h"

namespace korvan::host_ui::app {
namespace {

using ::testing::StartsWith;

TEST(QrImage, SizeAndWhiteQuietZone) {
  std::optional<Picture> p = qr_image("https://korvan.example/r/ABCD1234");
  ASSERT_TRUE(p);
  // (modules + 8) x 4 pixels; a version-3 code has 29 modules.
  EXPECT_EQ(p->size % 4, 0u);
  const uint32_t modules = p->size / 4 - 8;
  EXPECT_EQ((modules - 17) % 4, 0u) << modules;
  EXPECT_EQ(p->rgba.size(), size_t{p->size} * p->size * 4);
  size_t dark = 0;
  for (uint32_t y = 0; y < p->size; ++y) {
    for (uint32_t x = 0; x < p->size; ++x) {
      const uint8_t* px = &p->rgba[(size_t{y} * p->size + x) * 4];
      ASSERT_EQ(px[3], 255);
      const bool in_quiet = x < 16 || y < 16 || x >= p->size - 16 || y >= p->size - 16;
      if (in_quiet) ASSERT_EQ(px[0], 255) << x << "," << y;
      if (px[0] == 0) ++dark;
    }
  }
  EXPECT_GT(dark, 0u);
  // The finder pattern's corner module is dark.
  EXPECT_EQ(p->rgba[(size_t{16} * p->size + 16) * 4], 0);
  // Smallest version: a short text fits version 1 (21 modules).
  EXPECT_EQ(qr_image("A")->size, (21u + 8) * 4);
  EXPECT_FALSE(qr_image(std::string(8000, 'x')));
}

TEST(ShareText, CodeAndSentence) {
  EXPECT_EQ(share_code_text("ABCD1234"), "ABCD 1234");
  EXPECT_EQ(share_code_text("ABC123"), "ABC123");
  struct Case {
    std::string role;
    int64_t expires_in;
    std::optional<int64_t> access;
    std::string sentence;
  };
  const Case cases[] = {
      {"support", 600, 7200,
       "Works once, for the next 10 minutes. Whoever uses it will be able to see and control this computer for 2 hours, "
       "or until you remove them."},
      {"viewer", 659, 5400,
       "Works once, for the next 10 minutes. Whoever uses it will be able to see this computer for 90 minutes, or until "
       "you remove them."},
      {"support", 600, 30,
       "Works once, for the next 10 minutes. Whoever uses it will be able to see and control this computer for 1 minutes, "
       "or until you remove them."},
      {"support", 600, std::nullopt,
       "Works once, for the next 10 minutes. Whoever uses it will be able to see and control this computer until you "
       "remove them."},
      {"support", -30, 0,
       "Works once, for the next 0 minutes. Whoever uses it will be able to see and control this computer until you "
       "remove them."},
  };
  for (const Case& c : cases) {
    protocol::ShareInfo info;
    info.code = "ABCD1234";
    info.role = c.role;
    info.expires_at = 1'000'000 + c.expires_in;
    info.access_seconds = c.access;
    EXPECT_EQ(share_sentence(info, 1'000'000), c.sentence);
  }
}

protocol::ShareInfo info_with(std::optional<std::string> url) {
  protocol::ShareInfo info;
  info.code = "ABCD1234";
  info.role = "support";
  info.redeem_url = std::move(url);
  return info;
}

void finish(ShareView& view) {
  ASSERT_TRUE(testing::eventually([&] {
    view.finish();
    return !view.busy();
  }));
}

TEST(ShareViewWorker, EachOutcome) {
  {
    ShareView view([] { return Result<protocol::ShareInfo>(info_with("https://korvan.example/r/ABCD1234")); });
    finish(view);
    ASSERT_TRUE(view.info);
    EXPECT_FALSE(view.error);
    ASSERT_TRUE(view.picture);
    EXPECT_EQ(view.picture->rgba, qr_image("https://korvan.example/r/ABCD1234")->rgba);
  }
  {
    ShareView view([] { return Result<protocol::ShareInfo>(info_with(std::nullopt)); });
    finish(view);
    EXPECT_EQ(view.picture->rgba, qr_image("ABCD1234")->rgba);
  }
  {
    ShareView view([]() -> Result<protocol::ShareInfo> {
      return fail(Error("Nothing was shared.").context("the share step"));
    });
    finish(view);
    EXPECT_EQ(view.error, "the share step: Nothing was shared.");
    EXPECT_FALSE(view.info);
    EXPECT_FALSE(view.picture);
  }
  {
    ShareView view([]() -> Result<protocol::ShareInfo> { throw std::runtime_error("boom"); });
    finish(view);
    EXPECT_EQ(view.error, "the share request crashed");
  }
}

TEST(ShareViewWorker, TheWindowOpensAndClosesThePanel) {
  ManualClock clock;
  Deps deps;
  deps.clock = &clock;
  std::atomic<int> asked{0};
  deps.share = [&] {
    ++asked;
    return Result<protocol::ShareInfo>(info_with(std::nullopt));
  };
  HostApp app(false, std::make_shared<PollHolder>(), std::make_shared<std::atomic<bool>>(false), deps);
  app.start_share();
  app.start_share();  // one request at a time
  ASSERT_TRUE(app.share_view());
  ASSERT_TRUE(testing::eventually([&] {
    app.share_view()->finish();
    return app.share_view()->info.has_value();
  }));
  EXPECT_EQ(asked.load(), 1);
  app.close_share();
  EXPECT_FALSE(app.share_view());
}

// The window makes a panel's texture again only when its picture version changes: the first
// picture of a new share view ("New code") must not carry the version of the picture it
// replaces, or the old code's picture would show beside the new code.
TEST(ShareViewWorker, EveryPictureHasAVersionOfItsOwn) {
  auto code = [](std::string c) {
    return [c] { return Result<protocol::ShareInfo>(protocol::ShareInfo{c, "support", 7, "desk", std::nullopt, std::nullopt}); };
  };
  std::vector<uint64_t> versions;
  for (const char* c : {"AAAA1111", "BBBB2222"}) {
    ShareView view(code(c));
    ASSERT_TRUE(testing::eventually([&] {
      view.finish();
      return view.info.has_value();
    }));
    ASSERT_TRUE(view.picture);
    versions.push_back(view.picture_version);
  }
  EXPECT_NE(versions[0], versions[1]);
}

}  // namespace
}  // namespace korvan::host_ui::app
