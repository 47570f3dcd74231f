// The host window as a whole program on a private X server: `korvan-agent --host-ui` as a child,
// talking to a fake service, looked at through the X server (window names, sizes, properties and
// the colours on the screen) and clicked through XTEST.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "approval/approvals.h"
#include "host_ui/protocol.h"
#include "support/async/eventually.h"
#include "support/fs/temp_dir.h"
#include "support/host_ui/fake_service.h"
#include "support/host_ui/session_bus.h"
#include "support/process/proc.h"
#include "support/process/run_program.h"
#include "support/x11/x_client.h"
#include "support/x11/xvfb.h"

namespace korvan::host_ui {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kDanger = 0xB91C1C;
constexpr uint32_t kOk = 0x15803D;
constexpr uint32_t kBarFill = 0xFFEDD5;
constexpr uint32_t kAmber = 0xD97706;

bool near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

struct Region {
  int16_t x, y;
  uint16_t width, height;
  std::vector<uint32_t> pixels;

  size_t count(uint32_t colour, int tolerance = 0) const {
    return std::count_if(pixels.begin(), pixels.end(), [&](uint32_t p) { return near(p, colour, tolerance); });
  }
  // The centre of the pixels near `colour`, in root coordinates.
  std::optional<std::pair<int16_t, int16_t>> centre_of(uint32_t colour, int tolerance) const {
    long sx = 0, sy = 0, n = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
      if (!near(pixels[i], colour, tolerance)) continue;
      sx += static_cast<long>(i % width);
      sy += static_cast<long>(i / width);
      ++n;
    }
    if (n == 0) return std::nullopt;
    return std::pair{static_cast<int16_t>(x + sx / n), static_cast<int16_t>(y + sy / n)};
  }
};

class HostWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::Xvfb::start({.width = 1024, .height = 768});
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    xvfb = std::move(*started);
    auto c = testing::XClient::connect(xvfb->display());
    ASSERT_TRUE(c) << fmt::format("{:#}", c.error());
    x.emplace(std::move(*c));
    service.respond([this](const std::string& line) { return answer(line); });
  }

  void TearDown() override {
    if (HasFailure() && x) keep_screenshot();
  }

  // The fake service: a status for every status request, "answered" for answers.
  std::string answer(const std::string& line) {
    auto request = protocol::read_request(line);
    if (!request) return "";
    if (std::holds_alternative<protocol::request::AnswerApproval>(*request)) {
      return protocol::write_response(protocol::response::Answered{});
    }
    if (std::holds_alternative<protocol::request::StartClaim>(*request)) {
      return protocol::write_response(
          protocol::response::Claim{protocol::ClaimView{"https://korvan.example/c/abcdef", "12-34", 4'000'000'000}});
    }
    if (std::holds_alternative<protocol::request::ClaimStatus>(*request)) {
      return protocol::write_response(protocol::response::ClaimStatus{claim::ClaimState(claim::Pending{})});
    }
    if (!std::holds_alternative<protocol::request::Status>(*request) || !up) return "";
    std::lock_guard lock(mu);
    return protocol::write_response(protocol::response::Status{snapshot});
  }

  testing::ProgramOptions options() {
    testing::ProgramOptions o;
    o.env["DISPLAY"] = xvfb->display();
    o.env["XDG_RUNTIME_DIR"] = runtime.path().string();
    o.env["HOME"] = runtime.path().string();
    o.env["QUILLMAR_RUNTIME_DIR"] = service.runtime_dir().string();
    // No session bus: no status icon, light colours.
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (runtime.path() / "no-bus").string();
    o.env["LIBGL_ALWAYS_SOFTWARE"] = "1";
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    return o;
  }

  std::unique_ptr<testing::RunningProgram> start(std::vector<std::string> args) {
    return std::make_unique<testing::RunningProgram>(KORVAN_AGENT_PATH, args, options());
  }

  std::optional<xcb_window_t> wait_for_window(const std::string& title, bool viewable = true) {
    std::optional<xcb_window_t> found;
    testing::eventually(
        [&] {
          found = x->find_window(title);
          if (!found) return false;
          auto p = x->placement(*found);
          return p && p->viewable == viewable;
        },
        30s);
    return found;
  }

  Region grab(int16_t gx, int16_t gy, uint16_t w, uint16_t h) {
    auto pixels = x->image(gx, gy, w, h);
    EXPECT_TRUE(pixels) << fmt::format("{:#}", pixels.error());
    return Region{gx, gy, w, h, pixels ? *pixels : std::vector<uint32_t>(size_t{w} * h)};
  }

  // Waits until the region shows `colour` (the window repaints within a quarter second of a new
  // status).
  bool shows(int16_t gx, int16_t gy, uint16_t w, uint16_t h, uint32_t colour, int tolerance = 0) {
    return testing::eventually([&] { return grab(gx, gy, w, h).count(colour, tolerance) > 0; }, 30s);
  }

  // The whole screen as a PPM file beside the test's output, for a failure to be looked at.
  void keep_screenshot() {
    auto pixels = x->image(0, 0, x->root_width(), x->root_height());
    if (!pixels) return;
    const std::string name =
        fmt::format("host-window-{}.ppm", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::ofstream out(name, std::ios::binary);
    out << "P6\n" << x->root_width() << ' ' << x->root_height() << "\n255\n";
    for (uint32_t p : *pixels) {
      const char rgb[3] = {char(p >> 16), char(p >> 8), char(p)};
      out.write(rgb, 3);
    }
    ADD_FAILURE() << "screenshot kept in " << name;
  }

  std::unique_ptr<testing::Xvfb> xvfb;
  std::optional<testing::XClient> x;
  testing::TempDir runtime;
  testing::FakeHostService service;
  std::mutex mu;
  protocol::StatusSnapshot snapshot;
  std::atomic<bool> up{true};
  // Dropped first, after TearDown has looked at the screen.
  std::unique_ptr<testing::RunningProgram> agent;
};

TEST_F(HostWindow, NoServiceShowsTheDangerDot) {
  up = false;
  agent = start({"--host-ui"});
  auto window = wait_for_window("Korvan");
  ASSERT_TRUE(window);
  auto at = x->placement(*window);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->width, 440);
  EXPECT_EQ(at->height, 580);
  auto icon = x->property32(*window, "_NET_WM_ICON");
  ASSERT_TRUE(icon);
  ASSERT_EQ(icon->size(), 2u + 64 * 64);
  EXPECT_EQ((*icon)[0], 64u);
  EXPECT_EQ((*icon)[1], 64u);
  // The header's status line, below the title and right of the icon.
  EXPECT_TRUE(shows(at->x + 60, at->y + 18, 100, 60, kDanger));
  EXPECT_EQ(grab(at->x + 60, at->y + 18, 100, 60).count(kOk), 0u);
}

TEST_F(HostWindow, ConnectedShowsTheOkDot) {
  snapshot.hostname = "desk";
  snapshot.server = "https://agents.example:443";
  snapshot.connected = true;
  agent = start({"--host-ui"});
  auto window = wait_for_window("Korvan");
  ASSERT_TRUE(window);
  auto at = x->placement(*window);
  ASSERT_TRUE(at);
  EXPECT_TRUE(shows(at->x + 60, at->y + 18, 100, 60, kOk));
  EXPECT_EQ(grab(at->x + 60, at->y + 18, 100, 60).count(kDanger), 0u);
}

TEST_F(HostWindow, AQuestionOpensTheBarAndAllowReachesTheService) {
  snapshot.connected = true;
  approval::Asking q;
  q.id = "42";
  q.activity = presence::Activity::viewing;
  q.who = "Ana";
  q.until = approval::unix_now() + 3600;
  snapshot.asking = {q};
  agent = start({"--host-ui"});
  auto window = wait_for_window("Korvan");
  ASSERT_TRUE(window);
  auto main_at = x->placement(*window);
  ASSERT_TRUE(main_at);
  // The notice section of the main window, below the header, framed in amber.
  EXPECT_TRUE(shows(main_at->x, main_at->y + 60, 200, 60, kAmber));
  auto bar = wait_for_window("Korvan - someone is asking to connect");
  ASSERT_TRUE(bar);
  auto at = x->placement(*bar);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->width, 520);
  EXPECT_EQ(at->height, 52);
  EXPECT_EQ(at->x, 1024 / 2 - 260);
  EXPECT_EQ(at->y, 32);
  ASSERT_TRUE(shows(at->x, at->y, at->width, at->height, kBarFill));
  const Region region = grab(at->x, at->y, at->width, at->height);
  EXPECT_GT(region.count(kBarFill), size_t{520 * 52 / 2});
  // The 2-point border: at least one whole line of it is pure amber.
  EXPECT_GT(region.count(kAmber), size_t{520});

  // The green text of "Allow".
  auto allow = region.centre_of(kOk, 40);
  ASSERT_TRUE(allow);
  ASSERT_TRUE(x->click(allow->first, allow->second));
  ASSERT_TRUE(testing::eventually(
      [&] {
        for (const auto& r : service.requests()) {
          if (r == "{\"type\":\"answer_approval\",\"id\":\"42\",\"allow\":true}\n") return true;
        }
        return false;
      },
      30s));
  // Answered here: the row is gone, and with nothing left the bar goes away.
  EXPECT_TRUE(testing::eventually([&] { return !x->find_window("Korvan - someone is asking to connect"); }, 30s));
}

// Not in an account yet: the join card with the claim's QR picture (black modules on white).
TEST_F(HostWindow, NotEnrolledShowsTheJoinCardWithItsPicture) {
  snapshot.enrolled = false;
  snapshot.connected = false;
  agent = start({"--host-ui"});
  auto window = wait_for_window("Korvan");
  ASSERT_TRUE(window);
  auto at = x->placement(*window);
  ASSERT_TRUE(at);
  // The card's accent border.
  EXPECT_TRUE(shows(at->x, at->y + 60, 440, 100, 0x1976D2));
  // The picture: 180 points square below the card's title, black and white modules.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const Region r = grab(at->x + 20, at->y + 80, 220, 240);
        return r.count(0x000000) > 2000 && r.count(0xFFFFFF) > 2000;
      },
      30s));
}

TEST_F(HostWindow, FromTheServiceItStaysHiddenUntilASecondStart) {
  snapshot.connected = true;
  agent = start({"--host-ui", "--from-service"});
  auto window = wait_for_window("Korvan", false);
  ASSERT_TRUE(window);
  // A second start from the service leaves it hidden.
  EXPECT_EQ(testing::run_program(KORVAN_AGENT_PATH, {"--host-ui", "--from-service"}, options()).status, 0);
  // A second start by hand brings it forward at its first position.
  EXPECT_EQ(testing::run_program(KORVAN_AGENT_PATH, {"--host-ui"}, options()).status, 0);
  ASSERT_TRUE(testing::eventually([&] {
    auto p = x->placement(*window);
    return p && p->viewable;
  }, 30s));
  auto at = x->placement(*window);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 1024 - 440 - 16);
  EXPECT_EQ(at->y, 34);
}

// GLFW, OpenGL and stb are loaded when the window starts (the service agent maps none of them);
// the status icon's GTK is not loaded at all where the desktop has no place for an icon.
TEST_F(HostWindow, TheWindowLoadsItsLibrariesWhenItStarts) {
  agent = start({"--host-ui"});
  ASSERT_TRUE(wait_for_window("Korvan"));
  const std::string_view drawing[] = {"libglfw.so.3", "libGL.so.1", "libstb.so.0"};
  EXPECT_EQ(testing::mapped_files(agent->pid(), drawing).size(), 3u);
  const std::string_view icon[] = {"libayatana-appindicator3", "libgtk-3"};
  EXPECT_EQ(testing::mapped_files(agent->pid(), icon), std::vector<std::string>{});
}

// A library of the window that is not a library, or lacks a function the window calls, stops it
// before anything is drawn, with a message that names the library. The fakes come first in the
// loader's search through LD_LIBRARY_PATH.
TEST_F(HostWindow, AWindowLibraryThatCannotBeUsedIsNamedAndNoWindowOpens) {
  const std::string uuid = testing::loaded_library("libuuid.so.1");
  ASSERT_FALSE(uuid.empty());
  struct Case {
    std::string soname;
    bool garbage;  // else a copy of another library
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"libglfw.so.3", false, "libglfw.so.3 lacks glfwCreateStandardCursor"},
      {"libGL.so.1", false, "libGL.so.1 lacks glBindTexture"},
      {"libstb.so.0", false, "libstb.so.0 lacks stbrp_pack_rects"},
      {"libglfw.so.3", true, "libglfw.so.3 could not be loaded: {dir}/libglfw.so.3: invalid ELF header"},
  };
  for (const Case& c : cases) {
    testing::TempDir fakes;
    const auto fake = fakes.path() / c.soname;
    if (c.garbage) {
      std::ofstream(fake, std::ios::binary) << std::string(100, '\0');
    } else {
      std::filesystem::copy_file(uuid, fake);
    }
    testing::ProgramOptions o = options();
    o.env["LD_LIBRARY_PATH"] = fakes.path().string();
    auto r = testing::run_program(KORVAN_AGENT_PATH, {"--host-ui"}, o);
    EXPECT_EQ(r.status, 0) << c.soname;  // not restarted by its unit: it would fail again
    std::string expected = c.expected;
    if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, fakes.path().string());
    EXPECT_NE(r.err.find("the host window could not run: the host window could not start: " + expected + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(x->find_window("Korvan")) << c.soname;
  }
}

// Where the session bus has a StatusNotifierWatcher the status icon is made, its library and GTK
// loaded for it: the icon registers with the watcher, shows the connection in its title and
// points at its picture, written to the folder it names.
TEST_F(HostWindow, WithAWatcherOnTheBusTheStatusIconIsMade) {
  auto bus = testing::SessionBus::start();
  ASSERT_TRUE(bus) << bus.error().full();
  auto watcher = testing::FakeStatusNotifierWatcher::start((*bus)->address());
  ASSERT_TRUE(watcher) << watcher.error().full();
  snapshot.connected = true;
  testing::ProgramOptions o = options();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
  o.env["NO_AT_BRIDGE"] = "1";
  o.env["GSETTINGS_BACKEND"] = "memory";
  agent = std::make_unique<testing::RunningProgram>(KORVAN_AGENT_PATH, std::vector<std::string>{"--host-ui"}, o);
  ASSERT_TRUE(wait_for_window("Korvan"));
  if (!testing::eventually([&] { return !(*watcher)->items().empty(); }, 60s)) {
    agent->signal(SIGTERM);
    const auto r = agent->wait();
    FAIL() << "the icon never registered with the watcher; the window said:\n" << r.out << r.err;
  }
  const auto item = (*watcher)->items().front();
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto title = testing::item_property((*bus)->address(), item, "Title");
        return title && *title == "Korvan - connected";
      },
      30s));
  auto icon = testing::item_property((*bus)->address(), item, "IconName");
  ASSERT_TRUE(icon) << icon.error().full();
  EXPECT_EQ(*icon, "korvan-tray-0");
  auto folder = testing::item_property((*bus)->address(), item, "IconThemePath");
  ASSERT_TRUE(folder) << folder.error().full();
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(*folder) / (*icon + ".png"))) << *folder;
  const std::string_view gtk[] = {"libayatana-appindicator3", "libgtk-3"};
  EXPECT_EQ(testing::mapped_files(agent->pid(), gtk).size(), 2u);
}

// The icon is not needed to use the window: an icon library that lacks a function the icon calls
// is named in the log, and the window opens without an icon.
TEST_F(HostWindow, AnIconLibraryThatCannotBeUsedLeavesTheWindowWithoutAnIcon) {
  auto bus = testing::SessionBus::start();
  ASSERT_TRUE(bus) << bus.error().full();
  auto watcher = testing::FakeStatusNotifierWatcher::start((*bus)->address());
  ASSERT_TRUE(watcher) << watcher.error().full();
  testing::TempDir fakes;
  const std::string uuid = testing::loaded_library("libuuid.so.1");
  ASSERT_FALSE(uuid.empty());
  std::filesystem::copy_file(uuid, fakes.path() / "libayatana-appindicator3.so.1");
  testing::ProgramOptions o = options();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
  o.env["LD_LIBRARY_PATH"] = fakes.path().string();
  agent = std::make_unique<testing::RunningProgram>(KORVAN_AGENT_PATH, std::vector<std::string>{"--host-ui"}, o);
  EXPECT_TRUE(agent->wait_for_output(
      "The status icon could not be made (libayatana-appindicator3.so.1 lacks g_error_free); start Korvan again "
      "to bring its window forward",
      30'000));
  ASSERT_TRUE(wait_for_window("Korvan"));
  EXPECT_TRUE((*watcher)->items().empty());
}

}  // namespace
}  // namespace korvan::host_ui
