// The heartbeat loop and the flush of buffered snapshots, in this process against the
// development server, with time on a manual clock.
#include <algorithm>
#include <atomic>
#include <future>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async/task.h"
#include "base/log.h"
#include "base/text.h"
#include "policy/host_policy.h"
#include "quillmar.pb.h"
#include "server_clock/server_clock.h"
#include "service/heartbeat.h"
#include "support/async/eventually.h"
#include "support/async/io_thread.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/dev_server/dev_server.h"
#include "support/dev_server/snapshots.h"
#include "support/fs/open_watch.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/metrics/fake_system_info.h"

namespace korvan::heartbeat {
namespace {

using namespace std::chrono_literals;
using korvan::testing::DevServer;
using korvan::testing::hostnames;
using korvan::testing::received_hostnames;
using korvan::testing::Received;
using korvan::testing::Reply;
using korvan::testing::TempDir;

// Holds the server's answers back until released (a server that accepted the call and does not
// answer).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

quillmar::SystemMetrics seeded(int n) {
  quillmar::SystemMetrics m;
  m.set_hostname("seeded-" + std::to_string(n));
  m.set_uptime_seconds(1000 + n);
  m.mutable_cpu()->set_usage_percent(static_cast<float>(n));
  m.mutable_memory()->set_usage_percent(50);
  return m;
}

// The messages of `capture` that are among `wanted`, in the order they were logged.
std::vector<std::string> in_order(const log::Capture& capture, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& m : capture.messages()) {
    if (std::find(wanted.begin(), wanted.end(), m) != wanted.end()) out.push_back(m);
  }
  return out;
}

struct HeartbeatTest : ::testing::Test {
  TempDir dir;
  ManualClock clock;
  std::unique_ptr<DevServer> server = DevServer::start().value();
  std::optional<grpc::client::AgentClient> client;
  config::machine_key::MachineIdentity machine{dir.path(), false};
  std::optional<storage::sqlite::MetricsBuffer> buffer;
  connection::state::ConnectionManager connection{
      connection::registration::RegistrationRetry(clock, [] { return 0.0; }, std::nullopt)};
  std::shared_ptr<host_ui::SharedStatus> status =
      host_ui::SharedStatus::create("test-host", "agent-1", "0.1.129", "http://127.0.0.1");
  std::shared_ptr<metrics::testing::FakeSystem> system = std::make_shared<metrics::testing::FakeSystem>();
  metrics::collector::MetricsCollector collector{metrics::testing::make_fake(system)};
  ShutdownFlag shutdown;
  Gate gate;
  log::Capture capture;
  async::Runtime rt;  // last: its tasks go before the objects they borrow

  void SetUp() override {
    auto connected = grpc::client::AgentClient::connect(server->url(), "agent-1", std::nullopt, config::TlsConfig{},
                                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(connected) << connected.error().full();
    client.emplace(std::move(*connected));
    client->set_heartbeat_interval(1);
    auto opened = storage::sqlite::MetricsBuffer::open(dir / "metrics_buffer.db", 1000, clock);
    ASSERT_TRUE(opened) << opened.error().full();
    buffer.emplace(std::move(*opened));
    status->set_connected(true);
    system->uptime = 77;
    capture.clear();
  }

  void TearDown() override {
    gate.open();
    korvan::testing::expect_io_thread_unheld(rt);
  }

  Link link(Timings timings = {}) {
    return Link{*client, machine, buffer, connection, *status, collector, watchdog::Liveness(clock), shutdown, clock,
                timings};
  }

  void seed(int count) {
    for (int i = 1; i <= count; ++i) ASSERT_TRUE(buffer->buffer_metrics(seeded(i)));
  }

  std::vector<std::string> buffered() { return hostnames(buffer->drain_buffered().value()); }
};

TEST_F(HeartbeatTest, HeartbeatsReportTheHostSettingsInForce) {
  policy::HostPolicy settings;
  settings.screen = false;
  settings.power = false;
  settings.ask = true;
  settings.notice = false;  // not reported
  settings.updated_at = 1'700'000'000;
  settings.updated_by = "alice";
  Link l = link();
  l.policy = std::make_shared<policy::LockedPolicy>(settings);
  ASSERT_TRUE(korvan::testing::run_task(rt, send(l, seeded(1), 5s)));
  // A change of the shared record shows in the next heartbeat.
  settings.remote_access = false;
  settings.updated_by = "bob";
  l.policy->replace(settings);
  ASSERT_TRUE(korvan::testing::run_task(rt, send(l, seeded(2), 5s)));
  // Without a record no settings are reported.
  l.policy = nullptr;
  ASSERT_TRUE(korvan::testing::run_task(rt, send(l, seeded(3), 5s)));

  auto beats = server->heartbeats();
  ASSERT_EQ(beats.size(), 3u);
  ASSERT_TRUE(beats[0].message.has_host_policy());
  const auto& first = beats[0].message.host_policy();
  EXPECT_TRUE(first.remote_access());
  EXPECT_FALSE(first.screen());
  EXPECT_TRUE(first.control());
  EXPECT_TRUE(first.commands());
  EXPECT_TRUE(first.files());
  EXPECT_FALSE(first.power());
  EXPECT_TRUE(first.ask());
  EXPECT_EQ(first.updated_at(), 1'700'000'000);
  EXPECT_EQ(first.updated_by(), "alice");
  EXPECT_FALSE(beats[1].message.host_policy().remote_access());
  EXPECT_EQ(beats[1].message.host_policy().updated_by(), "bob");
  EXPECT_FALSE(beats[2].message.has_host_policy());
}

TEST_F(HeartbeatTest, AnUnsuccessfulAnswerStillFeedsTheSharedServerClock) {
  constexpr int64_t kAhead = 123'456;
  server->on_heartbeat([&](const Received<quillmar::HeartbeatRequest>&) {
    quillmar::HeartbeatResponse answer;
    answer.set_success(false);
    answer.set_server_time_ms(text::unix_millis_now() + kAhead);
    return Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, answer};
  });
  Link l = link();
  auto sent = korvan::testing::run_task(rt, send(l, seeded(1), 5s));
  ASSERT_TRUE(sent);  // answered, not cut short by shutdown
  ASSERT_FALSE(*sent);
  EXPECT_EQ(sent->error().message(), "Heartbeat failed: ");
  auto offset = server_clock::SHARED.offset_ms();
  ASSERT_TRUE(offset.has_value());
  EXPECT_NEAR(static_cast<double>(*offset), static_cast<double>(kAhead), 5'000.0);
}

TEST_F(HeartbeatTest, ARoundWithoutAnAnswerFailsAfterSixtySecondsAndKeepsItsSnapshot) {
  server->on_heartbeat([&](const Received<quillmar::HeartbeatRequest>&) {
    gate.wait();
    return Reply<quillmar::HeartbeatResponse>{::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "late"), {}};
  });
  Link l = link();
  auto loop = async::spawn(rt.executor(), run_loop(l, {}));
  ASSERT_TRUE(server->wait_until([&] { return server->heartbeats().size() == 1; }));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(59s);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_FALSE(capture.contains("ERROR", "Heartbeat failed: no answer within 60s"));
  clock.advance(1s);

  auto ended = korvan::testing::run_task(rt, loop.join());
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, LoopEnd::Failed);
  EXPECT_EQ(in_order(capture, {"Sending heartbeat - CPU: 0.0%, Memory: 0.0%, Uptime: 77s",
                               "Heartbeat failed: no answer within 60s", "Metrics buffered locally (1 total)",
                               "Connection lost, initiating reconnection...", "Connection state: Disconnected"}),
            (std::vector<std::string>{"Sending heartbeat - CPU: 0.0%, Memory: 0.0%, Uptime: 77s",
                                      "Heartbeat failed: no answer within 60s", "Metrics buffered locally (1 total)",
                                      "Connection lost, initiating reconnection...", "Connection state: Disconnected"}));
  EXPECT_TRUE(capture.contains("WARN", "Connection lost, initiating reconnection..."));
  EXPECT_EQ(buffered(), std::vector<std::string>{"test-host"});
  EXPECT_FALSE(status->stored().connected);
  EXPECT_EQ(connection.state(), connection::state::ConnectionState::Disconnected);
}

TEST_F(HeartbeatTest, AnUnsuccessfulAnswerKeepsTheSnapshotAndNotTheInterval) {
  quillmar::HeartbeatResponse refused;
  refused.set_success(false);
  refused.set_message("unknown agent");
  refused.set_heartbeat_interval_seconds(7);
  server->set_heartbeat_answer(refused);
  Link l = link();
  auto ended = korvan::testing::run_task(rt, run_loop(l, {}));
  EXPECT_EQ(ended, LoopEnd::Failed);
  EXPECT_TRUE(capture.contains("ERROR", "Heartbeat failed: Heartbeat failed: unknown agent"));
  EXPECT_TRUE(capture.contains("INFO", "Metrics buffered locally (1 total)"));
  EXPECT_EQ(client->heartbeat_interval(), 1);
  EXPECT_EQ(buffered(), std::vector<std::string>{"test-host"});
}

TEST_F(HeartbeatTest, WithoutABufferAFailedRoundLogsNoBufferingLine) {
  buffer.reset();
  server->on_heartbeat([](const Received<quillmar::HeartbeatRequest>&) {
    return Reply<quillmar::HeartbeatResponse>{::grpc::Status(::grpc::StatusCode::INTERNAL, "broken"), {}};
  });
  Link l = link();
  EXPECT_EQ(korvan::testing::run_task(rt, run_loop(l, {})), LoopEnd::Failed);
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find("buffer"), std::string::npos) << m;
  EXPECT_EQ(capture.count("Connection lost, initiating reconnection..."), 1u);
}

TEST_F(HeartbeatTest, ANewIntervalGovernsTheWaitAfterTheSameAnswer) {
  std::mutex mu;
  std::vector<Clock::SteadyPoint> arrivals;
  server->on_heartbeat([&](const Received<quillmar::HeartbeatRequest>&) {
    {
      std::lock_guard lock(mu);
      arrivals.push_back(clock.steady_now());
    }
    quillmar::HeartbeatResponse answer;
    answer.set_success(true);
    answer.set_heartbeat_interval_seconds(3);
    return Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, answer};
  });
  Link l = link();
  auto loop = async::spawn(rt.executor(), run_loop(l, {}));
  ASSERT_TRUE(server->wait_until([&] { return capture.count("Heartbeat interval updated to 3s") == 1; }));
  // Each pass waits until the loop is asleep (a deadline within the new interval: not the time-out
  // of the call it has just put away) or has sent, and moves the clock one second on.
  auto arrived = [&] {
    std::lock_guard lock(mu);
    return arrivals.size();
  };
  auto asleep = [&] { return clock.wait_for_deadline_by(clock.steady_now() + 3s, 0ms); };
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(server->wait_until([&] { return arrived() == 2 || asleep(); }));
    if (arrived() == 2) break;
    clock.advance(1s);
  }
  // Ten seconds on the clock at most: the 30 s the first answer replaced would not have ended.
  ASSERT_TRUE(server->wait_until([&] { return arrived() == 2; }));
  {
    std::lock_guard lock(mu);
    EXPECT_GE(arrivals[1] - arrivals[0], 3s);
  }
  EXPECT_EQ(capture.count("Heartbeat interval updated to 3s"), 1u);

  // Shutdown ends the wait at once, without the clock moving on.
  shutdown.set();
  EXPECT_EQ(korvan::testing::run_task(rt, loop.join()), LoopEnd::Shutdown);
  EXPECT_EQ(server->heartbeats().size(), 2u);
}

TEST_F(HeartbeatTest, TheRestartCheckEndsTheLoopBeforeARound) {
  int asked = 0;
  RestartCheck restart = [&]() -> async::Task<bool> { co_return ++asked == 1; };
  Link l = link();
  EXPECT_EQ(korvan::testing::run_task(rt, run_loop(l, restart)), LoopEnd::Restart);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(server->heartbeats().empty());
}

TEST_F(HeartbeatTest, AFlushSendsEveryKeptSnapshotOldestFirst) {
  seed(4);
  Timings t;
  t.flush_spacing = 0s;
  Link l = link(t);
  EXPECT_EQ(korvan::testing::run_task(rt, flush(l)), FlushEnd::Complete);
  EXPECT_EQ(received_hostnames(*server), (std::vector<std::string>{"seeded-1", "seeded-2", "seeded-3", "seeded-4"}));
  EXPECT_TRUE(capture.contains("INFO", "Flushing 4 buffered metrics..."));
  EXPECT_TRUE(capture.contains("INFO", "Buffered metrics flush complete"));
  EXPECT_TRUE(buffered().empty());
}

// A long backlog does not hold the live heartbeats back: one batch goes first, then a round, and
// the rest goes out in the waits, each wait sending until the next round is due. Every snapshot
// reaches the server once, oldest first.
TEST_F(HeartbeatTest, ABacklogGoesOneBatchFirstAndTheRestBetweenRounds) {
  seed(23);
  // Each buffered snapshot takes 300 ms of the 1 s wait; live ones take no time.
  server->on_heartbeat([&](const Received<quillmar::HeartbeatRequest>& r) {
    if (r.message.metrics().hostname().starts_with("seeded-")) clock.advance(300ms);
    quillmar::HeartbeatResponse ok;
    ok.set_success(true);
    ok.set_heartbeat_interval_seconds(1);
    return Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, ok};
  });
  Timings t;
  t.flush_batch = 5;
  Link l = link(t);
  EXPECT_EQ(korvan::testing::run_task(rt, flush(l)), FlushEnd::Pending);
  EXPECT_EQ(received_hostnames(*server).size(), 5u);
  EXPECT_TRUE(capture.contains("INFO", "Flushing 23 buffered metrics..."));
  EXPECT_FALSE(capture.contains("INFO", "Buffered metrics flush complete"));

  auto loop = async::spawn(rt.executor(), run_loop(l, {}));
  auto seeded_sent = [&] {
    auto got = received_hostnames(*server);
    return std::count_if(got.begin(), got.end(), [](const std::string& h) { return h.starts_with("seeded-"); });
  };
  // The buffered sends use up each wait, so the rounds follow without the clock being moved.
  for (int i = 0; i < 1000 && !capture.contains("INFO", "Buffered metrics flush complete"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(capture.contains("INFO", "Buffered metrics flush complete"));
  EXPECT_EQ(seeded_sent(), 23);
  shutdown.set();
  EXPECT_EQ(korvan::testing::run_task(rt, loop.join()), LoopEnd::Shutdown);

  // seeded-1..5, a round, then at most four buffered snapshots (1.2 s) between rounds.
  std::vector<std::string> expected;
  int next = 1;
  for (; next <= 5; ++next) expected.push_back("seeded-" + std::to_string(next));
  while (next <= 23) {
    expected.push_back("test-host");
    for (int k = 0; k < 4 && next <= 23; ++k, ++next) expected.push_back("seeded-" + std::to_string(next));
  }
  auto got = received_hostnames(*server);
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_TRUE(buffered().empty());
}

// A send between rounds that fails ends the loop as a lost connection, and the snapshots not
// yet taken stay in the buffer, in order (the round's own snapshot is not added: it went through).
TEST_F(HeartbeatTest, AFailedSendBetweenRoundsKeepsTheRestAndReconnects) {
  seed(12);
  server->on_heartbeat([&](const Received<quillmar::HeartbeatRequest>& r) {
    if (r.message.metrics().hostname() == "seeded-8") {
      return Reply<quillmar::HeartbeatResponse>{::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "gone"), {}};
    }
    quillmar::HeartbeatResponse ok;
    ok.set_success(true);
    ok.set_heartbeat_interval_seconds(1);
    return Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, ok};
  });
  Timings t;
  t.flush_batch = 5;
  Link l = link(t);
  ASSERT_EQ(korvan::testing::run_task(rt, flush(l)), FlushEnd::Pending);
  EXPECT_EQ(korvan::testing::run_task(rt, run_loop(l, {})), LoopEnd::Failed);
  EXPECT_EQ(received_hostnames(*server),
            (std::vector<std::string>{"seeded-1", "seeded-2", "seeded-3", "seeded-4", "seeded-5", "test-host",
                                      "seeded-6", "seeded-7", "seeded-8"}));
  EXPECT_TRUE(capture.contains("WARN", "Connection lost, initiating reconnection..."));
  EXPECT_TRUE(capture.contains("INFO", "Metrics buffered locally (5 total)"));
  EXPECT_FALSE(capture.contains("INFO", "Buffered metrics flush complete"));
  EXPECT_EQ(buffered(), (std::vector<std::string>{"seeded-8", "seeded-9", "seeded-10", "seeded-11", "seeded-12"}));
  EXPECT_FALSE(status->stored().connected);
}

TEST_F(HeartbeatTest, AnEmptyBufferFlushesSilently) {
  Link l = link();
  EXPECT_EQ(korvan::testing::run_task(rt, flush(l)), FlushEnd::Complete);
  EXPECT_TRUE(capture.messages().empty());
  EXPECT_TRUE(server->heartbeats().empty());
}

// A send that fails stops the flush: the failed snapshot and the ones after it stay in the
// buffer, in their order, and the connection counts as lost. Each send is bounded.
TEST_F(HeartbeatTest, AFlushStopsAtTheFirstFailedSendAndKeepsTheRest) {
  seed(5);
  server->on_heartbeat([&](const Received<quillmar::HeartbeatRequest>& r) {
    if (r.message.metrics().hostname() == "seeded-3") gate.wait();
    quillmar::HeartbeatResponse ok;
    ok.set_success(true);
    ok.set_heartbeat_interval_seconds(1);
    return Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, ok};
  });
  Timings t;
  t.flush_spacing = 0s;
  Link l = link(t);
  auto flushing = async::spawn(rt.executor(), flush(l));
  ASSERT_TRUE(server->wait_until([&] { return server->heartbeats().size() == 3; }));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(60s);
  auto ended = korvan::testing::run_task(rt, flushing.join());
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, FlushEnd::ConnectionLost);
  gate.open();

  EXPECT_EQ(buffered(), (std::vector<std::string>{"seeded-3", "seeded-4", "seeded-5"}));
  EXPECT_TRUE(capture.contains("WARN", "Failed to flush buffered metric: no answer within 60s"));
  EXPECT_TRUE(capture.contains("INFO", "Metrics buffered locally (3 total)"));
  EXPECT_TRUE(capture.contains("WARN", "Connection lost, initiating reconnection..."));
  EXPECT_FALSE(capture.contains("INFO", "Buffered metrics flush complete"));
  EXPECT_EQ(received_hostnames(*server), (std::vector<std::string>{"seeded-1", "seeded-2", "seeded-3"}));
  EXPECT_FALSE(status->stored().connected);
}

// The metrics collection and every write of the offline buffer (SQLite syncs the file) run off
// the one io thread: each is caught in the middle, and a task on the io thread must still run.
TEST_F(HeartbeatTest, CollectingAndBufferingLeaveTheIoThreadFree) {
  struct Case {
    const char* name;
    bool collection;  // else the buffer's journal is held
    bool flush;       // else a round of the loop
    bool answered;
  };
  const Case cases[] = {
      {"collecting a round's snapshot", true, false, true},
      {"buffering a failed round's snapshot", false, false, false},
      {"removing a flushed snapshot", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buffer->drain_buffered().value();
    if (c.flush) seed(1);
    server->set_heartbeat_answer([&] {
      quillmar::HeartbeatResponse answer;
      answer.set_success(c.answered);
      answer.set_heartbeat_interval_seconds(1);
      return answer;
    }());
    std::promise<void> collecting;
    std::promise<void> released;  // dropped on an early return: that releases the hold too
    std::shared_future<void> release_collection = released.get_future().share();
    std::atomic<bool> held{false};
    if (c.collection) {
      system->on_refresh_cpu = [&] {
        if (held.exchange(true)) return;
        collecting.set_value();
        release_collection.wait();
      };
    }
    korvan::testing::OpenWatch watch(dir.path(), [&](std::string_view name) {
      return !c.collection && name == "metrics_buffer.db-journal";
    });
    ShutdownFlag stop;
    Link l = link();
    l.shutdown = stop;
    // Named: the task's frame refers to the lambda, which must outlive it.
    auto body = [&]() -> async::Task<void> {
      if (c.flush) {
        co_await flush(l);
      } else {
        co_await run_loop(l, {});
      }
    };
    auto running = async::spawn(rt.executor(), body());
    if (c.collection) {
      ASSERT_EQ(collecting.get_future().wait_for(60s), std::future_status::ready);
    } else {
      ASSERT_TRUE(watch.wait_held(60s));
    }
    const bool served = korvan::testing::io_thread_serves(rt);
    released.set_value();
    watch.release();
    EXPECT_TRUE(served) << "a task on the io thread waited for " << c.name;
    stop.set();
    korvan::testing::run_task(rt, running.join(), 60s);
    system->on_refresh_cpu = nullptr;
  }
  EXPECT_TRUE(buffered().empty());  // the flushed row went; the failed round's was kept and drained above
}

TEST(WaitBetweenRounds, ZeroOrLessWaitsThirtySecondsAndNothingWaitsOverAnHour) {
  const std::pair<int32_t, int64_t> cases[] = {
      {1, 1}, {30, 30}, {3600, 3600}, {3601, 3600}, {INT32_MAX, 3600}, {0, 30}, {-5, 30}, {INT32_MIN, 30},
  };
  for (auto [interval, seconds] : cases) {
    EXPECT_EQ(wait_between_rounds(interval), std::chrono::seconds(seconds)) << interval;
  }
}

// A server that asks for an interval of 2^31-1 s still gets the next heartbeat an hour later;
// the liveness value is stamped all through the wait, as often as the armed watchdog needs.
TEST_F(HeartbeatTest, AHugeIntervalWaitsAnHourStampingTheLivenessValue) {
  quillmar::HeartbeatResponse answer;
  answer.set_success(true);
  answer.set_heartbeat_interval_seconds(INT32_MAX);
  server->set_heartbeat_answer(answer);
  Timings t;
  t.limit = std::chrono::hours(10);  // far beyond the test's steps, whenever the answer comes back
  Link l = link(t);
  l.liveness.watched(60);  // a watchdog of 30 s: a stamp at least every 15 s
  auto loop = async::spawn(rt.executor(), run_loop(l, {}));
  ASSERT_TRUE(server->wait_until([&] { return capture.count("Heartbeat interval updated to 2147483647s") == 1; }));
  // Most of the hour at once: the wait wakes at its next step, stamps and sleeps again. (The
  // call's own 10-hour time-out may still be pending when the answer is logged: wait for the
  // wait's first step, so the advance does not come before the wait has begun.)
  ASSERT_TRUE(clock.wait_for_deadline_by(clock.steady_now() + 15s));
  clock.advance(3500s);
  {
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    ASSERT_TRUE(korvan::testing::eventually([&] { return l.liveness.last_stamp() == static_cast<uint64_t>(now_s); }));
  }
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(server->heartbeats().size(), 1u) << "the wait ended early";
  // Then one second at a time to the hour; a step or two may pass while the round is ending.
  int advanced = 3500;
  while (server->heartbeats().size() < 2 && advanced < 3800) {
    ASSERT_TRUE(clock.wait_for_deadlines(1)) << advanced;
    clock.advance(1s);
    ++advanced;
    // Near the hour, give the round time to send before the next step (the machine may be busy).
    if (advanced >= 3599) server->wait_until([&] { return server->heartbeats().size() == 2; }, 5s);
  }
  EXPECT_GE(advanced, 3600);
  EXPECT_LE(advanced, 3602);  // an hour, not decades
  ASSERT_EQ(server->heartbeats().size(), 2u);
  EXPECT_TRUE(capture.contains("INFO", "Heartbeat interval updated to 2147483647s"));
  shutdown.set();
  EXPECT_EQ(korvan::testing::run_task(rt, loop.join()), LoopEnd::Shutdown);
}

// Shutdown does not wait for a heartbeat the server never answers, in a round or in the flush:
// the call is cancelled at once (the clock never moves) and the flush keeps what it did not send.
TEST_F(HeartbeatTest, ShutdownCancelsAHangingHeartbeatInARoundAndInTheFlush) {
  server->on_heartbeat([&](const Received<quillmar::HeartbeatRequest>&) {
    gate.wait();
    quillmar::HeartbeatResponse ok;
    ok.set_success(true);
    return Reply<quillmar::HeartbeatResponse>{::grpc::Status::OK, ok};
  });
  seed(3);
  Link l = link();
  auto flushing = async::spawn(rt.executor(), flush(l));
  ASSERT_TRUE(server->wait_until([&] { return server->heartbeats().size() == 1; }));
  shutdown.set();
  auto flushed = korvan::testing::run_task(rt, flushing.join());
  ASSERT_TRUE(flushed);
  EXPECT_EQ(*flushed, FlushEnd::Shutdown);
  EXPECT_EQ(buffered(), (std::vector<std::string>{"seeded-1", "seeded-2", "seeded-3"}));

  ShutdownFlag fresh;
  l.shutdown = fresh;
  auto loop = async::spawn(rt.executor(), run_loop(l, {}));
  ASSERT_TRUE(server->wait_until([&] { return server->heartbeats().size() == 2; }));
  fresh.set();
  EXPECT_EQ(korvan::testing::run_task(rt, loop.join()), LoopEnd::Shutdown);
  EXPECT_FALSE(capture.contains("ERROR", "Heartbeat failed: no answer within 60s"));
}

}  // namespace
}  // namespace korvan::heartbeat
