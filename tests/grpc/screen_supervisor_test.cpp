// The screen stream supervisor and the display report sender against the development server:
// keyframes overtaking queued frames of their own session, the growing reconnect waits, the
// message conversions, and a silent or failing ReportDisplays.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "async/flags.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dev_server/dev_server.h"
#include "grpc/client.h"
#include "screen/session.h"
#include "support/async/eventually.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::grpc {
namespace {

using namespace std::chrono_literals;
using screen::session::DisplayReport;
using screen::session::ScreenFrameOut;

ScreenFrameOut frame(std::string session, uint64_t sequence, bool keyframe) {
  ScreenFrameOut f;
  f.session_id = std::move(session);
  f.display_id = "1";
  f.sequence = sequence;
  f.keyframe = keyframe;
  f.payload = std::string(100, keyframe ? 'K' : 'd');
  f.width = 640;
  f.height = 360;
  f.timestamp_ms = 1'800'000'000'000 + sequence;
  f.damage = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  f.cursor = std::make_pair(10, -20);
  return f;
}

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() : old_level_(spdlog::get_level()) { spdlog::set_level(spdlog::level::debug); }
  void SetUp() override {
    server = korvan::testing::DevServer::start().value();
    client.emplace(server->channel(), "agent-A");
    client->set_agent_secret("dev-secret");
  }
  void TearDown() override {
    for (auto& t : tasks) {
      t.abort();
      (void)korvan::testing::run_task(rt, t.join());
    }
    tasks.clear();  // their handles name the runtime's strands
    rt.shutdown();
    server.reset();
    spdlog::set_level(old_level_);
  }

  // Starts the supervisor on its own copy of the client.
  void supervise(screen::session::FrameReceiver frames) {
    tasks.push_back(async::spawn(rt.executor(), [](client::AgentClient c, screen::session::FrameReceiver f,
                                                   ShutdownFlag s, Clock& clock) -> async::Task<void> {
      co_await c.run_screen_stream(std::move(f), std::move(s), clock);
    }(client->clone_for_commands(), std::move(frames), shutdown, clock)));
  }
  void report(async::Receiver<DisplayReport> reports, std::chrono::nanoseconds deadline = 30s) {
    tasks.push_back(async::spawn(rt.executor(), [](client::AgentClient c, async::Receiver<DisplayReport> r,
                                                   ShutdownFlag s, std::chrono::nanoseconds d) -> async::Task<void> {
      co_await c.run_display_reports(std::move(r), std::move(s), d);
    }(client->clone_for_commands(), std::move(reports), shutdown, deadline)));
  }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const auto& f : server->frames()) {
      out.push_back(f.message.session_id() + ":" + (f.message.keyframe() ? "K" : "D") +
                    std::to_string(f.message.sequence()));
    }
    return out;
  }
  bool finished() {
    for (auto& t : tasks) {
      if (!t.is_finished()) return false;
    }
    return true;
  }

  spdlog::level::level_enum old_level_;
  log::Capture logs;
  ManualClock clock;
  async::Runtime rt{async::Runtime::Options{.threads = 2}};
  std::unique_ptr<korvan::testing::DevServer> server;
  std::optional<client::AgentClient> client;
  ShutdownFlag shutdown;
  std::vector<async::JoinHandle<void>> tasks;
};

TEST_F(Supervisor, AKeyframeOvertakesOnlyTheQueuedFramesOfItsOwnSession) {
  struct Case {
    std::string name;
    std::vector<ScreenFrameOut> queued;  // the first is the awaited head
    std::vector<std::string> sent;
    size_t skipped;
  };
  const std::vector<Case> cases = {
      {"delta, delta, key, delta",
       {frame("a", 1, false), frame("a", 2, false), frame("a", 3, true), frame("a", 4, false)},
       {"a:K3", "a:D4"},
       2},
      {"delta, key, key", {frame("a", 1, false), frame("a", 2, true), frame("a", 3, true)}, {"a:K3"}, 2},
      {"two sessions",
       {frame("a", 1, false), frame("b", 1, false), frame("a", 2, true), frame("b", 2, false)},
       {"b:D1", "a:K2", "b:D2"},
       1},
      {"nothing to overtake", {frame("a", 1, true), frame("a", 2, false)}, {"a:K1", "a:D2"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    const size_t before = server->frames().size();
    auto [tx, rx] = screen::session::frame_queue(64);
    for (const auto& f : c.queued) ASSERT_EQ(tx.send(f), screen::session::Put::Sent);
    supervise(std::move(rx));
    ASSERT_TRUE(server->wait_until([&] { return server->frames().size() == before + c.sent.size(); }));
    { auto gone = std::move(tx); }  // the manager is gone: the supervisor ends
    ASSERT_TRUE(korvan::testing::eventually([&] { return finished(); }));
    std::vector<std::string> got = received();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(got, c.sent);
    if (c.skipped > 0) {
      EXPECT_TRUE(logs.contains("DEBUG", "Skipped " + std::to_string(c.skipped) + " frames overtaken by a keyframe"));
    } else {
      for (const auto& m : logs.messages()) EXPECT_THAT(m, ::testing::Not(::testing::HasSubstr("Skipped")));
    }
    EXPECT_TRUE(logs.contains("INFO", "Screen stream supervisor exiting"));
  }
}

TEST_F(Supervisor, FramesBecomeScreenFrameMessages) {
  auto [tx, rx] = screen::session::frame_queue();
  ScreenFrameOut with_cursor = frame("s1", 1, true);
  ScreenFrameOut without = frame("s1", 2, false);
  without.cursor.reset();
  without.codec = 7;
  ASSERT_EQ(tx.send(with_cursor), screen::session::Put::Sent);
  ASSERT_EQ(tx.send(without), screen::session::Put::Sent);
  supervise(std::move(rx));
  ASSERT_TRUE(server->wait_until([&] { return server->frames().size() == 2; }));
  auto frames = server->frames();
  const auto& a = frames[0].message;
  EXPECT_EQ(a.session_id(), "s1");
  EXPECT_EQ(a.display_id(), "1");
  EXPECT_EQ(a.sequence(), 1);
  EXPECT_EQ(a.timestamp_ms(), 1'800'000'000'001);
  EXPECT_TRUE(a.keyframe());
  EXPECT_EQ(a.codec(), 2);
  EXPECT_EQ(a.frame_format(), 1);
  EXPECT_EQ(a.width(), 640);
  EXPECT_EQ(a.height(), 360);
  ASSERT_EQ(a.damage_size(), 2);
  EXPECT_EQ(a.damage(1).x(), 5);
  EXPECT_EQ(a.damage(1).height(), 8);
  EXPECT_EQ(a.payload(), std::string(100, 'K'));
  EXPECT_TRUE(a.has_cursor());
  EXPECT_EQ(a.cursor_x(), 10);
  EXPECT_EQ(a.cursor_y(), -20);
  EXPECT_EQ(a.agent_id(), "agent-A");
  EXPECT_EQ(frames[0].call.header("x-quillmar-agent-secret"), "dev-secret");
  const auto& b = frames[1].message;
  EXPECT_FALSE(b.has_cursor());
  EXPECT_EQ(b.cursor_x(), 0);
  EXPECT_EQ(b.cursor_y(), 0);
  EXPECT_EQ(b.frame_format(), 1);
  EXPECT_EQ(b.codec(), 7);
}

TEST_F(Supervisor, ReconnectWaitsGrowTo30SecondsAndNeverShrink) {
  auto [tx, rx] = screen::session::frame_queue(64);
  supervise(std::move(rx));
  uint64_t sequence = 0;
  // Ends the open call and feeds frames until the supervisor notices and says how long it waits.
  auto fail_call_and_wait_for = [&](int seconds, size_t call) {
    ASSERT_TRUE(server->wait_until([&] { return server->screen_streams().size() == call && server->open_screen_streams() == 1; }));
    server->end_screen_streams(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "going away"));
    const std::string line = "Reconnecting screen stream in " + std::to_string(seconds) + "s...";
    ASSERT_TRUE(korvan::testing::eventually([&] {
      if (logs.count(line) >= 1) return true;
      (void)tx.send(frame("s", ++sequence, false));
      std::this_thread::sleep_for(5ms);
      return false;
    }));
    // The wait is `seconds` steps of 1 s on the clock; nothing opens before its end.
    for (int i = 0; i < seconds; ++i) {
      ASSERT_TRUE(clock.wait_for_deadlines(1));
      EXPECT_EQ(server->screen_streams().size(), call);
      clock.advance(1s);
    }
  };
  const int waits[] = {1, 2, 4, 8, 16, 30, 30};
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(waits[i]);
    logs.clear();
    fail_call_and_wait_for(waits[i], i + 1);
    EXPECT_TRUE(logs.contains("WARN", "Screen stream closed by server, reconnecting..."));
  }
  ASSERT_TRUE(server->wait_until([&] { return server->screen_streams().size() == std::size(waits) + 1; }));
}

TEST_F(Supervisor, TheFlagEndsTheWaitBetweenCalls) {
  auto [tx, rx] = screen::session::frame_queue(64);
  supervise(std::move(rx));
  ASSERT_TRUE(server->wait_until([&] { return server->open_screen_streams() == 1; }));
  server->end_screen_streams(::grpc::Status::OK);
  ASSERT_TRUE(korvan::testing::eventually([&] {
    if (logs.count("Reconnecting screen stream in 1s...") >= 1) return true;
    (void)tx.send(frame("s", 1, false));
    std::this_thread::sleep_for(5ms);
    return false;
  }));
  shutdown.set();
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(1s);
  ASSERT_TRUE(korvan::testing::eventually([&] { return finished(); }));
  EXPECT_TRUE(logs.contains("INFO", "Screen stream supervisor exiting"));
  EXPECT_EQ(server->screen_streams().size(), 1u);
}

DisplayReport display_report(std::string session, std::optional<std::string> attention) {
  DisplayReport r;
  r.session_id = std::move(session);
  r.displays = {{"1", "One", 1920, 1080, -5, 7, true, 2.0}, {"2", "Two", 800, 600, 1920, 0, false, 1.0}};
  r.attention = std::move(attention);
  r.screen_unreadable = true;
  return r;
}

TEST_F(Supervisor, DisplayReportsBecomeDisplayListsAndAFailedOneIsNotRepeated) {
  auto [tx, rx] = async::unbounded<DisplayReport>();
  report(std::move(rx));
  server->set_display_report_status(::grpc::Status(::grpc::StatusCode::INTERNAL, "database down"));
  ASSERT_TRUE(tx.send(display_report("s1", std::string("no sequence here"))));
  ASSERT_TRUE(korvan::testing::eventually([&] {
    for (const auto& m : logs.messages()) {
      if (m.starts_with("Failed to report displays for session s1: ")) return true;
    }
    return false;
  }));
  server->set_display_report_status(::grpc::Status::OK);
  ASSERT_TRUE(tx.send(display_report("s1", std::nullopt)));
  ASSERT_TRUE(server->wait_until([&] { return server->display_lists().size() == 2; }));
  auto lists = server->display_lists();
  const auto& first = lists[0].message;
  EXPECT_EQ(first.session_id(), "s1");
  EXPECT_EQ(first.agent_id(), "agent-A");
  ASSERT_EQ(first.displays_size(), 2);
  EXPECT_EQ(first.displays(0).display_id(), "1");
  EXPECT_EQ(first.displays(0).name(), "One");
  EXPECT_EQ(first.displays(0).width(), 1920);
  EXPECT_EQ(first.displays(0).x(), -5);
  EXPECT_EQ(first.displays(0).y(), 7);
  EXPECT_TRUE(first.displays(0).is_primary());
  EXPECT_EQ(first.displays(0).scale_factor(), 2.0);
  EXPECT_TRUE(first.screen_unreadable());
  EXPECT_FALSE(first.no_attention());
  EXPECT_EQ(first.attention(), "no sequence here");
  const auto& second = lists[1].message;
  EXPECT_TRUE(second.no_attention());
  EXPECT_EQ(second.attention(), "");
  EXPECT_FALSE(second.attention_can_enable());
  { auto gone = std::move(tx); }
  ASSERT_TRUE(korvan::testing::eventually([&] { return finished(); }));
  EXPECT_TRUE(logs.contains("INFO", "Display report sender exiting"));
  EXPECT_EQ(server->display_lists().size(), 2u);  // the failed one was sent once
}

TEST_F(Supervisor, ASilentServerDoesNotHoldBackLaterReports) {
  auto [tx, rx] = async::unbounded<DisplayReport>();
  report(std::move(rx), 300ms);
  server->hold_display_reports(true);
  ASSERT_TRUE(tx.send(display_report("s1", std::nullopt)));
  ASSERT_TRUE(server->wait_until([&] { return server->display_lists().size() == 1; }));
  ASSERT_TRUE(korvan::testing::eventually([&] {
    for (const auto& m : logs.messages()) {
      if (m.starts_with("Failed to report displays for session s1: ")) return true;
    }
    return false;
  }));
  server->hold_display_reports(false);
  ASSERT_TRUE(tx.send(display_report("s2", std::nullopt)));
  ASSERT_TRUE(server->wait_until([&] { return server->display_lists().size() == 2; }));
}

}  // namespace
}  // namespace korvan::grpc
