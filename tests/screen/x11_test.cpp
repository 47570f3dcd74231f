#include "screen/x11.h"

#include <turbojpeg.h>
#include <xcb/dpms.h>
#include <xcb/xtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "screen/x11_capture.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/env/scoped_env.h"
#include "support/x11/x_client.h"
#include "support/x11/xvfb.h"

namespace korvan::screen::x11 {
namespace {

using capture::DisplayInfo;

using korvan::testing::ScopedEnv;

// The environment of an X session on `display`, whatever the test's own session is.
struct XSession {
  explicit XSession(const std::string& display) : display_env("DISPLAY", display) {}
  ScopedEnv display_env;
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  ScopedEnv session{"XDG_SESSION_TYPE", std::nullopt};
};

std::unique_ptr<testing::Xvfb> start_or_fail(testing::XvfbOptions options) {
  auto xvfb = testing::Xvfb::start(std::move(options));
  if (!xvfb) {
    ADD_FAILURE() << fmt::format("{:#}", xvfb.error());
    return nullptr;
  }
  return std::move(*xvfb);
}


constexpr std::string_view kNoSession =
    "the process is not in a graphical X session (DISPLAY and XAUTHORITY), or the session is Wayland";

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgba& p) {
  return os << fmt::format("({}, {}, {}, {})", p.r, p.g, p.b, p.a);
}
Rgba at(const Picture& p, uint32_t x, uint32_t y) {
  const auto* px = reinterpret_cast<const uint8_t*>(p.rgba.data()) + (size_t{y} * p.width + x) * 4;
  return {px[0], px[1], px[2], px[3]};
}

// One Xvfb for the tests of this program that leave it as they found it: 1600 x 700, where
// the tests define DP-1 (0, 0, 800 x 600, primary) and HDMI-2 (800, 0, 800 x 700).
class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = start_or_fail({.width = 1600, .height = 700}).release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    session_.emplace(server_->display());
    auto client = testing::XClient::connect(server_->display());
    ASSERT_TRUE(client) << client.error().full();
    client_.emplace(std::move(*client));
    ASSERT_TRUE(client_->delete_defined_monitors());
    ASSERT_TRUE(client_->fill(0, 0, 1600, 700, 0x000000));
  }

  void define_two_monitors() {
    ASSERT_TRUE(client_->set_monitor("DP-1", 0, 0, 800, 600, true, /*claim_outputs=*/true));
    ASSERT_TRUE(client_->set_monitor("HDMI-2", 800, 0, 800, 700, false));
    dp1_ = *client_->atom("DP-1");
    hdmi2_ = *client_->atom("HDMI-2");
  }

  Connection connect() {
    auto conn = Connection::open();
    EXPECT_TRUE(conn) << conn.error().full();
    return std::move(*conn);
  }

  static testing::Xvfb* server_;
  std::optional<XSession> session_;
  std::optional<testing::XClient> client_;
  uint32_t dp1_ = 0, hdmi2_ = 0;
};
testing::Xvfb* X11Test::server_ = nullptr;

TEST_F(X11Test, DisplaysAreTheMonitorsTheServerLists) {
  define_two_monitors();
  const std::vector<DisplayInfo> expected = {
      {std::to_string(dp1_), "Display DP-1", 800, 600, 0, 0, true, 1.0},
      {std::to_string(hdmi2_), "Display HDMI-2", 800, 700, 800, 0, false, 1.0},
  };
  Connection conn = connect();
  auto list = displays(conn);
  ASSERT_TRUE(list) << list.error().full();
  EXPECT_EQ(*list, expected);

  auto source = PollCapture::open();
  ASSERT_TRUE(source) << source.error().full();
  EXPECT_EQ((*source)->displays(), expected);
  EXPECT_EQ((*source)->display(), dp1_);  // starts on the primary
}

TEST_F(X11Test, ServerDefaultMonitorIsTheWholeScreen) {
  Connection conn = connect();
  auto list = displays(conn);
  ASSERT_TRUE(list) << list.error().full();
  // Xvfb names its one output "screen" and lists a monitor for it.
  EXPECT_EQ(*list, (std::vector<DisplayInfo>{
                       {std::to_string(*client_->atom("screen")), "Display screen", 1600, 700, 0, 0, true, 1.0}}));
}

TEST_F(X11Test, WithoutARandrPrimaryTheFirstMonitorIsPrimary) {
  ASSERT_TRUE(client_->set_monitor("DP-1", 0, 0, 800, 600, false, true));
  ASSERT_TRUE(client_->set_monitor("HDMI-2", 800, 0, 800, 700, false));
  Connection conn = connect();
  auto list = displays(conn);
  ASSERT_TRUE(list) << list.error().full();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE(list->front().is_primary);
  EXPECT_FALSE(list->back().is_primary);
}

TEST(X11Displays, WithoutRandrTheRootWindowIsDisplayZero) {
  auto xvfb = start_or_fail({.width = 640, .height = 480, .disabled_extensions = {"RANDR"}});
  ASSERT_NE(xvfb, nullptr);
  XSession session(xvfb->display());
  auto source = PollCapture::open();
  ASSERT_TRUE(source) << source.error().full();
  EXPECT_EQ((*source)->displays(), (std::vector<DisplayInfo>{{"0", "Display 0", 640, 480, 0, 0, true, 1.0}}));
  EXPECT_TRUE((*source)->set_display("0"));
  auto frame = (*source)->next_frame(true);
  ASSERT_TRUE(frame) << frame.error().full();
  EXPECT_EQ((*frame)->width, 640u);
  EXPECT_EQ((*frame)->height, 480u);
}

TEST_F(X11Test, SetDisplayTakesOnlyAListedId) {
  define_two_monitors();
  auto opened = PollCapture::open();
  ASSERT_TRUE(opened) << opened.error().full();
  PollCapture& source = **opened;
  const std::string hdmi = std::to_string(hdmi2_);
  const uint32_t not_a_monitor = *client_->atom("PRIMARY");
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {"+" + hdmi, true},
      {hdmi + " ", false},
      {" " + hdmi, false},
      {"-" + hdmi, false},
      {"", false},
      {"+", false},
      {"4294967296", false},
      {std::to_string(not_a_monitor), false},
      {"0", false},  // the root window is a display only when no monitor is listed
      {hdmi, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(source.set_display(std::to_string(dp1_)));
    EXPECT_EQ(source.set_display(c.id), c.accepted) << "id \"" << c.id << "\"";
    EXPECT_EQ(source.display(), c.accepted ? hdmi2_ : dp1_) << "id \"" << c.id << "\"";
  }
}

// The red 20 x 10 rectangle at (100, 50) of HDMI-2, and its edges, as a picture of HDMI-2 shows
// them.
void expect_red_rectangle(const Picture& p) {
  const Rgba red{255, 0, 0, 255}, black{0, 0, 0, 255};
  ASSERT_EQ(p.width, 800u);
  ASSERT_EQ(p.height, 700u);
  ASSERT_EQ(p.rgba.size(), 800u * 700 * 4);
  EXPECT_EQ(at(p, 100, 50), red);
  EXPECT_EQ(at(p, 119, 50), red);
  EXPECT_EQ(at(p, 100, 59), red);
  EXPECT_EQ(at(p, 119, 59), red);
  EXPECT_EQ(at(p, 99, 50), black);
  EXPECT_EQ(at(p, 120, 59), black);
  EXPECT_EQ(at(p, 100, 49), black);
  EXPECT_EQ(at(p, 119, 60), black);
  EXPECT_EQ(at(p, 0, 0), black);
  EXPECT_EQ(at(p, 799, 699), black);
}

TEST_F(X11Test, GrabReadsTheMonitorThroughSharedMemoryAndGetImage) {
  define_two_monitors();
  ASSERT_TRUE(client_->fill(800 + 100, 50, 20, 10, 0xff0000));
  // Just left of HDMI-2, on DP-1: must not show up in HDMI-2's picture.
  ASSERT_TRUE(client_->fill(799, 0, 1, 700, 0x00ff00));
  for (auto path : {Grabber::Path::kAuto, Grabber::Path::kGetImage}) {
    SCOPED_TRACE(path == Grabber::Path::kAuto ? "MIT-SHM" : "GetImage");
    Connection conn = connect();
    Grabber grabber(conn, path);
    // Twice: the second grab reuses the segment of the first.
    for (int round = 0; round < 2; ++round) {
      auto picture = grabber.grab_rgba(hdmi2_);
      ASSERT_TRUE(picture) << picture.error().full();
      expect_red_rectangle(*picture);
      EXPECT_EQ(grabber.used_shm(), path == Grabber::Path::kAuto);
    }
    // A smaller picture after a larger one, from the same segment.
    auto small = grabber.grab_rgba(dp1_);
    ASSERT_TRUE(small) << small.error().full();
    EXPECT_EQ(small->width, 800u);
    EXPECT_EQ(small->height, 600u);
    EXPECT_EQ(at(*small, 799, 10), (Rgba{0, 255, 0, 255}));
  }
}

TEST(X11Grab, WithoutMitShmGetImageServes) {
  auto xvfb = start_or_fail({.width = 1600, .height = 700, .disabled_extensions = {"MIT-SHM"}});
  ASSERT_NE(xvfb, nullptr);
  auto client = testing::XClient::connect(xvfb->display());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->fill(0, 0, 1600, 700, 0));
  ASSERT_TRUE(client->set_monitor("HDMI-2", 800, 0, 800, 700, true, true));
  ASSERT_TRUE(client->fill(900, 50, 20, 10, 0xff0000));
  auto conn = Connection::open_display(xvfb->display());
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->extension(Extension::kShm).error().full(),
            fmt::format("X display {} has no MIT-SHM extension", xvfb->display()));
  Grabber grabber(*conn);
  auto picture = grabber.grab_rgba(*client->atom("HDMI-2"));
  ASSERT_TRUE(picture) << picture.error().full();
  expect_red_rectangle(*picture);
  EXPECT_FALSE(grabber.used_shm());
}

TEST(X11Grab, ARemoteDisplayIsReadThroughGetImage) {
  // Over TCP a descriptor cannot reach the server, so shared memory is not even tried.
  auto xvfb = start_or_fail({.width = 1600, .height = 700, .extra_args = {"-listen", "tcp"}});
  ASSERT_NE(xvfb, nullptr);
  auto client = testing::XClient::connect(xvfb->display());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->fill(0, 0, 1600, 700, 0));
  ASSERT_TRUE(client->set_monitor("HDMI-2", 800, 0, 800, 700, true, true));
  ASSERT_TRUE(client->fill(900, 50, 20, 10, 0xff0000));
  auto conn = Connection::open_display("127.0.0.1" + xvfb->display());
  ASSERT_TRUE(conn) << conn.error().full();
  EXPECT_FALSE(conn->is_local());
  EXPECT_TRUE(conn->extension(Extension::kShm));
  Grabber grabber(*conn);
  auto picture = grabber.grab_rgba(*client->atom("HDMI-2"));
  ASSERT_TRUE(picture) << picture.error().full();
  expect_red_rectangle(*picture);
  EXPECT_FALSE(grabber.used_shm());
}

TEST_F(X11Test, MonitorsReachingPastTheRootWindowAreCut) {
  ASSERT_TRUE(client_->set_monitor("EDGE", 1500, 600, 400, 300, true, true));
  ASSERT_TRUE(client_->set_monitor("AWAY", 3000, 0, 100, 100, false));
  ASSERT_TRUE(client_->fill(1599, 699, 1, 1, 0x0000ff));
  Connection conn = connect();
  Grabber grabber(conn);
  auto edge = grabber.grab_rgba(*client_->atom("EDGE"));
  ASSERT_TRUE(edge) << edge.error().full();
  EXPECT_EQ(edge->width, 100u);
  EXPECT_EQ(edge->height, 100u);
  EXPECT_EQ(at(*edge, 99, 99), (Rgba{0, 0, 255, 255}));

  const uint32_t away = *client_->atom("AWAY");
  auto outside = grabber.grab_rgba(away);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().full(), fmt::format("display {} is not one X display {} shows now", away,
                                                server_->display()));
}

TEST_F(X11Test, NextFrameIsAWholeJpegOfTheChosenDisplay) {
  define_two_monitors();
  ASSERT_TRUE(client_->fill(800 + 100, 50, 20, 10, 0xff0000));
  auto source = PollCapture::open();
  ASSERT_TRUE(source) << source.error().full();
  ASSERT_TRUE((*source)->set_display(std::to_string(hdmi2_)));
  auto frame = (*source)->next_frame(false);
  ASSERT_TRUE(frame) << frame.error().full();
  ASSERT_TRUE(frame->has_value());
  const capture::CapturedFrame& f = **frame;
  EXPECT_EQ(f.width, 800u);
  EXPECT_EQ(f.height, 700u);
  EXPECT_TRUE(f.keyframe);
  EXPECT_TRUE(f.damage.empty());
  EXPECT_FALSE(f.cursor.has_value());

  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  const auto* jpeg = reinterpret_cast<const unsigned char*>(f.payload.data());
  ASSERT_EQ(tjDecompressHeader3(tj.get(), jpeg, f.payload.size(), &width, &height, &subsampling, &colourspace), 0);
  ASSERT_EQ(width, 800);
  ASSERT_EQ(height, 700);
  std::vector<unsigned char> rgb(size_t{800} * 700 * 3);
  ASSERT_EQ(tjDecompress2(tj.get(), jpeg, f.payload.size(), rgb.data(), 800, 0, 700, TJPF_RGB, 0), 0);
  auto pixel = [&](int x, int y) { return &rgb[(size_t(y) * 800 + x) * 3]; };
  const unsigned char* inside = pixel(110, 55);
  EXPECT_GT(inside[0], 200);
  EXPECT_LT(inside[1], 50);
  EXPECT_LT(inside[2], 50);
  const unsigned char* outside = pixel(400, 400);
  EXPECT_LT(outside[0], 30);
}

TEST_F(X11Test, TimingLineOnTheFirstPictureAndEveryTwentyFifth) {
  // A small monitor keeps 25 grabs and encodes quick.
  ASSERT_TRUE(client_->set_monitor("SMALL", 0, 0, 64, 48, true, true));
  auto source = PollCapture::open();
  ASSERT_TRUE(source) << source.error().full();
  log::Capture logged;
  // The whole line, with its four numbers and nothing after them.
  auto well_formed = [](const std::string& message) {
    unsigned grab = 0, encode = 0, total = 0, kb = 0;
    int used = 0;
    return std::sscanf(message.c_str(), "capture timing 64x48: grab and scale %ums, encode %ums, total %ums, %u KB%n",
                       &grab, &encode, &total, &kb, &used) == 4 &&
           static_cast<size_t>(used) == message.size();
  };
  auto timing_lines = [&] {
    std::vector<int> found;
    for (const auto& l : logged.lines()) {
      if (l.message.starts_with("capture timing")) {
        EXPECT_EQ(l.level, "INFO");
        EXPECT_TRUE(well_formed(l.message)) << l.message;
        found.push_back(1);
      }
    }
    return found.size();
  };
  for (int n = 1; n <= 26; ++n) {
    auto frame = (*source)->next_frame(true);
    ASSERT_TRUE(frame) << frame.error().full();
    const size_t expected = n < 25 ? 1 : 2;
    ASSERT_EQ(timing_lines(), expected) << "after picture " << n;
  }
}

TEST_F(X11Test, AMonitorThatGoesAwayFailsTheNextPicture) {
  define_two_monitors();
  auto source = PollCapture::open();
  ASSERT_TRUE(source) << source.error().full();
  ASSERT_TRUE((*source)->set_display(std::to_string(hdmi2_)));
  ASSERT_TRUE(client_->delete_defined_monitors());
  auto frame = (*source)->next_frame(true);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().full(),
            fmt::format("display {} is not one X display {} shows now", hdmi2_, server_->display()));
  EXPECT_EQ((*source)->display(), hdmi2_);
}

TEST_F(X11Test, ExtensionsAreCheckedWithTheirVersions) {
  Connection conn = connect();
  for (auto e : {Extension::kRandr, Extension::kShm, Extension::kDamage, Extension::kXfixes, Extension::kXtest,
                 Extension::kScreenSaver, Extension::kXinput}) {
    auto version = conn.extension(e);
    EXPECT_TRUE(version) << extension_name(e) << ": " << version.error().full();
  }
  auto randr = conn.extension(Extension::kRandr);
  ASSERT_TRUE(randr);
  EXPECT_GE(*randr, (Version{1, 5}));
  EXPECT_TRUE(conn.require(Extension::kRandr, {1, 5}));
  EXPECT_TRUE(conn.require(Extension::kXinput, {2, 0}));
  auto newer = conn.require(Extension::kRandr, {9, 0});
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().full(), fmt::format("X display {} has RANDR {}.{}, older than the 9.0 this build needs",
                                              server_->display(), randr->major, randr->minor));
  // Xvfb has no DPMS; the grab then takes the monitors as awake.
  auto dpms = conn.require(Extension::kDpms, {1, 1});
  ASSERT_FALSE(dpms);
  EXPECT_EQ(dpms.error().full(), fmt::format("X display {} has no DPMS extension", server_->display()));
}

TEST(X11Extensions, AMissingOneIsNamed) {
  auto xvfb = start_or_fail({.disabled_extensions = {"DAMAGE", "XTEST"}});
  ASSERT_NE(xvfb, nullptr);
  auto conn = Connection::open_display(xvfb->display());
  ASSERT_TRUE(conn) << conn.error().full();
  for (auto e : {Extension::kDamage, Extension::kXtest}) {
    auto missing = conn->require(e, {1, 0});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().full(),
              fmt::format("X display {} has no {} extension", xvfb->display(), extension_name(e)));
  }
  EXPECT_TRUE(conn->require(Extension::kXfixes, {1, 0}));
}

TEST(X11Dpms, AnyLevelButOnIsAsleepWhenEnabled) {
  const std::string asleep =
      "the display is asleep, so there is nothing to capture - it wakes on the next input sent to this host";
  struct Case {
    bool enabled;
    uint16_t level;
    bool awake;
  };
  const Case cases[] = {
      {true, XCB_DPMS_DPMS_MODE_ON, true},       {true, XCB_DPMS_DPMS_MODE_STANDBY, false},
      {true, XCB_DPMS_DPMS_MODE_SUSPEND, false}, {true, XCB_DPMS_DPMS_MODE_OFF, false},
      {false, XCB_DPMS_DPMS_MODE_OFF, true},     {false, XCB_DPMS_DPMS_MODE_ON, true},
  };
  for (const Case& c : cases) {
    Status s = awake_by_dpms(c.enabled, c.level);
    EXPECT_EQ(s.has_value(), c.awake) << c.enabled << " " << c.level;
    if (!s) {
      EXPECT_EQ(s.error().full(), asleep);
    }
  }
}

TEST(X11Grab, PictureFormatsOtherThan32BitTrueColorAreRefused) {
  for (int depth : {16, 8}) {
    SCOPED_TRACE(depth);
    auto xvfb = start_or_fail({.width = 320, .height = 200, .depth = depth});
    ASSERT_NE(xvfb, nullptr);
    XSession session(xvfb->display());
    auto source = PollCapture::open();
    ASSERT_TRUE(source) << source.error().full();
    auto frame = (*source)->next_frame(true);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().full(),
              fmt::format("the X server's picture format ({} bits per pixel) is not one this build reads", depth));
  }
}

TEST(X11Session, NoUsableXSessionIsRefusedWithTheReason) {
  auto xvfb = start_or_fail({.width = 320, .height = 200});
  ASSERT_NE(xvfb, nullptr);
  const std::string live = xvfb->display();
  const std::string wayland(kWaylandRefusal);
  struct Case {
    std::optional<std::string> display, session_type, wayland_display;
    std::string error;  // the whole chain; empty: the source opens
    bool wayland_refusal = false;
  };
  const std::string no_session = fmt::format("could not read the screen of X display {{}} - {}", kNoSession);
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt,
       fmt::format(fmt::runtime(no_session), "(DISPLAY unset)") + ": DISPLAY is not set"},
      {"", std::nullopt, std::nullopt,
       fmt::format(fmt::runtime(no_session), "(DISPLAY unset)") + ": DISPLAY is not set"},
      // Xvfb -displayfd counts up from 0 and stops below 59536, so no test server is ever here.
      {":65000", std::nullopt, std::nullopt,
       fmt::format(fmt::runtime(no_session), ":65000") +
           ": could not connect to X display :65000: no X server answers there, or it refused this process "
           "(XAUTHORITY)"},
      {"not a display", std::nullopt, std::nullopt,
       fmt::format(fmt::runtime(no_session), "not a display") +
           ": could not connect to X display not a display: not a display is not an X display name"},
      {std::string("\x1b[31m"), std::nullopt, std::nullopt,
       fmt::format(fmt::runtime(no_session), "\"\\u{1b}[31m\"") +
           ": could not connect to X display \"\\u{1b}[31m\": \"\\u{1b}[31m\" is not an X display name"},
      {live + ".7", std::nullopt, std::nullopt,
       fmt::format(fmt::runtime(no_session), live + ".7") + ": could not connect to X display " + live +
           ".7: the X server has no such screen"},
      {live, "wayland", std::nullopt, wayland, true},
      {live, std::nullopt, "wayland-0", wayland, true},
      {live, "x11", "wayland-1", wayland, true},
      {live, "x11", "", ""},
      {live, "tty", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("DISPLAY {} XDG_SESSION_TYPE {} WAYLAND_DISPLAY {}", c.display.value_or("(unset)"),
                             c.session_type.value_or("(unset)"), c.wayland_display.value_or("(unset)")));
    ScopedEnv display("DISPLAY", c.display), type("XDG_SESSION_TYPE", c.session_type),
        way("WAYLAND_DISPLAY", c.wayland_display);
    auto source = PollCapture::open();
    if (c.error.empty()) {
      EXPECT_TRUE(source) << source.error().full();
      continue;
    }
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().full(), c.error);
    EXPECT_EQ(source.error().has<WaylandSession>(), c.wayland_refusal);
    auto conn = Connection::open();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().has<WaylandSession>(), c.wayland_refusal);
  }
}

TEST(X11Session, XauthorityIsHonoured) {
  testing::TempDir dir;
  const std::string cookie = "0123456789abcdef";
  auto xvfb = start_or_fail({.width = 320, .height = 200, .cookie = cookie});
  ASSERT_NE(xvfb, nullptr);
  const auto good = dir / "good", wrong = dir / "wrong";
  testing::write_xauthority(good, xvfb->number(), cookie);
  testing::write_xauthority(wrong, xvfb->number(), "fedcba9876543210");
  XSession session(xvfb->display());
  {
    ScopedEnv auth("XAUTHORITY", good.string());
    auto source = PollCapture::open();
    EXPECT_TRUE(source) << source.error().full();
  }
  {
    ScopedEnv auth("XAUTHORITY", wrong.string());
    auto source = PollCapture::open();
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().full(),
              fmt::format("could not read the screen of X display {} - {}: could not connect to X display {}: no X "
                          "server answers there, or it refused this process (XAUTHORITY)",
                          xvfb->display(), kNoSession, xvfb->display()));
  }
}

TEST(X11Session, AServerThatDiesMidCaptureFailsUntilItComesBack) {
  auto xvfb = start_or_fail({.width = 320, .height = 200});
  ASSERT_NE(xvfb, nullptr);
  const int number = xvfb->number();
  XSession session(xvfb->display());
  auto opened = PollCapture::open();
  ASSERT_TRUE(opened) << opened.error().full();
  PollCapture& source = **opened;
  auto first = source.next_frame(true);
  ASSERT_TRUE(first) << first.error().full();

  xvfb->kill_now();
  auto lost = source.next_frame(true);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().full(), fmt::format("lost the connection to X display :{}", number));
  auto gone = source.next_frame(true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), fmt::format("could not read the screen of X display :{} - {}", number, kNoSession));
  EXPECT_TRUE(source.displays().empty());
  EXPECT_FALSE(source.set_display("0"));

  // Bring a server back on the same number; another test program may have taken the number in
  // the meantime, and then there is nothing more to see here.
  auto back = testing::Xvfb::start({.width = 400, .height = 300, .number = number});
  if (!back) return;
  auto client = testing::XClient::connect((*back)->display());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->set_monitor("NEW", 0, 0, 400, 300, true, true));
  auto again = source.next_frame(true);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ((*again)->width, 400u);
  EXPECT_EQ(source.display(), *client->atom("NEW"));
}

TEST(X11Session, AStoppedServerCostsOneDeadlineThenTheSourceConnectsAgain) {
  auto xvfb = start_or_fail({.width = 320, .height = 200});
  ASSERT_NE(xvfb, nullptr);
  XSession session(xvfb->display());
  PollCapture::Options options;
  options.answer_deadline = std::chrono::milliseconds(300);
  auto opened = PollCapture::open(options);
  ASSERT_TRUE(opened) << opened.error().full();
  PollCapture& source = **opened;
  ASSERT_TRUE(source.next_frame(true));

  ASSERT_EQ(::kill(xvfb->pid(), SIGSTOP), 0);
  auto silent = source.next_frame(true);
  ::kill(xvfb->pid(), SIGCONT);
  ASSERT_FALSE(silent);
  const std::string text = silent.error().full();
  EXPECT_TRUE(text.starts_with(fmt::format("X display {} did not answer ", xvfb->display()))) << text;
  EXPECT_TRUE(text.ends_with(" within 300 ms")) << text;

  auto again = source.next_frame(true);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ((*again)->width, 320u);
}

TEST(X11TestServer, PointerAndRecordedInput) {
  auto xvfb = start_or_fail({.width = 320, .height = 200});
  ASSERT_NE(xvfb, nullptr);
  auto window = testing::EventWindow::open(xvfb->display());
  ASSERT_TRUE(window) << window.error().full();
  auto client = testing::XClient::connect(xvfb->display());
  ASSERT_TRUE(client);
  xcb_connection_t* c = client->get();
  xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, client->root(), 40, 30, 0);
  xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  auto pointer = client->pointer();
  ASSERT_TRUE(pointer);
  EXPECT_EQ(*pointer, (std::pair<int16_t, int16_t>{40, 30}));
  const std::vector<testing::RecordedEvent> events = window->take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (testing::RecordedEvent{XCB_MOTION_NOTIFY, 0, 0, 40, 30}));
  EXPECT_EQ(events[1], (testing::RecordedEvent{XCB_BUTTON_PRESS, 1, 0, 40, 30}));
  EXPECT_EQ(events[2], (testing::RecordedEvent{XCB_BUTTON_RELEASE, 1, XCB_BUTTON_MASK_1, 40, 30}));
}

}  // namespace
}  // namespace korvan::screen::x11
