// The host window drawn on a private X server, one state at a time, at its default size and with
// text half again as large (a desktop with a content scale of 1.5): no text runs under a button,
// nothing is cut by the window's edge or leaves its card, scrolling reaches the footer, tooltips
// stay on the display, and the notice bar does not cover the window. The rectangles come from
// the drawing's own record of what ImGui laid out (look::set_recorder). A PNG of each state is
// kept in KORVAN_DRAWINGS_DIR, in the build tree, for people to look at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "approval/approvals.h"
#include "host_window/app.h"
#include "host_window/libraries.h"
#include "host_window/look.h"
#include "host_window/window.h"
#include "support/fs/png.h"
#include "support/x11/xvfb.h"

namespace korvan::host_ui::app {
namespace {

using namespace std::chrono_literals;
using look::Drawn;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
constexpr std::string_view kFooter = "Health monitoring stays on.";
constexpr std::string_view kLongName = "Alice Example (Helpdesk, Tier 2 support)";

class NoTray : public Tray {
 public:
  std::vector<std::string> take_menu_events() override { return {}; }
  void set(int, const std::vector<uint8_t>&, const std::string&) override {}
};

// What a state needs: the poll the window reads, the stand-ins of its steps, whether there is a
// status icon, and what is done once the window stands (`act`, given the poll to change).
struct Scene {
  std::optional<protocol::StatusSnapshot> status;
  std::optional<std::string> error;
  Deps deps;
  bool tray = true;
  std::function<void(HostApp&, PollHolder&)> act;
};

// What shows as the state first stands, besides the rules every state keeps.
using Expect = std::function<void(const std::vector<Drawn>&, const std::string& where)>;

struct State {
  std::string name;
  std::function<void(Scene&)> make;
  Expect expect;
};

bool drawn(const std::vector<Drawn>& items, Drawn::Kind kind, std::string_view contains) {
  return std::any_of(items.begin(), items.end(), [&](const Drawn& d) {
    return d.kind == kind && d.label.find(contains) != std::string::npos;
  });
}

// No switch is offered: the settings are not known (or no longer hold) and could not be applied.
void no_switches(const std::vector<Drawn>& items, const std::string& where) {
  EXPECT_TRUE(drawn(items, Drawn::Kind::text, "The Korvan service is not running")) << where;
  EXPECT_FALSE(drawn(items, Drawn::Kind::toggle, "")) << where << ": a switch is offered";
  EXPECT_FALSE(drawn(items, Drawn::Kind::button, "Apply changes")) << where;
}

protocol::StatusSnapshot joined() {
  protocol::StatusSnapshot s;
  s.hostname = "desk-0417.helpdesk.example";
  s.agent_version = "0.1.129";
  s.server = "https://agents.korvan.example:443";
  s.connected = true;
  s.enrolled = true;
  s.policy.ask = true;
  return s;
}

// A computer not in an account yet: the join card shows above the settings.
protocol::StatusSnapshot not_joined() {
  protocol::StatusSnapshot s = joined();
  s.enrolled = false;
  s.connected = false;
  return s;
}

presence::RemoteSession session(int i, presence::Activity activity) {
  presence::RemoteSession s;
  s.id = std::to_string(100 + i);
  s.activity = activity;
  s.who = i == 0 ? std::string(kLongName) : fmt::format("Support person {}", i);
  s.since = 1'700'000'000;
  s.can_end = true;
  return s;
}

std::vector<State> states() {
  return {
      {"question",
       [](Scene& s) {
         s.status = joined();
         approval::Asking q;
         q.id = "42";
         q.activity = presence::Activity::controlling;
         q.who = std::string(kLongName);
         q.until = approval::unix_now() + 3600;
         s.status->asking = {q};
       },
       [](const std::vector<Drawn>& items, const std::string& where) {
         EXPECT_TRUE(drawn(items, Drawn::Kind::button, "Allow")) << where;
         EXPECT_TRUE(drawn(items, Drawn::Kind::text, " s")) << where;
       }},
      {"six-sessions",
       [](Scene& s) {
         s.status = joined();
         const presence::Activity kinds[] = {presence::Activity::controlling, presence::Activity::terminal,
                                             presence::Activity::copying_from, presence::Activity::viewing,
                                             presence::Activity::copying_to, presence::Activity::other};
         for (int i = 0; i < 6; ++i) s.status->sessions.push_back(session(i, kinds[i]));
       },
       [](const std::vector<Drawn>& items, const std::string& where) {
         EXPECT_TRUE(drawn(items, Drawn::Kind::text, "and 2 more - open Korvan from the tray")) << where;
       }},
      {"join-card",
       [](Scene& s) { s.status = not_joined(); },
       [](const std::vector<Drawn>& items, const std::string& where) {
         EXPECT_TRUE(drawn(items, Drawn::Kind::picture, "claim-qr")) << where;
         EXPECT_TRUE(drawn(items, Drawn::Kind::toggle, "See my screen")) << where;
       }},
      {"long-error",
       [](Scene& s) {
         s.status = not_joined();
         s.deps.join.join_with_code = [](const std::string&) -> Result<std::string> {
           return fail(
               "The agent could not reach the server to finish joining (connect to agents.korvan.example:443: "
               "Host is down). Restart it with: sudo systemctl restart com.korvan.agent.service");
         };
         s.act = [](HostApp& app, PollHolder&) {
           app.join_view().typed_code = "ABCDE-FGHJK";
           app.join_view().submit_code(app.join_seams());
           app.draft().screen = false;
           app.apply();
         };
         s.deps.apply = [](const policy::HostPolicy&) -> Status {
           return fail("The change was not applied. The administrator prompt could not be shown: "
                       "/usr/bin/pkexec: No such file or directory");
         };
       },
       [](const std::vector<Drawn>& items, const std::string& where) {
         EXPECT_TRUE(drawn(items, Drawn::Kind::text, "sudo systemctl restart com.korvan.agent.service")) << where;
         EXPECT_TRUE(drawn(items, Drawn::Kind::text, "/usr/bin/pkexec: No such file or directory")) << where;
       }},
      {"service-stopped",
       [](Scene& s) {
         s.status = joined();
         s.act = [](HostApp&, PollHolder& poll) {
           (void)poll.with([](Poll& p) {
             p.error = "The Korvan service is not running";
           });
         };
       },
       no_switches},
      {"never-answered",
       [](Scene& s) { s.error = "The Korvan service is not running"; },
       no_switches},
      {"share-code",
       [](Scene& s) {
         s.status = joined();
         s.deps.share = []() -> Result<protocol::ShareInfo> {
           protocol::ShareInfo info;
           info.code = "ABCD1234";
           info.role = "support";
           info.expires_at = static_cast<int64_t>(approval::unix_now()) + 15 * 60;
           info.hostname = "desk-0417";
           info.redeem_url = "https://korvan.example/r/ABCD1234";
           info.access_seconds = 7200;
           return info;
         };
         s.act = [](HostApp& app, PollHolder&) { app.start_share(); };
       },
       [](const std::vector<Drawn>& items, const std::string& where) {
         EXPECT_TRUE(drawn(items, Drawn::Kind::text, "ABCD 1234")) << where;
         EXPECT_TRUE(drawn(items, Drawn::Kind::picture, "share-qr")) << where;
       }},
      {"no-tray",
       [](Scene& s) {
         s.tray = false;
         s.status = joined();
         for (int i = 0; i < 6; ++i) s.status->sessions.push_back(session(i, presence::Activity::viewing));
       },
       [](const std::vector<Drawn>& items, const std::string& where) {
         EXPECT_TRUE(drawn(items, Drawn::Kind::text, "and 2 more - open Korvan from the applications menu")) << where;
         EXPECT_FALSE(drawn(items, Drawn::Kind::text, "from the tray")) << where;
       }},
  };
}

std::string describe(const Drawn& d) {
  return fmt::format("\"{}\" at ({:.1f}, {:.1f})-({:.1f}, {:.1f}) in {}", d.label, d.min.x, d.min.y, d.max.x, d.max.y,
                     d.window);
}

bool overlap(const Drawn& a, const Drawn& b) {
  constexpr float e = 0.5f;
  return a.min.x + e < b.max.x && b.min.x + e < a.max.x && a.min.y + e < b.max.y && b.min.y + e < a.max.y;
}

bool is_control(const Drawn& d) {
  return d.kind == Drawn::Kind::button || d.kind == Drawn::Kind::toggle || d.kind == Drawn::Kind::field;
}

// The rules every frame's drawing keeps. `scrolls`: the window scrolls, so items may lie above or
// below what shows.
void check_layout(const std::vector<Drawn>& items, bool scrolls, const std::string& where) {
  constexpr float e = 0.5f;
  for (const Drawn& d : items) {
    if (d.kind == Drawn::Kind::card) continue;
    const bool across = d.min.x >= d.visible_min.x - e && d.max.x <= d.visible_max.x + e;
    const bool down = scrolls || (d.min.y >= d.visible_min.y - e && d.max.y <= d.visible_max.y + e);
    EXPECT_TRUE(across && down) << where << ": cut by the edge of what shows: " << describe(d) << " shows ("
                                << d.visible_min.x << ", " << d.visible_min.y << ")-(" << d.visible_max.x << ", "
                                << d.visible_max.y << ")";
    if (d.card != 0) {
      for (const Drawn& c : items) {
        if (c.kind != Drawn::Kind::card || c.id != d.card) continue;
        EXPECT_TRUE(d.min.x >= c.min.x - e && d.max.x <= c.max.x + e && d.min.y >= c.min.y - e &&
                    d.max.y <= c.max.y + e)
            << where << ": out of its card: " << describe(d) << ", card " << describe(c);
      }
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    for (size_t j = i + 1; j < items.size(); ++j) {
      const Drawn& a = items[i];
      const Drawn& b = items[j];
      if (a.kind == Drawn::Kind::card || b.kind == Drawn::Kind::card || a.window != b.window) continue;
      if (a.kind == Drawn::Kind::tooltip || b.kind == Drawn::Kind::tooltip) continue;
      EXPECT_FALSE(overlap(a, b)) << where << ": " << (is_control(a) || is_control(b) ? "text over a control" : "overlap")
                                  << ": " << describe(a) << " and " << describe(b);
    }
  }
}

const Drawn* find(const std::vector<Drawn>& items, std::string_view starts) {
  for (const Drawn& d : items) {
    if (d.kind == Drawn::Kind::text && d.label.starts_with(starts)) return &d;
  }
  return nullptr;
}

class Drawing : public ::testing::TestWithParam<float> {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::Xvfb::start({.width = kScreenWidth, .height = kScreenHeight});
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    xvfb_ = started->release();
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ASSERT_TRUE(libraries::load_window_libraries());
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    std::filesystem::create_directories(KORVAN_DRAWINGS_DIR);
  }
  // GLFW is left running: terminating it unloads the GL driver, whose allocations would then be
  // reported as leaks.
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  static Deps quiet_deps() {
    Deps d;
    d.service.path = "/nonexistent/host-ui.sock";
    d.repaint = [] { glfwPostEmptyEvent(); };
    d.apply = [](const policy::HostPolicy&) -> Status { return {}; };
    d.share = []() -> Result<protocol::ShareInfo> { return fail("no share here"); };
    d.join.start_claim = []() -> Result<protocol::ClaimView> {
      return protocol::ClaimView{"https://korvan.example/c/abcdef", "12-34", 4'000'000'000};
    };
    d.join.claim_status = []() -> Result<claim::ClaimState> { return claim::ClaimState(claim::Pending{}); };
    d.join.refuse_claim = []() -> Result<claim::ClaimState> { return claim::ClaimState(claim::Refused{}); };
    d.join.join_with_code = [](const std::string&) -> Result<std::string> { return fail("no join here"); };
    d.join.join_with_claim = []() -> Result<std::string> { return fail("no join here"); };
    return d;
  }

  // Draws the state until it stands still, then checks it as it first shows, scrolled to the
  // end, and with the pointer on a switch's title; keeps the pictures.
  void draw(std::string_view name) {
    for (const State& state : states()) {
      if (state.name == name) return draw(state);
    }
    FAIL() << "no state " << name;
  }

  void draw(const State& state) {
    const float scale = GetParam();
    const std::string where = fmt::format("{} at {}x", state.name, scale);
    Scene scene;
    scene.deps = quiet_deps();
    state.make(scene);
    auto poll = std::make_shared<PollHolder>();
    (void)poll->with([&](Poll& p) {
      p.status = scene.status;
      p.error = scene.error;
    });
    HostApp app(false, poll, std::make_shared<std::atomic<bool>>(false), scene.deps);
    auto opened = Windows::open({.font_scale = scale});
    ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
    Windows& windows = **opened;
    glfwShowWindow(windows.main_window());
    NoTray tray;
    Tray* tray_ptr = scene.tray ? &tray : nullptr;

    std::function<void(ImGuiIO&)> input;
    auto frames = [&](int n) {
      for (int i = 0; i < n; ++i) {
        glfwWaitEventsTimeout(0.02);
        windows.frame(app, tray_ptr, input);
      }
    };
    auto settled = [&] {
      return !app.busy() && !(app.share_view() && app.share_view()->busy()) && !app.join_view().joining() &&
             !app.join_view().claim_worker;
    };
    auto settle = [&] {
      for (int i = 0; i < 500 && !settled(); ++i) frames(1);
      frames(6);
    };
    std::vector<Drawn> items;
    auto record = [&] {
      items.clear();
      look::set_recorder([&](const Drawn& d) { items.push_back(d); });
      frames(1);
      look::set_recorder({});
    };

    frames(4);
    settle();
    if (scene.act) {
      scene.act(app, *poll);
      settle();
    }
    windows.keep_pixels(true);
    record();
    ASSERT_FALSE(items.empty()) << where;
    check_layout(items, true, where);
    if (state.expect) state.expect(items, where);
    keep(windows, state.name, scale, "");

    // The notice bar, when it shows: nothing cut, and the window's top stays clear of it.
    if (GLFWwindow* bar = windows.bar_window()) {
      int bx = 0, by = 0, bw = 0, bh = 0, mx = 0, my = 0, mw = 0, mh = 0;
      glfwGetWindowPos(bar, &bx, &by);
      glfwGetWindowSize(bar, &bw, &bh);
      glfwGetWindowPos(windows.main_window(), &mx, &my);
      glfwGetWindowSize(windows.main_window(), &mw, &mh);
      EXPECT_FALSE(bx < mx + mw && mx < bx + bw && by < my + mh && my < by + bh)
          << where << ": the notice bar (" << bx << ", " << by << ", " << bw << " x " << bh
          << ") covers the window (" << mx << ", " << my << ", " << mw << " x " << mh << ")";
      std::vector<Drawn> in_bar;
      for (const Drawn& d : items) {
        if (d.window == "korvan-connected-notice") in_bar.push_back(d);
      }
      EXPECT_FALSE(in_bar.empty()) << where;
      check_layout(in_bar, false, where + " (bar)");
    }

    // Scrolled to the end: the footer shows whole.
    int width = 0, height = 0;
    glfwGetWindowSize(windows.main_window(), &width, &height);
    input = [&](ImGuiIO& io) {
      io.MousePos = {width / 2.0f, height / 2.0f};
      io.MouseWheel = -5;
    };
    frames(30);
    input = {};
    record();
    check_layout(items, true, where + " (scrolled)");
    const Drawn* footer = find(items, kFooter);
    ASSERT_NE(footer, nullptr) << where;
    EXPECT_TRUE(footer->min.y >= footer->visible_min.y && footer->max.y <= footer->visible_max.y)
        << where << ": scrolling does not reach the footer: " << describe(*footer) << ", the window shows down to "
        << footer->visible_max.y;
    keep(windows, state.name, scale, "-scrolled");

    // The pointer on the title with the longest description: its tooltip stays on the display.
    if (const Drawn* title = find(items, "Blank my screen while it is watched");
        title != nullptr && title->min.y >= title->visible_min.y && title->max.y <= title->visible_max.y) {
      const ImVec2 at{(title->min.x + title->max.x) / 2, (title->min.y + title->max.y) / 2};
      input = [&](ImGuiIO& io) { io.MousePos = at; };
      frames(3);
      record();
      input = {};
      const Drawn* tip = nullptr;
      for (const Drawn& d : items) {
        if (d.kind == Drawn::Kind::tooltip) tip = &d;
      }
      ASSERT_NE(tip, nullptr) << where << ": no tooltip";
      EXPECT_TRUE(tip->min.x >= 0 && tip->max.x <= width && tip->min.y >= 0 && tip->max.y <= height)
          << where << ": the tooltip leaves the window: " << describe(*tip);
      keep(windows, state.name, scale, "-tooltip");
    }
  }

  void keep(const Windows& windows, const std::string& name, float scale, std::string_view suffix) {
    const std::string base = fmt::format("{}/{}-{}x{}", KORVAN_DRAWINGS_DIR, name, scale == 1.0f ? "1" : "1.5", suffix);
    if (const auto& p = windows.main_pixels()) {
      EXPECT_TRUE(testing::write_png(base + ".png", p->width, p->height, p->rgba));
    }
    if (const auto& p = windows.bar_pixels(); p && suffix.empty()) {
      EXPECT_TRUE(testing::write_png(base + "-bar.png", p->width, p->height, p->rgba));
    }
  }

  static testing::Xvfb* xvfb_;
};

testing::Xvfb* Drawing::xvfb_ = nullptr;

TEST_P(Drawing, AQuestionFromALongName) { draw("question"); }
TEST_P(Drawing, SixSessions) { draw("six-sessions"); }
TEST_P(Drawing, TheJoinCardWithTheSettingsBelow) { draw("join-card"); }
TEST_P(Drawing, ALongErrorMessage) { draw("long-error"); }
TEST_P(Drawing, TheServiceStopped) { draw("service-stopped"); }
TEST_P(Drawing, TheServiceNeverAnswered) { draw("never-answered"); }
TEST_P(Drawing, AShareCode) { draw("share-code"); }
TEST_P(Drawing, NoStatusIcon) { draw("no-tray"); }

INSTANTIATE_TEST_SUITE_P(Scales, Drawing, ::testing::Values(1.0f, 1.5f),
                         [](const auto& info) { return info.param == 1.0f ? std::string("Default") : "Larger"; });

}  // namespace
}  // namespace korvan::host_ui::app
