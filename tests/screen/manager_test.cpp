// The screen session manager with a scripted capture source and a recording input sink: the
// commands and their answers, opening (age, withdrawal, consent, the build racing a CLOSE), remote
// input, the capture loop, the watchdog, the end action and closing everything.
#include "screen/manager.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "approval/approvals.h"
#include "approval/ask_first.h"
#include "async/task.h"
#include "base/text.h"
#include "presence/presence.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"
#include "support/screen/fake_capture.h"

namespace korvan::screen::session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kOpen = "__QUILLMAR_SCREEN_OPEN__|";
constexpr std::string_view kInput = "__QUILLMAR_SCREEN_INPUT__|";

std::string input(std::string_view id, std::string_view json) { return std::string(kInput) + std::string(id) + "|" + std::string(json); }

class Screens : public ::testing::Test {
 protected:
  Screens() {
    spdlog::set_level(spdlog::level::debug);  // some rules speak at DEBUG
    auto [frames, frames_rx] = frame_queue();
    frames_rx_.emplace(std::move(frames_rx));
    auto [displays, displays_rx] = async::unbounded<DisplayReport>();
    displays_rx_.emplace(std::move(displays_rx));
    auto [reports, reports_rx] = async::unbounded<ScreenReport>();
    reports_rx_.emplace(std::move(reports_rx));
    script->displays = {{"1", "One", 1920, 1080, 0, 0, true, 1.0}, {"2", "Two", 1280, 1024, 1920, 0, false, 2.0}};
    script->switchable = {"1", "2"};
    make_manager(std::move(frames), std::move(displays));
    manager->with_reports(std::move(reports));
  }
  ~Screens() override {
    testing::run_task(rt, manager->close_all());
    rt.shutdown();
    spdlog::set_level(old_level_);
  }

  void make_manager(FrameSender frames, async::UnboundedSender<DisplayReport> displays) {
    manager = ScreenManager::create(std::move(frames), std::move(displays), clock);
    manager->capture_factory = testing::capture_factory(script);
    manager->sink_factory = testing::sink_factory(sink);
    manager->presence = registry;
    manager->server_clock = &server_time;
  }

  Result<std::string> run(const std::string& command) { return testing::run_task(rt, manager->handle_command(command)); }
  std::string ok(const std::string& command) {
    Result<std::string> r = run(command);
    EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error().full());
    return r ? *r : std::string();
  }
  std::string error(const std::string& command) {
    Result<std::string> r = run(command);
    EXPECT_FALSE(r) << command << " answered " << (r ? *r : "");
    return r ? std::string() : r.error().full();
  }
  async::JoinHandle<Result<std::string>> start(const std::string& command) {
    return async::spawn(rt.executor(), manager->handle_command(command));
  }
  Result<std::string> finish(async::JoinHandle<Result<std::string>>& handle) {
    return testing::run_task(rt, handle.join()).value();
  }
  size_t sessions() { return testing::run_task(rt, manager->session_count()); }

  int64_t now_ms() const { return text::unix_millis(clock.system_now()); }
  // Puts the server's clock `offset_ms` ahead of this computer's.
  void server_offset(int64_t offset_ms) { server_time.observe(now_ms() + offset_ms, now_ms(), now_ms()); }

  // Waits until the loop has made `n` capture calls in all.
  void wait_calls(size_t n) {
    ASSERT_TRUE(testing::eventually([&] { return script->next_frame_calls() >= n; })) << script->next_frame_calls();
  }
  // One more loop cycle: the pause ends and the next capture call is made.
  void cycle() {
    size_t before = script->next_frame_calls();
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    clock.advance(100ms);
    wait_calls(before + 1);
  }
  std::vector<ScreenFrameOut> frames() {
    std::vector<ScreenFrameOut> out;
    while (auto f = frames_rx_->try_receive()) out.push_back(std::move(*f));
    return out;
  }
  std::vector<DisplayReport> display_reports() {
    std::vector<DisplayReport> out;
    while (auto r = displays_rx_->try_receive()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<ScreenReport> screen_reports() {
    std::vector<ScreenReport> out;
    while (auto r = reports_rx_->try_receive()) out.push_back(std::move(*r));
    return out;
  }
  std::vector<bool> asks() {
    std::lock_guard lock(script->mu);
    return script->keyframe_asks;
  }

  spdlog::level::level_enum old_level_ = spdlog::get_level();
  log::Capture logs;
  ManualClock clock;
  async::Runtime rt;
  server_clock::ServerClock server_time;
  std::shared_ptr<presence::Presence> registry = presence::Presence::create(clock);
  std::shared_ptr<testing::CaptureScript> script = std::make_shared<testing::CaptureScript>();
  std::shared_ptr<testing::SinkRecord> sink = std::make_shared<testing::SinkRecord>();
  std::shared_ptr<ScreenManager> manager;
  std::optional<FrameReceiver> frames_rx_;
  std::optional<async::Receiver<DisplayReport>> displays_rx_;
  std::optional<async::Receiver<ScreenReport>> reports_rx_;
};

// --- The commands and their answers ---

TEST_F(Screens, CommandsAnswerAsTheTableSays) {
  ASSERT_EQ(ok("__QUILLMAR_SCREEN_OPEN__|s1|1"), "Screen session s1 opened");
  struct Case {
    std::string command;
    std::string answer;  // empty: `error` is expected
    std::string error;
  };
  const std::string sas = "Ctrl+Alt+Delete is a Windows sequence; this host does not have one";
  const std::vector<Case> cases = {
      {"__QUILLMAR_SCREEN_OPEN__", "", "Unknown screen command: __QUILLMAR_SCREEN_OPEN__"},
      {"__QUILLMAR_SCREEN_BLINK__|s1", "", "Unknown screen command: __QUILLMAR_SCREEN_BLINK__|s1"},
      {"__QUILLMAR_SCREEN_OPEN__|s1|1", "", "Screen session s1 already open"},
      {"__QUILLMAR_SCREEN_OPEN__||1", "", "Invalid screen open format, expected sessionID|inputEnabled"},
      {"__QUILLMAR_SCREEN_OPEN__|", "", "Invalid screen open format, expected sessionID|inputEnabled"},
      {"__QUILLMAR_SCREEN_KEYFRAME__|s1", "Keyframe requested for s1", ""},
      {"__QUILLMAR_SCREEN_KEYFRAME__|abc|x", "", "Unknown screen session: abc|x"},
      {"__QUILLMAR_SCREEN_DISPLAY__|s1", "", "Invalid set-display format, expected sessionID|displayID"},
      {"__QUILLMAR_SCREEN_DISPLAY__|nope|1", "", "Unknown screen session: nope"},
      {"__QUILLMAR_SCREEN_DISPLAY__|s1|9", "", "Unknown display: 9"},
      {"__QUILLMAR_SCREEN_DISPLAY__|s1|2|extra", "Display set to 2", ""},
      {"__QUILLMAR_SCREEN_PRIVACY__|s1|0|0", "Privacy set: blank false, lock false", ""},
      {"__QUILLMAR_SCREEN_PRIVACY__|s1|1|0", "", "blanking and locking the screen work on Windows computers for now"},
      {"__QUILLMAR_SCREEN_PRIVACY__|s1|0|1", "", "blanking and locking the screen work on Windows computers for now"},
      {"__QUILLMAR_SCREEN_PRIVACY__|nope|1|1", "", "Unknown screen session: nope"},
      {"__QUILLMAR_SCREEN_PRIVACY__|s1|0", "", "Invalid privacy format, expected sessionID|blank|lock"},
      {"__QUILLMAR_SCREEN_PRIVACY__|s1|0|0|0", "", "Invalid privacy format, expected sessionID|blank|lock"},
      {"__QUILLMAR_SCREEN_PRIVACY__||0|0", "", "Invalid privacy format, expected sessionID|blank|lock"},
      {"__QUILLMAR_SCREEN_PRIVACY__|s1|true|0", "", "Invalid privacy flag: \"true\""},
      {"__QUILLMAR_SCREEN_PERMISSION__|s1", "", "Invalid permission format, expected sessionID|flag"},
      {"__QUILLMAR_SCREEN_PERMISSION__|nope|1", "", "Unknown screen session: nope"},
      {input("s1", R"({"type":"secure_attention"})"), "", sas},
      {input("s1", R"({"type":"enable_secure_attention"})"), "", sas},
      {input("s1", R"({"type":"key_down","keyCode":"KeyA"})"), "Injected key_down", ""},
      {input("s1", R"({"type":"pointer_move","pointerX":7.5,"pointerY":-3e300})"), "Injected pointer_move", ""},
      {input("s1", R"({"type":"key_down","keyCode":5})"), "", "Invalid input event: "},
      {input("s1", "\xff\xfe{"), "", "Invalid input event: "},
      {std::string(kInput) + "s1", "", "Invalid input format, expected sessionID|json"},
      {input("nope", R"({"type":"key_down"})"), "", "Unknown screen session: nope"},
      {"__QUILLMAR_SCREEN_PERMISSION__|s1|true", "Input control set to false", ""},
      {input("s1", R"({"type":"key_up","keyCode":"KeyA"})"), "", "Input control is not enabled for session s1"},
      {"__QUILLMAR_SCREEN_PERMISSION__|s1|1", "Input control set to true", ""},
      {input("s1", R"({"type":"key_up","keyCode":"KeyA"})"), "Injected key_up", ""},
      {"__QUILLMAR_SCREEN_CLOSE__|s1", "Screen session s1 closed", ""},
      {"__QUILLMAR_SCREEN_CLOSE__|s1", "Screen session s1 was not open", ""},
      {"__QUILLMAR_SCREEN_OPEN__|s1", "",
       "screen session s1 was closed before its open was handled, so it was not started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Result<std::string> r = run(c.command);
    if (!c.answer.empty()) {
      ASSERT_TRUE(r) << r.error().full();
      EXPECT_EQ(*r, c.answer);
    } else {
      ASSERT_FALSE(r) << *r;
      if (c.error.ends_with(": ")) {
        EXPECT_THAT(r.error().full(), ::testing::StartsWith(c.error));
      } else {
        EXPECT_EQ(r.error().full(), c.error);
      }
    }
  }
  // The pointer event was injected as sent, into the display switched to; the sink clamps.
  auto injected = sink->all();
  ASSERT_EQ(injected.size(), 3u);
  EXPECT_EQ(injected[1].event.pointer_x, 7.5);
  EXPECT_EQ(injected[1].geometry, (input::DisplayGeometry{1920, 0, 1280, 1024}));
}

TEST_F(Screens, OnlySecureAttentionInputOwesAnAnswer) {
  struct Case {
    std::string command;
    bool owes;
  };
  const std::vector<Case> cases = {
      {input("s", R"({"type":"secure_attention"})"), true},
      {input("s", R"({"type":"enable_secure_attention"})"), true},
      {input("a|b", R"({"type":"secure_attention"})"), false},  // the JSON is "b|{...}"
      {input("s", R"({"type":"key_down","keyCode":"KeyA"})"), false},
      {input("s", R"({"type":"key_down","text":"secure_attention"})"), false},
      {input("s", R"({"type":"secure_attention")"), false},
      {std::string(kInput) + "no-bar secure_attention", false},
      {"__QUILLMAR_SCREEN_CLOSE__|s|secure_attention", false},
  };
  for (const Case& c : cases) EXPECT_EQ(input_event_owes_an_answer(c.command), c.owes) << c.command;
}

TEST_F(Screens, DisplayReportsCarryTheWindowsSentence) {
  ok("__QUILLMAR_SCREEN_OPEN__|s1|0");
  auto reports = display_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].session_id, "s1");
  EXPECT_EQ(reports[0].displays, script->displays);
  EXPECT_EQ(reports[0].attention, "Ctrl+Alt+Delete is a Windows sequence; this host does not have one");
  EXPECT_FALSE(reports[0].can_enable_attention);
  EXPECT_FALSE(reports[0].screen_unreadable);
  EXPECT_TRUE(logs.contains("INFO",
                            "Screen session s1: Ctrl+Alt+Delete is not available on this host: Ctrl+Alt+Delete is a "
                            "Windows sequence; this host does not have one"));
}

TEST_F(Screens, ADisplayListedOnlyAfterTheOpenIsUnknown) {
  ok("__QUILLMAR_SCREEN_OPEN__|s1|1");
  {
    std::lock_guard lock(script->mu);
    script->displays.push_back({"3", "Late", 800, 600, 0, 1080, false, 1.0});
  }
  EXPECT_EQ(error("__QUILLMAR_SCREEN_DISPLAY__|s1|3"), "Unknown display: 3");
}

TEST_F(Screens, ASourceWithNoDisplayOpensWithoutGeometryAndRefusesPointerInput) {
  script->displays.clear();
  ok("__QUILLMAR_SCREEN_OPEN__|s1|1");
  EXPECT_EQ(logs.count("Screen session s1: the host reported no usable display geometry (0x0); pointer input will be "
                       "refused until the session is reopened"),
            1u);
  EXPECT_EQ(error(input("s1", R"({"type":"pointer_move","pointerX":0.5,"pointerY":0.5})")),
            "the captured display reported no size (0x0), so pointer input cannot be placed; reopen the session once "
            "the screen is awake");
  EXPECT_EQ(ok(input("s1", R"({"type":"key_down","keyCode":"KeyA"})")), "Injected key_down");
  wait_calls(1);
  auto f = frames();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0].display_id, "0");
}

TEST_F(Screens, OpenFieldsAreReadLeniently) {
  auto r = opening::OpenRequest::parse("s9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->session_id, "s9");
  EXPECT_FALSE(r->input_enabled);
  EXPECT_FALSE(r->requested);
  EXPECT_FALSE(r->requested_at);
  EXPECT_FALSE(r->requester);
  r = opening::OpenRequest::parse("s9|1|| 7 |");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->input_enabled);
  EXPECT_FALSE(r->requested);
  EXPECT_EQ(r->requested_at, 7);
  EXPECT_FALSE(r->requester);
  r = opening::OpenRequest::parse("s9|true|+12|-5|QW5h|more");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->input_enabled);
  EXPECT_EQ(r->requested, 12u);
  EXPECT_EQ(r->requested_at, -5);
  EXPECT_EQ(r->requester, "Ana");
  for (std::string_view bad : {"s|1|-1|x", "s|1|99999999999|+-3", "s|1|1e3|9999999999999999999999"}) {
    r = opening::OpenRequest::parse(bad);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->requested) << bad;
    EXPECT_FALSE(r->requested_at) << bad;
  }
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_OPEN__|s1|1|42|" + std::to_string(now_ms())), "Screen session s1 opened");
  EXPECT_EQ(script->last_requested, 42u);
}

// --- Opening: age, withdrawal, consent, the build ---

TEST_F(Screens, TheAgeRuleUsesTheSmallerAgeAndExplainsTheClocks) {
  const std::string no_heartbeat =
      "by this host's clock, with no heartbeat yet to say how far the server's is from it - if it was asked for just "
      "now, this host's clock is ahead";
  // Without a heartbeat: 30000 ms opens, 30001 ms does not.
  EXPECT_EQ(ok(std::string(kOpen) + "a|0||" + std::to_string(now_ms() - 30000)), "Screen session a opened");
  Result<std::string> r = run(std::string(kOpen) + "b|0||" + std::to_string(now_ms() - 30001));
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().has<opening::UnwantedOpen>());
  EXPECT_EQ(r.error().full(),
            "screen session b was asked for 30.0s ago, and an open is carried out only within 30s of being asked for: "
            "whoever asked has long been told the host refused. (" +
                no_heartbeat + ")");
  // The server is 1.5 s behind: a request 31.6 s old by this clock is 30.1 s old by the server's.
  server_offset(-1500);
  r = run(std::string(kOpen) + "c|0||" + std::to_string(now_ms() - 31600));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().full(), HasSubstr("was asked for 30.1s ago"));
  EXPECT_THAT(r.error().full(), ::testing::EndsWith(
                                    "(by this host's clock and by the server's, which its heartbeats put 1.5s behind it)"));
  // 31.5 s by this clock is 30.0 s by the server's: it opens.
  EXPECT_EQ(ok(std::string(kOpen) + "d|0||" + std::to_string(now_ms() - 31500)), "Screen session d opened");
  // Two seconds in the future (by the smaller age) opens, and the log says how far.
  server_offset(0);
  EXPECT_EQ(ok(std::string(kOpen) + "e|1||" + std::to_string(now_ms() + 2000)), "Screen session e opened");
  EXPECT_TRUE(logs.contains("INFO",
                            "Screen session e opened (input_enabled=true, asked for 2.0s from now, so the clock it was "
                            "read by is behind the server's by at least that)"));
  EXPECT_TRUE(logs.contains("INFO", "Screen session a opened (input_enabled=false, asked for 30.0s ago)"));
}

TEST_F(Screens, AnOpenTooOldOnceItsSourceIsBuiltIsRefusedAndLeavesNothing) {
  script->hold_build = true;
  auto open = start(std::string(kOpen) + "s1|0||" + std::to_string(now_ms() - 20000));
  ASSERT_TRUE(testing::eventually([&] { std::lock_guard l(script->mu); return script->builds == 1; }));
  clock.advance(11s);
  script->release_build();
  Result<std::string> r = finish(open);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().has<opening::UnwantedOpen>());
  EXPECT_THAT(r.error().full(), ::testing::StartsWith("screen session s1 was ready to open, asked for 31.0s ago"));
  EXPECT_EQ(sessions(), 0u);
  EXPECT_TRUE(registry->all().empty());
  EXPECT_TRUE(testing::eventually([&] { return script->alive() == 0; }));
}

TEST(Withdrawn, KeepsIdsFor120SecondsAndAtMost256) {
  opening::Withdrawn w;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (int i = 0; i < 256; ++i) w.remember("id" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(w.size(), 256u);
  w.remember("one-more", t0 + 1s);
  EXPECT_EQ(w.size(), 256u);
  EXPECT_FALSE(w.contains("id0", t0 + 1s));
  EXPECT_TRUE(w.contains("id1", t0 + 1s));
  EXPECT_TRUE(w.contains("one-more", t0 + 1s));
  // Remembering an id again moves it to the back.
  w.remember("id1", t0 + 2s);
  EXPECT_TRUE(w.contains("id1", t0 + 121s));
  EXPECT_FALSE(w.contains("id2", t0 + 121s));
}

TEST_F(Screens, AClosedIdCanOpenAgainAfter120Seconds) {
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_CLOSE__|late"), "Screen session late was not open");
  EXPECT_TRUE(logs.contains("DEBUG", "Screen session late was not open; an OPEN for it arriving now will be refused"));
  clock.advance(119s);
  Result<std::string> r = run("__QUILLMAR_SCREEN_OPEN__|late");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<opening::UnwantedOpen>());
  clock.advance(1s);
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_OPEN__|late"), "Screen session late opened");
}

TEST_F(Screens, ACloseWhileTheSourceIsBuiltAbandonsTheOpenEitherWay) {
  for (bool build_fails : {false, true}) {
    SCOPED_TRACE(build_fails ? "failing build" : "good build");
    const std::string id = build_fails ? "bad" : "good";
    {
      std::lock_guard lock(script->mu);
      script->hold_build = true;
      script->build_error = build_fails ? std::optional<std::string>("no screen here") : std::nullopt;
      script->builds = 0;
    }
    auto open = start(std::string(kOpen) + id + "|1");
    ASSERT_TRUE(testing::eventually([&] { std::lock_guard l(script->mu); return script->builds == 1; }));
    EXPECT_EQ(error(std::string(kOpen) + id), "Screen session " + id + " is already opening");
    EXPECT_EQ(ok("__QUILLMAR_SCREEN_CLOSE__|" + id), "Screen session " + id + " was still opening, and will not open");
    script->release_build();
    Result<std::string> r = finish(open);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has<opening::UnwantedOpen>());
    EXPECT_EQ(r.error().full(), "screen session " + id +
                                    " was closed while it was opening, so it was abandoned before it started capturing (" +
                                    (build_fails ? "no screen here" : "its capture was ready") + ")");
    EXPECT_EQ(sessions(), 0u);
    EXPECT_TRUE(registry->all().empty());
    EXPECT_TRUE(testing::eventually([&] { return script->alive() == 0; }));
  }
}

TEST_F(Screens, ABuildThatFailsOrThrowsIsReportedUnderTheOpenContext) {
  script->build_error = "no display server";
  EXPECT_EQ(error("__QUILLMAR_SCREEN_OPEN__|x"), "cannot open a screen session on this host: no display server");
  script->build_error.reset();
  script->build_throws = "boom";
  EXPECT_EQ(error("__QUILLMAR_SCREEN_OPEN__|x"),
            "cannot open a screen session on this host: building the capture source failed: boom");
  script->build_throws.reset();
  // Nothing was left pending.
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_OPEN__|x"), "Screen session x opened");
}

class Consent : public Screens {
 protected:
  Consent() {
    policy::HostPolicy p;
    p.ask = true;
    policy->replace(p);
    approvals->window_seen(std::nullopt);
    manager->gate = approval::AskFirst{policy, approvals, 20s};
  }
  // Starts a command and returns once its question is waiting.
  async::JoinHandle<Result<std::string>> start_asking(const std::string& command) {
    size_t before = approvals->waiting_for(std::nullopt).size();
    auto handle = start(command);
    EXPECT_TRUE(testing::eventually([&] { return approvals->waiting_for(std::nullopt).size() > before; }));
    return handle;
  }
  std::string question() { return approvals->waiting_for(std::nullopt).front().id; }

  policy::PolicyHandle policy = std::make_shared<policy::LockedPolicy>();
  std::shared_ptr<approval::Approvals> approvals = approval::Approvals::create(clock);
};

TEST_F(Consent, ARefusalOrSilenceAtTheComputerRefusesTheOpen) {
  for (bool declined : {true, false}) {
    const std::string id = declined ? "no" : "silent";
    auto open = start_asking(std::string(kOpen) + id + "|1|||QW5h");
    EXPECT_EQ(approvals->waiting_for(std::nullopt).front().sentence(), "Ana wants to control this screen");
    if (declined) {
      EXPECT_TRUE(approvals->answer(question(), false, std::nullopt));
    } else {
      ASSERT_TRUE(clock.wait_for_deadlines(1));
      clock.advance(20s);
    }
    Result<std::string> r = finish(open);
    ASSERT_FALSE(r);
    const auto* refused = r.error().find<approval::Refused>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(*refused, declined ? approval::Refused::Declined : approval::Refused::Unanswered);
    EXPECT_EQ(script->builds, 0u);
    EXPECT_EQ(sessions(), 0u);
  }
}

TEST_F(Consent, ACloseWhileAskingEndsTheOpenAtOnceAndWithdrawsTheQuestion) {
  auto open = start_asking(std::string(kOpen) + "w|0");
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_CLOSE__|w"), "Screen session w was still opening, and will not open");
  Result<std::string> r = finish(open);  // no clock advance: before the 20 s wait ends
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<opening::UnwantedOpen>());
  EXPECT_EQ(r.error().full(),
            "screen session w was closed while the person at the computer was being asked about it, so it was not "
            "started");
  EXPECT_TRUE(approvals->waiting_for(std::nullopt).empty());
  EXPECT_EQ(script->builds, 0u);
}

TEST_F(Consent, InputIsHeldWhileAQuestionWaitsAndHeldKeysAreReleased) {
  policy::HostPolicy p;  // the first open goes through without asking
  policy->replace(p);
  ok(std::string(kOpen) + "s1|1");
  ok(input("s1", R"({"type":"key_down","keyCode":"ShiftLeft"})"));
  p.ask = true;
  policy->replace(p);
  auto other = start_asking(std::string(kOpen) + "s2|0");
  EXPECT_EQ(error(input("s1", R"({"type":"key_down","keyCode":"KeyB"})")),
            "Input to screen session s1 is held while the person at the computer is asked to allow a session");
  EXPECT_EQ(sink->types(), (std::vector<std::string>{"key_down", "key_up"}));
  EXPECT_EQ(sink->all().back().event.key_code, "ShiftLeft");
  EXPECT_TRUE(approvals->answer(question(), true, std::nullopt));
  EXPECT_EQ(finish(other).value(), "Screen session s2 opened");
  EXPECT_EQ(ok(input("s1", R"({"type":"key_down","keyCode":"KeyB"})")), "Injected key_down");
}

TEST_F(Consent, AGrantOfControlAsksOnceAndARefusalIsReported) {
  policy::HostPolicy p;
  policy->replace(p);
  ok(std::string(kOpen) + "s1|0||||QW5h");
  p.ask = true;
  policy->replace(p);
  // Nobody at the computer: refused with a control-refused report.
  clock.advance(7s);
  Result<std::string> r = run("__QUILLMAR_SCREEN_PERMISSION__|s1|1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), approval::sentence(approval::Refused::NobodyThere));
  EXPECT_THAT(screen_reports(), ElementsAre(ScreenReport::control_refused(
                                    "s1", std::string(approval::sentence(approval::Refused::NobodyThere)))));
  // A window is there and the person says yes: granted, and never asked again.
  approvals->window_seen(std::nullopt);
  auto grant = start_asking("__QUILLMAR_SCREEN_PERMISSION__|s1|1");
  EXPECT_TRUE(approvals->answer(question(), true, std::nullopt));
  EXPECT_EQ(finish(grant).value(), "Input control set to true");
  EXPECT_EQ(registry->all().front().activity, presence::Activity::controlling);
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_PERMISSION__|s1|0"), "Input control set to false");
  EXPECT_EQ(registry->all().front().activity, presence::Activity::viewing);
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_PERMISSION__|s1|1"), "Input control set to true");
}

// --- Remote input ---

TEST_F(Screens, AKeyHeldThroughAFailingInjectionIsStillReleasedOnClose) {
  ok(std::string(kOpen) + "s1|1");
  sink->fail_with = "the X server went away";
  EXPECT_EQ(error(input("s1", R"({"type":"key_down","keyCode":"ShiftLeft"})")), "the X server went away");
  EXPECT_EQ(error(input("s1", R"({"type":"pointer_down","button":"left","pointerX":0.5,"pointerY":0.5})")),
            "the X server went away");
  sink->fail_with.reset();
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_CLOSE__|s1"), "Screen session s1 closed");
  auto injected = sink->all();
  ASSERT_EQ(injected.size(), 4u);
  EXPECT_EQ(injected[2].event.event_type, "pointer_up");
  EXPECT_EQ(injected[2].event.button, "left");
  EXPECT_EQ(injected[3].event.event_type, "key_up");
  EXPECT_EQ(injected[3].event.key_code, "ShiftLeft");
  EXPECT_TRUE(logs.contains("INFO", "Releasing 2 input(s) still held by session s1"));
  EXPECT_TRUE(logs.contains("INFO", "Screen session s1 closed"));
  EXPECT_TRUE(testing::eventually([&] { return script->alive() == 0 && registry->all().empty(); }));
}

// Whatever ends a session lets go of its input while its source still runs: a source that
// forwards input (the session helper) delivers nothing once it has stopped.
TEST_F(Screens, HeldInputIsReleasedBeforeTheSourceStopsWhateverEndsTheSession) {
  const std::vector<std::string> endings = {"close", "close_all", "end action", "loop ended by itself"};
  for (const std::string& ending : endings) {
    SCOPED_TRACE(ending);
    sink->sources = script;
    { std::lock_guard lock(sink->mu); sink->injected.clear(); }
    const size_t calls = script->next_frame_calls();
    ok(std::string(kOpen) + "s1|1");
    ok(input("s1", R"({"type":"key_down","keyCode":"ShiftLeft"})"));
    wait_calls(calls + 1);
    if (ending == "close") {
      ok("__QUILLMAR_SCREEN_CLOSE__|s1");
    } else if (ending == "close_all") {
      testing::run_task(rt, manager->close_all());
    } else if (ending == "end action") {
      registry->end(registry->all().front().id);
    } else {
      frames_rx_.reset();
      cycle();
    }
    ASSERT_TRUE(testing::eventually([&] { return sessions() == 0 && script->alive() == 0; }));
    auto injected = sink->all();
    ASSERT_EQ(injected.size(), 2u);
    EXPECT_EQ(injected[1].event.event_type, "key_up");
    EXPECT_EQ(injected[1].sources_alive, 1u);
    if (!frames_rx_) {
      auto [frames, frames_rx] = frame_queue();
      frames_rx_.emplace(std::move(frames_rx));
      auto [displays, displays_rx] = async::unbounded<DisplayReport>();
      displays_rx_.emplace(std::move(displays_rx));
      make_manager(std::move(frames), std::move(displays));
    }
  }
}

TEST_F(Screens, AFloodOfInputDoesNotKeepACloseWaiting) {
  ok(std::string(kOpen) + "s1|1");
  std::vector<async::JoinHandle<Result<std::string>>> flood;
  for (int i = 0; i < 400; ++i) flood.push_back(start(input("s1", R"({"type":"pointer_move","pointerX":0.1})")));
  auto close = start("__QUILLMAR_SCREEN_CLOSE__|s1");
  for (int i = 0; i < 400; ++i) flood.push_back(start(input("s1", R"({"type":"pointer_move","pointerX":0.2})")));
  EXPECT_EQ(finish(close).value(), "Screen session s1 closed");
  size_t refused = 0;
  for (auto& h : flood) {
    Result<std::string> r = finish(h);
    if (!r) {
      EXPECT_EQ(r.error().full(), "Unknown screen session: s1");
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(sessions(), 0u);
}

// --- The capture loop ---

TEST_F(Screens, TheFirstCaptureAsksForAKeyframeAndARequestWaitsForTheCycleAfterTheFirstFrame) {
  {
    std::lock_guard lock(script->mu);
    script->answers.push_back(std::optional<capture::CapturedFrame>());  // nothing new yet
  }
  ok(std::string(kOpen) + "s1|0");
  wait_calls(1);
  ok("__QUILLMAR_SCREEN_KEYFRAME__|s1");
  cycle();  // the first frame: still a keyframe because none went out, the request stays
  cycle();  // takes the request
  cycle();
  EXPECT_THAT(asks(), ElementsAre(true, true, true, false));
  // One request, one keyframe ask, even when that capture brings nothing.
  {
    std::lock_guard lock(script->mu);
    script->answers.push_back(std::optional<capture::CapturedFrame>());
  }
  ok("__QUILLMAR_SCREEN_KEYFRAME__|s1");
  cycle();
  cycle();
  EXPECT_THAT(asks(), ElementsAre(true, true, true, false, true, false));
  auto f = frames();
  ASSERT_EQ(f.size(), 4u);
  for (size_t i = 0; i < f.size(); ++i) EXPECT_EQ(f[i].sequence, i + 1);  // cycles without a frame do not count
  EXPECT_EQ(f[0].session_id, "s1");
  EXPECT_EQ(f[0].display_id, "1");
  EXPECT_TRUE(f[0].keyframe);
  EXPECT_FALSE(f[2].keyframe);
  EXPECT_EQ(f[2].damage, (std::vector<capture::Rect>{{1, 2, 3, 4}}));
  EXPECT_EQ(f[0].cursor, std::make_pair(3, 4));
  EXPECT_EQ(f[0].codec, 2);
  EXPECT_EQ(f[0].width, 800u);
  EXPECT_EQ(f[0].timestamp_ms, static_cast<uint64_t>(now_ms() - 400));
}

TEST_F(Screens, CaptureFailuresWarnAtMostEvery15Seconds) {
  {
    std::lock_guard lock(script->mu);
    for (int i = 0; i < 3; ++i) script->answers.push_back(fail("the picture is gone"));
  }
  ok(std::string(kOpen) + "s1|0");
  wait_calls(1);
  // The loop logs after the capture call returns: wait for the line, not for the call.
  const std::string warn = "Screen capture failed for session s1: the picture is gone (said at most every 15s)";
  EXPECT_TRUE(testing::eventually([&] { return logs.count(warn) == 1u; }));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(14900ms);
  wait_calls(2);
  EXPECT_TRUE(testing::eventually(
      [&] { return logs.contains("DEBUG", "Screen capture failed for session s1: the picture is gone"); }));
  EXPECT_EQ(logs.count(warn), 1u);
  cycle();  // 15.0 s after the warning
  EXPECT_TRUE(testing::eventually([&] { return logs.count(warn) == 2u; }));
  cycle();
  // The loop went on: the frame of that cycle is queued once the cycle is through.
  EXPECT_TRUE(testing::eventually([&] { return frames().size() == 1u; })) << frames().size();
}

TEST_F(Screens, TheLoopRunsForEightHoursAndThenLetsGoOfItsSession) {
  ok(std::string(kOpen) + "s1|1");
  ok(input("s1", R"({"type":"key_down","keyCode":"ShiftLeft"})"));
  wait_calls(1);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(28800s - 0ms);  // exactly: it still runs
  wait_calls(2);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(100ms);
  ASSERT_TRUE(testing::eventually([&] { return logs.contains("WARN", "Screen session s1 exceeded max capture duration; stopping"); }));
  EXPECT_TRUE(testing::eventually([&] { return sessions() == 0; }));
  EXPECT_TRUE(testing::eventually([&] { return sink->types().size() == 2; }));
  EXPECT_EQ(sink->all().back().event.event_type, "key_up");
  EXPECT_TRUE(registry->all().empty());
  EXPECT_EQ(script->alive(), 0u);
  EXPECT_EQ(script->next_frame_calls(), 2u);
  EXPECT_EQ(error(input("s1", R"({"type":"key_down","keyCode":"KeyA"})")), "Unknown screen session: s1");
}

TEST_F(Screens, AnUnreadableScreenIsReportedAndItsReturnAsksForAWholePicture) {
  ok(std::string(kOpen) + "s1|0");
  wait_calls(1);
  (void)display_reports();
  {
    std::lock_guard lock(script->mu);
    script->secure_desktop = true;
  }
  cycle();
  auto reports = display_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].screen_unreadable);
  EXPECT_EQ(reports[0].attention, std::string(sas::kNotWindows));
  {
    std::lock_guard lock(script->mu);
    script->secure_desktop = false;
  }
  cycle();
  reports = display_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_FALSE(reports[0].screen_unreadable);
  EXPECT_THAT(asks(), ElementsAre(true, false, true));
  EXPECT_TRUE(logs.contains("INFO", "Screen session s1: the screen can be read again; resuming"));
}

TEST_F(Screens, ARefusedSwitchPutsTheShownDisplayBackForInput) {
  script->switchable = {"1"};
  ok(std::string(kOpen) + "s1|1");
  wait_calls(1);
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_DISPLAY__|s1|2"), "Display set to 2");
  cycle();
  EXPECT_TRUE(logs.contains("WARN", "Screen session s1: switch to unknown display 2 ignored"));
  ok(input("s1", R"({"type":"pointer_move","pointerX":0.5,"pointerY":0.5})"));
  EXPECT_EQ(sink->all().back().geometry, (input::DisplayGeometry{0, 0, 1920, 1080}));
  // A switch to the display already shown still asks the source and then a whole picture.
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_DISPLAY__|s1|1"), "Display set to 1");
  cycle();
  EXPECT_TRUE(logs.contains("INFO", "Screen session s1: now capturing display 1"));
  EXPECT_EQ(asks().back(), true);
  std::lock_guard lock(script->mu);
  EXPECT_EQ(script->switches, (std::vector<std::string>{"2", "1"}));
}

TEST_F(Screens, AFullFrameQueueDropsTheFrameAndAsksForAWholePicture) {
  auto [frames, frames_rx] = frame_queue(8, 40);  // two 16-byte frames fit
  auto [displays, displays_rx] = async::unbounded<DisplayReport>();
  testing::run_task(rt, manager->close_all());
  make_manager(std::move(frames), std::move(displays));
  ok(std::string(kOpen) + "s1|0");
  wait_calls(1);
  cycle();
  cycle();  // dropped
  cycle();  // asks for a whole picture
  EXPECT_THAT(asks(), ElementsAre(true, false, false, true));
  EXPECT_EQ(frames_rx.size(), 2u);
  EXPECT_EQ(frames_rx.try_receive()->sequence, 1u);
  cycle();  // room again: this frame is the third on the queue
  // The loop queues the frame after the capture call returns.
  ASSERT_TRUE(testing::eventually([&] { return frames_rx.size() == 2u; }));
  EXPECT_EQ(frames_rx.try_receive()->sequence, 2u);
  auto third = frames_rx.try_receive();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->sequence, 3u);
}

TEST_F(Screens, AClosedFrameQueueEndsTheLoopAndTheSession) {
  ok(std::string(kOpen) + "s1|1");
  ok(input("s1", R"({"type":"pointer_down","button":"right","pointerX":0.5,"pointerY":0.5})"));
  wait_calls(1);
  frames_rx_.reset();
  cycle();
  ASSERT_TRUE(testing::eventually([&] { return sessions() == 0; }));
  EXPECT_TRUE(logs.contains("WARN", "Frame channel closed; stopping capture for session s1"));
  EXPECT_TRUE(logs.contains("INFO", "Capture loop ended for session s1"));
  EXPECT_TRUE(testing::eventually([&] { return sink->types().size() == 2; }));
  EXPECT_EQ(sink->all().back().event.event_type, "pointer_up");
  EXPECT_TRUE(registry->all().empty());
}

TEST_F(Screens, ClosingWhileAFrameIsInFlightStopsTheSourceAfterItsCall) {
  ok(std::string(kOpen) + "s1|0");
  wait_calls(1);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  // The close and the loop's next capture race; either way the source is gone afterwards and no
  // frame is put on the queue after the answer.
  auto close = start("__QUILLMAR_SCREEN_CLOSE__|s1");
  clock.advance(100ms);
  EXPECT_EQ(finish(close).value(), "Screen session s1 closed");
  EXPECT_TRUE(testing::eventually([&] { return script->alive() == 0; }));
  size_t calls = script->next_frame_calls();
  clock.advance(1s);
  EXPECT_EQ(script->next_frame_calls(), calls);
  EXPECT_TRUE(registry->all().empty());
}

// The cycle runs on the blocking pool while CLOSE is answered on the io thread: a cycle that had
// its picture before the close and puts it out after the answer would send the viewer a frame of
// a session the server has been told is closed.
TEST_F(Screens, AFrameOfACycleUnderWayWhenCloseIsAnsweredNeverFollowsTheAnswer) {
  ok(std::string(kOpen) + "s1|0");
  wait_calls(1);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(frames().size(), 1u);
  {
    std::lock_guard lock(script->mu);
    script->hold_codec = true;
  }
  clock.advance(100ms);
  // The next cycle has its picture and stalls before putting it out.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(script->mu);
    return script->codec_waits == 1;
  }));
  EXPECT_EQ(ok("__QUILLMAR_SCREEN_CLOSE__|s1"), "Screen session s1 closed");
  script->release_codec();
  ASSERT_TRUE(testing::eventually([&] { return script->alive() == 0; }));
  EXPECT_TRUE(frames().empty());
}

TEST(StillStartingGuard, LeavesANewerOpenOfTheSameIdAlone) {
  auto pending = std::make_shared<PendingCell>();
  opening::OpenCancel old_token, new_token;
  {
    StillStarting guard("s1", pending, old_token);
    pending->value.opening.insert_or_assign("s1", new_token);
  }
  EXPECT_FALSE(new_token.is_cancelled());
  EXPECT_TRUE(pending->value.opening.contains("s1"));
  {
    StillStarting guard("s1", pending, new_token);
  }
  EXPECT_TRUE(new_token.is_cancelled());
  EXPECT_FALSE(pending->value.opening.contains("s1"));
}

// --- Watchdog, end action, closing everything ---

TEST_F(Screens, TheWatchdogReleasesInputIdleFor20SecondsOnly) {
  for (auto late : {100ms, 0ms}) {
    SCOPED_TRACE(late.count());
    testing::run_task(rt, manager->close_all());
    ASSERT_TRUE(testing::eventually([&] { return clock.pending_deadlines() == 0; }));
    auto watchdog = async::spawn(rt.executor(), manager->input_watchdog());
    const std::string id = late.count() ? "late" : "due";
    ok(std::string(kOpen) + id + "|1");
    // Both the watchdog and the capture loop asleep: every pass and cycle is over.
    auto settle = [&] { ASSERT_TRUE(testing::eventually([&] { return clock.pending_deadlines() == 2; })); };
    settle();
    if (late.count()) {
      clock.advance(late);
      settle();
    }
    ok(input(id, R"({"type":"key_down","keyCode":"ShiftLeft"})"));
    const size_t before = sink->all().size();
    // Ten watchdog periods: 20 s after the watchdog started.
    for (int i = 0; i < 10; ++i) {
      clock.advance(2s - (i == 0 ? late : 0ms));
      settle();
    }
    if (late.count()) {
      EXPECT_EQ(sink->all().size(), before);  // 19.9 s
    } else {
      EXPECT_EQ(sink->all().size(), before + 1);
      EXPECT_TRUE(logs.contains("WARN", "Session due has held input for 20s with nothing driving it; releasing"));
    }
    watchdog.abort();
    (void)testing::run_task(rt, watchdog.join());
  }
}

TEST_F(Screens, IdleSessionsHoldingNothingAreLeftAlone) {
  auto watchdog = async::spawn(rt.executor(), manager->input_watchdog());
  ok(std::string(kOpen) + "s1|1");
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(testing::eventually([&] { return clock.pending_deadlines() == 2; }));
    clock.advance(2s);
  }
  ASSERT_TRUE(testing::eventually([&] { return clock.pending_deadlines() == 2; }));
  EXPECT_TRUE(sink->all().empty());
  for (const auto& m : logs.messages()) EXPECT_THAT(m, ::testing::Not(HasSubstr("with nothing driving it")));
  watchdog.abort();
  (void)testing::run_task(rt, watchdog.join());
}

// An agent without screen sessions is not woken by the watchdog; a session opened later, even
// after others came and went, is watched again.
TEST_F(Screens, TheWatchdogSleepsOnNoTimerWithoutSessions) {
  auto watchdog = async::spawn(rt.executor(), manager->input_watchdog());
  for (const std::string id : {"first", "second"}) {
    SCOPED_TRACE(id);
    // Waiting for an open, not for a timer: a long stretch of time wakes nothing.
    ASSERT_TRUE(testing::eventually([&] { return clock.pending_deadlines() == 0; }));
    clock.advance(10min);
    EXPECT_EQ(clock.pending_deadlines(), 0u);
    ok(std::string(kOpen) + id + "|1");
    ASSERT_TRUE(testing::eventually([&] { return clock.pending_deadlines() == 2; }));
    ok(input(id, R"({"type":"key_down","keyCode":"ShiftLeft"})"));
    const size_t before = sink->all().size();
    for (int i = 0; i < 10; ++i) {
      clock.advance(2s);
      ASSERT_TRUE(testing::eventually([&] { return clock.pending_deadlines() == 2; }));
    }
    EXPECT_EQ(sink->all().size(), before + 1);
    testing::run_task(rt, manager->close_all());
    // The watchdog's period that is running ends, finds no session and stops asking for timers.
    clock.advance(2s);
  }
  watchdog.abort();
  (void)testing::run_task(rt, watchdog.join());
}

TEST_F(Screens, TheEndActionWorksOnceReportsAndRemovesTheSession) {
  ok(std::string(kOpen) + "s1|1");
  ok(input("s1", R"({"type":"key_down","keyCode":"AltLeft"})"));
  ASSERT_EQ(registry->all().size(), 1u);
  const std::string presence_id = registry->all().front().id;
  ASSERT_TRUE(registry->end(presence_id));
  (void)registry->end(presence_id);
  EXPECT_TRUE(testing::eventually([&] { return sessions() == 0; }));
  EXPECT_THAT(screen_reports(), ElementsAre(ScreenReport::ended_at_computer("s1")));
  EXPECT_EQ(logs.count("Screen session s1 ended by the person at the computer"), 1u);
  EXPECT_TRUE(testing::eventually([&] { return sink->types().size() == 2 && registry->all().empty(); }));
  EXPECT_EQ(sink->all().back().event.key_code, "AltLeft");
}

TEST_F(Screens, CloseAllAbandonsOpensAndStopsSessionsThroughAFailingSink) {
  ok(std::string(kOpen) + "a|1");
  ok(std::string(kOpen) + "b|1");
  ok(input("a", R"({"type":"key_down","keyCode":"KeyA"})"));
  ok(input("b", R"({"type":"key_down","keyCode":"KeyB"})"));
  script->hold_build = true;
  auto pending = start(std::string(kOpen) + "c|1");
  ASSERT_TRUE(testing::eventually([&] { std::lock_guard l(script->mu); return script->builds == 3; }));
  sink->fail_with = "no X server";
  testing::run_task(rt, manager->close_all());
  EXPECT_EQ(logs.count("Screen session c abandoned while it was still opening"), 1u);
  EXPECT_EQ(logs.count("Screen session a stopped on shutdown"), 1u);
  EXPECT_EQ(logs.count("Screen session b stopped on shutdown"), 1u);
  EXPECT_EQ(logs.count("Could not release held input on a: no X server"), 1u);
  EXPECT_EQ(logs.count("Could not release held input on b: no X server"), 1u);
  EXPECT_EQ(sessions(), 0u);
  script->release_build();
  Result<std::string> r = finish(pending);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().has<opening::UnwantedOpen>());
  EXPECT_EQ(sessions(), 0u);
  EXPECT_TRUE(testing::eventually([&] { return registry->all().empty() && script->alive() == 0; }));
}

}  // namespace
}  // namespace korvan::screen::session
