#include "host_window/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "host_window/icon.h"
#include "support/async/eventually.h"
#include "support/clock/manual_clock.h"
#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"
#include "support/host_ui/fake_service.h"

namespace korvan::host_ui::app {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class FakeWindow : public WindowCommands {
 public:
  void set_visible(bool v) override { calls.push_back(v ? "show" : "hide"); }
  void focus() override { calls.push_back("focus"); }
  void move_to(platform::Point at) override { calls.push_back(fmt::format("move {} {}", at.x, at.y)); }
  void repaint_now() override { calls.push_back("repaint"); }
  bool take_close_request() override { return std::exchange(close, false); }
  void cancel_close() override { calls.push_back("cancel close"); }
  std::optional<platform::Area> work_area() override { return area; }
  std::optional<platform::Area> outer() override { return shown; }
  void set_outer_height(float h) override { calls.push_back(fmt::format("height {}", h)); }
  std::optional<platform::Area> bar_area() override { return bar; }

  std::vector<std::string> take() { return std::exchange(calls, {}); }
  std::vector<std::string> calls;
  bool close = false;
  std::optional<platform::Area> area = platform::Area{0, 0, 1440, 900};
  std::optional<platform::Area> shown;
  std::optional<platform::Area> bar;
};

class FakeTray : public Tray {
 public:
  std::vector<std::string> take_menu_events() override { return std::exchange(menu, {}); }
  void set(int style, const std::vector<uint8_t>& icon, const std::string& tooltip) override {
    EXPECT_EQ(icon, icon::rgba(32, style));
    sets.push_back(fmt::format("{} {}", style, tooltip));
  }
  std::vector<std::string> menu;
  std::vector<std::string> sets;
};

protocol::StatusSnapshot snapshot(bool connected = true) {
  protocol::StatusSnapshot s;
  s.hostname = "desk";
  s.server = "https://agents.example:443";
  s.connected = connected;
  s.enrolled = true;
  return s;
}

class HostAppTest : public ::testing::Test {
 protected:
  HostApp make(bool from_service, std::function<Status(const policy::HostPolicy&)> apply = {}) {
    Deps deps;
    deps.clock = &clock;
    deps.apply = apply ? std::move(apply) : [](const policy::HostPolicy&) { return Status{}; };
    return HostApp(from_service, poll, show, std::move(deps));
  }
  void status(const protocol::StatusSnapshot& s) {
    (void)poll->with([&](Poll& p) {
      p.status = s;
      p.error.reset();
    });
  }
  void poll_error(std::string text) {
    (void)poll->with([&](Poll& p) { p.error = std::move(text); });
  }
  bool refresh() {
    return poll->with([](Poll& p) { return std::exchange(p.refresh, false); }).value_or(false);
  }

  ManualClock clock;
  std::shared_ptr<PollHolder> poll = std::make_shared<PollHolder>();
  std::shared_ptr<std::atomic<bool>> show = std::make_shared<std::atomic<bool>>(false);
  FakeWindow window;
  FakeTray tray;
};

TEST_F(HostAppTest, FromTheServiceFramesOneAndTwoRepaintAndThreeHides) {
  HostApp app = make(true);
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre("repaint"));
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre("repaint"));
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre("hide"));
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre());
}

TEST_F(HostAppTest, MenuAndSecondStartShowAndPlaceOnce) {
  HostApp app = make(true);
  for (int i = 0; i < 3; ++i) app.logic(window, &tray);
  window.take();
  tray.menu = {"something else", std::string(kOpenItem)};
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre("move 984 34", "show", "focus", "repaint"));
  show->store(true);
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre("show", "focus", "repaint"));
  EXPECT_FALSE(show->load());
}

TEST_F(HostAppTest, StartedByHandNeitherHidesNorPlaces) {
  HostApp app = make(false);
  app.logic(window, &tray);
  show->store(true);
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre("show", "focus", "repaint"));
}

TEST_F(HostAppTest, FirstPositionFollowsTheWorkArea) {
  EXPECT_EQ(platform::first_position(platform::Area{0, 0, 1440, 900}), (platform::Point{984, 34}));
  EXPECT_EQ(platform::first_position(platform::Area{100, 28, 1440, 900}), (platform::Point{1084, 62}));
  EXPECT_EQ(platform::first_position(platform::Area{0, 0, 472, 900}), (platform::Point{40, 40}));
  EXPECT_EQ(platform::first_position(std::nullopt), (platform::Point{40, 40}));
}

TEST_F(HostAppTest, CloseHides) {
  HostApp app = make(false);
  window.close = true;
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre("cancel close", "hide"));
}

TEST_F(HostAppTest, PolicyAdoption) {
  HostApp app = make(false);
  protocol::StatusSnapshot s = snapshot();
  s.policy.files = false;
  status(s);
  app.logic(window, &tray);
  EXPECT_FALSE(app.draft().files);

  // An edit is kept across polls while the service's policy changes under it.
  app.draft().power = false;
  s.policy.commands = false;
  s.policy.updated_by = "root";
  status(s);
  app.logic(window, &tray);
  EXPECT_FALSE(app.draft().power);
  EXPECT_TRUE(app.draft().commands);
  EXPECT_EQ(app.saved(), s.policy);

  // Edited back to the saved switches: the draft follows the service again.
  app.draft().power = true;
  app.draft().commands = false;
  s.policy.screen = false;
  status(s);
  app.logic(window, &tray);
  EXPECT_EQ(app.draft(), s.policy);
}

TEST_F(HostAppTest, ApplySuccessCopiesTheDraftAndShowsAppliedForEightSeconds) {
  std::atomic<int> applied{0};
  HostApp app = make(false, [&](const policy::HostPolicy& p) {
    EXPECT_FALSE(p.files);
    ++applied;
    return Status{};
  });
  status(snapshot());
  app.logic(window, &tray);
  app.draft().files = false;
  app.apply();
  app.apply();  // one worker at a time
  EXPECT_TRUE(app.busy());
  ASSERT_TRUE(testing::eventually([&] {
    app.logic(window, &tray);
    return !app.busy();
  }));
  EXPECT_EQ(applied.load(), 1);
  ASSERT_TRUE(app.message());
  EXPECT_EQ(app.message()->text, "Applied.");
  EXPECT_FALSE(app.message()->is_error);
  EXPECT_FALSE(app.saved().files);
  EXPECT_FALSE(app.draft().files);
  // The poll from before the change is not adopted while the refresh is pending.
  app.logic(window, &tray);
  EXPECT_FALSE(app.draft().files);
  protocol::StatusSnapshot confirmed = snapshot();
  confirmed.policy.files = false;
  confirmed.policy.updated_by = "ana";
  status(confirmed);
  EXPECT_TRUE(refresh());  // what the poller clears when it stores a status
  app.logic(window, &tray);
  EXPECT_EQ(app.saved(), confirmed.policy);
  EXPECT_EQ(app.draft(), confirmed.policy);
  clock.advance(8s);
  app.logic(window, &tray);
  EXPECT_TRUE(app.message());
  clock.advance(1ms);
  app.logic(window, &tray);
  EXPECT_FALSE(app.message());
}

TEST_F(HostAppTest, ApplyFailureOrCrashBecomesTheMessageAndKeepsTheEdit) {
  struct Case {
    std::function<Status(const policy::HostPolicy&)> step;
    std::string message;
  };
  const Case cases[] = {
      {[](const policy::HostPolicy&) -> Status { return fail("The administrator prompt was dismissed."); },
       "The administrator prompt was dismissed."},
      {[](const policy::HostPolicy&) -> Status { throw std::runtime_error("boom"); }, "the apply step crashed"},
  };
  for (const Case& c : cases) {
    HostApp app = make(false, c.step);
    status(snapshot());
    app.logic(window, &tray);
    app.draft().files = false;
    app.apply();
    ASSERT_TRUE(testing::eventually([&] {
      app.logic(window, &tray);
      return !app.busy();
    }));
    ASSERT_TRUE(app.message());
    EXPECT_EQ(app.message()->text, c.message);
    EXPECT_TRUE(app.message()->is_error);
    EXPECT_FALSE(app.draft().files);
    EXPECT_TRUE(app.saved().files);
  }
}

TEST_F(HostAppTest, TrayStyleAndTooltipAreSetOnlyOnChange) {
  HostApp app = make(false);
  app.logic(window, &tray);  // no status yet: nothing
  EXPECT_THAT(tray.sets, ElementsAre());
  protocol::StatusSnapshot s = snapshot(false);
  status(s);
  app.logic(window, &tray);
  app.logic(window, &tray);
  s.connected = true;
  status(s);
  app.logic(window, &tray);
  presence::RemoteSession r;
  r.id = "1";
  r.activity = presence::Activity::terminal;
  r.who = "Ana";
  s.sessions = {r};
  status(s);
  app.logic(window, &tray);
  app.logic(window, &tray);
  // The service stops answering: the lists count as empty, the last connected flag stays.
  poll_error("The Korvan service is not running");
  app.logic(window, &tray);
  EXPECT_THAT(tray.sets, ElementsAre("1 Korvan - not connected", "0 Korvan - connected",
                                     "2 Korvan - Ana has a terminal open on this computer", "0 Korvan - connected"));
}

TEST_F(HostAppTest, TheBarFollowsQuestionsAndTheNoticeSwitch) {
  HostApp app = make(false);
  protocol::StatusSnapshot s = snapshot();
  presence::RemoteSession r;
  r.id = "1";
  r.activity = presence::Activity::viewing;
  s.sessions = {r};
  status(s);
  app.logic(window, &tray);
  ASSERT_TRUE(app.bar());
  EXPECT_EQ(app.bar()->height, 50);
  s.policy.notice = false;
  status(s);
  app.logic(window, &tray);
  EXPECT_FALSE(app.bar());
  approval::Asking q;
  q.id = "9";
  s.asking = {q};
  status(s);
  app.logic(window, &tray);
  ASSERT_TRUE(app.bar());
  EXPECT_EQ(app.bar()->height, 52);
  // A failing poll feeds empty lists: no bar.
  poll_error("The Korvan service is not running");
  app.logic(window, &tray);
  EXPECT_FALSE(app.bar());
}

TEST_F(HostAppTest, APoisonedPollReadsAsStatusUnavailable) {
  HostApp app = make(false);
  poll->poison();
  app.logic(window, &tray);
  EXPECT_EQ(app.last_poll().error, "status unavailable");
  EXPECT_FALSE(app.last_poll().status);
}

TEST_F(HostAppTest, NoticeRefreshReachesThePoll) {
  HostApp app = make(false);
  (void)app.notice().with([](notice::State& s) { s.refresh = true; });
  app.logic(window, &tray);
  EXPECT_TRUE(refresh());
}

TEST_F(HostAppTest, WithoutATrayTheWindowStillRuns) {
  HostApp app = make(true);
  status(snapshot());
  for (int i = 0; i < 4; ++i) app.logic(window, nullptr);
  EXPECT_FALSE(app.hide_pending());
}

// The status query and the poller against the fake service.
TEST(QueryStatus, MapsEachOutcome) {
  testing::FakeHostService service;
  protocol::StatusSnapshot s = snapshot();
  service.answer(protocol::write_response(protocol::response::Status{s}));
  service.answer("{\"type\":\"error\",\"message\":\"Not now.\"}\n");
  service.answer("{\"type\":\"ended\"}\n");
  service.answer("{\"type\":\"status\",\"hostname\":");
  service.answer("\x01\x02garbage\n");
  EXPECT_EQ(query_status().value(), s);
  EXPECT_EQ(query_status().error().full(), "Not now.");
  EXPECT_EQ(query_status().error().full(), "unexpected reply");
  EXPECT_THAT(query_status().error().full(), StartsWith("The Korvan service is not running: unreadable reply"));
  EXPECT_THAT(query_status().error().full(), StartsWith("The Korvan service is not running: unreadable reply"));
  EXPECT_THAT(service.requests()[0], StartsWith("{\"type\":\"status\",\"version\":\"0.1.129\",\"shows_requests\":true}"));
}

TEST(QueryStatus, NoServiceAndASilentOne) {
  testing::FakeHostService service;
  service.stay_silent();
  client::Options quick;
  quick.timeout = 200ms;
  EXPECT_THAT(query_status(quick).error().full(),
              StartsWith("The Korvan service is not running: waiting for the service to answer"));
  testing::ScopedEnv gone("QUILLMAR_RUNTIME_DIR", "/nonexistent-korvan-test");
  EXPECT_THAT(query_status().error().full(),
              StartsWith("The Korvan service is not running: connecting to the Korvan service - is it running?"));
}

TEST(Poller, StoresEachOutcomeKeepsTheLastSnapshotAndRepaints) {
  testing::FakeHostService service;
  std::atomic<int> served{0};
  std::atomic<bool> up{true};
  protocol::StatusSnapshot s = snapshot();
  service.respond([&](const std::string&) -> std::string {
    ++served;
    if (!up) return "";
    return protocol::write_response(protocol::response::Status{s});
  });
  auto poll = std::make_shared<PollHolder>();
  std::atomic<int> repaints{0};
  Poller poller(poll, [&] { ++repaints; });
  ASSERT_TRUE(testing::eventually([&] { return poll->with([](Poll& p) { return p.status.has_value(); }).value(); }));
  // The poller stores what it read, then asks for a repaint.
  EXPECT_TRUE(testing::eventually([&] { return repaints.load() >= 1; }));
  up = false;
  // A refresh request makes the next poll come within a step rather than 2 s.
  (void)poll->with([](Poll& p) { p.refresh = true; });
  ASSERT_TRUE(testing::eventually([&] { return poll->with([](Poll& p) { return p.error.has_value(); }).value(); }));
  poll->with([&](Poll& p) {
    EXPECT_EQ(p.status, s);
    EXPECT_EQ(*p.error, "The Korvan service is not running");
    EXPECT_FALSE(p.refresh);
  });
}

// The poller's thread, which calls `repaint`, is switched in for a poll or a refresh and never
// only to look whether one is due: the hidden window's cost is its polls.
TEST(Poller, SleepsBetweenPollsUntilARefreshWakesIt) {
  testing::FakeHostService service;
  std::atomic<int> served{0};
  const protocol::StatusSnapshot s = snapshot();
  service.respond([&](const std::string&) {
    ++served;
    return protocol::write_response(protocol::response::Status{s});
  });
  auto poll = std::make_shared<PollHolder>();
  std::atomic<pid_t> thread{0};
  std::atomic<int> repaints{0};
  Poller poller(poll, [&] {
    thread = ::gettid();
    ++repaints;
  });
  ASSERT_TRUE(testing::eventually([&] { return repaints.load() >= 1; }));
  auto switches = [&] {
    std::ifstream in(fmt::format("/proc/self/task/{}/status", thread.load()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    }
    return -1L;
  };
  const long before = switches();
  const int polls_before = served.load();
  // Shorter than the 2 s between polls; a loaded machine may fit one in all the same.
  std::this_thread::sleep_for(1s);
  const long slept = switches() - before;
  const int polls = served.load() - polls_before;
  // Going to sleep after the first poll is one switch; each poll a few more.
  EXPECT_LE(slept, 2 + 8 * polls) << polls << " polls";

  (void)poll->with([](Poll& p) { p.refresh = true; });
  EXPECT_TRUE(testing::eventually([&] { return served.load() > polls_before + polls; }));
}

TEST(Trace, AppendsLinesAndIgnoresAMissingFolder) {
  testing::TempDir dir;
  {
    testing::ScopedEnv env("KORVAN_UI_TRACE", (dir.path() / "trace.txt").string());
    trace("one");
    trace("two");
  }
  EXPECT_EQ(testing::read_file(dir.path() / "trace.txt"), "one\ntwo\n");
  testing::ScopedEnv env("KORVAN_UI_TRACE", (dir.path() / "missing" / "trace.txt").string());
  trace("three");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

// The notice bar stays above every window; where it would cover the window (its title bar with
// it), the window goes beside the bar when the screen has room, else below it, made shorter to
// stay on the work area.
TEST(ClearOfBar, BesideOrBelowTheBar) {
  const platform::Area small{0, 0, 1024, 768};
  const platform::Area wide{0, 0, 1440, 900};
  EXPECT_FALSE(clear_of_bar({0, 210, 440, 558}, {252, 32, 520, 170}, small, 480));
  auto beside = clear_of_bar({900, 34, 440, 610}, {460, 32, 520, 80}, wide, 480);
  ASSERT_TRUE(beside);
  EXPECT_EQ(std::tuple(beside->x, beside->y, beside->width, beside->height), std::tuple(992.f, 34.f, 440.f, 610.f));
  auto below = clear_of_bar({568, 34, 440, 610}, {252, 32, 520, 80}, small, 480);
  ASSERT_TRUE(below);
  EXPECT_EQ(std::tuple(below->x, below->y, below->width, below->height), std::tuple(568.f, 120.f, 440.f, 610.f));
  auto shorter = clear_of_bar({568, 34, 440, 610}, {252, 32, 520, 170}, small, 480);
  ASSERT_TRUE(shorter);
  EXPECT_EQ(std::tuple(shorter->y, shorter->height), std::tuple(210.f, 558.f));
  auto least = clear_of_bar({568, 34, 440, 610}, {252, 32, 520, 300}, small, 480);
  ASSERT_TRUE(least);
  EXPECT_EQ(std::tuple(least->y, least->height), std::tuple(340.f, 480.f));
}

// Once for each place of the bar, and only while the window shows: the person may still move
// the window anywhere afterwards.
TEST_F(HostAppTest, TheWindowMovesClearOfTheBarOncePerPlace) {
  HostApp app = make(false);
  window.area = platform::Area{0, 0, 1024, 768};
  window.bar = platform::Area{252, 32, 520, 80};
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre());  // hidden
  window.shown = platform::Area{568, 34, 440, 610};
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre("move 568 120"));
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre());
  window.bar = platform::Area{252, 32, 520, 170};
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre("move 568 210", "height 558"));
  window.bar.reset();
  app.logic(window, &tray);
  EXPECT_THAT(window.take(), ElementsAre());
}

}  // namespace
}  // namespace korvan::host_ui::app
