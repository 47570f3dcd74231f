#include "screen/helper_x11.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <xcb/screensaver.h>

#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "async/task.h"
#include "support/async/eventually.h"
#include "support/async/io_thread.h"
#include "support/async/run.h"
#include "support/clock/manual_clock.h"
#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"
#include "support/log/capture.h"
#include "support/x11/xvfb.h"

namespace korvan::screen::helper_x11 {
namespace {

using korvan::testing::ScopedEnv;

// The agent's end of a connection, scripted by the test with blocking calls.
class Agent {
 public:
  explicit Agent(int fd) : fd_(fd) {}
  ~Agent() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const ipc::AgentToHelper& m) {
    auto bytes = ipc::encode(m);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(::write(fd_, bytes->data(), bytes->size()), ssize_t(bytes->size()));
  }
  // The helper's next message (with a frame's payload), or an error text.
  Result<ipc::Incoming<ipc::HelperToAgent>> receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    KORVAN_TRY(std::string prefix, read(4, limit));
    std::array<uint8_t, 4> p;
    std::memcpy(p.data(), prefix.data(), 4);
    KORVAN_TRY(uint32_t n, ipc::decode_length(std::span<const uint8_t, 4>(p)));
    KORVAN_TRY(std::string body, read(n, limit));
    KORVAN_TRY(ipc::HelperToAgent m, ipc::decode<ipc::HelperToAgent>(body));
    std::optional<std::string> payload;
    if (auto* f = std::get_if<ipc::to_agent::Frame>(&m)) {
      KORVAN_TRY(std::string bytes, read(f->payload_len, limit));
      payload = std::move(bytes);
    }
    return ipc::Incoming<ipc::HelperToAgent>{std::move(m), std::move(payload)};
  }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  Result<std::string> read(size_t n, std::chrono::milliseconds limit) {
    std::string out;
    while (out.size() < n) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, int(limit.count())) <= 0) return fail("timed out");
      char buf[65536];
      ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) return fail("end of stream");
      out.append(buf, size_t(got));
    }
    return out;
  }
  int fd_;
};

// The desktop calls of the fakes below, one of which a test may hold.
enum class DeskCall { kNone, kBuild, kFrame, kDisplays, kInject, kDisplayAwake, kPeerCheck };

// One desktop call that waits until the test lets it go, as a call stuck on a slow X server, a
// large picture to encode or logind would: the first call of the kind `held` names.
class DeskStall {
 public:
  std::atomic<DeskCall> held{DeskCall::kNone};

  void at(DeskCall call) {
    if (call != held.load() || taken_.exchange(true)) return;
    reached_.set_value();
    go_.wait();
  }
  // Whether the held call has been reached.
  bool holding() { return reached_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  void release() {
    if (!released_.exchange(true)) let_go_.set_value();
  }

 private:
  std::atomic<bool> taken_{false};
  std::atomic<bool> released_{false};
  std::promise<void> reached_;
  std::future<void> reached_future_ = reached_.get_future();
  std::promise<void> let_go_;
  std::shared_future<void> go_ = let_go_.get_future().share();
};

// A capture source the test scripts: frames of a counter, or failures while `failing`.
struct SourceScript {
  std::mutex mu;
  bool failing = false;
  size_t frames_left = SIZE_MAX;  // then nothing new
  size_t builds = 0;
  size_t alive = 0;
  std::vector<bool> keyframe_asks;
  std::vector<std::string> switches;
  std::vector<Clock::SteadyPoint> build_times;
  Clock* clock = &real_clock();
  // The build fails while this is in the future (on the clock).
  std::optional<Clock::SteadyPoint> fail_builds_until;
  std::shared_ptr<DeskStall> stall = std::make_shared<DeskStall>();
};

class ScriptedSource final : public capture::Capture {
 public:
  explicit ScriptedSource(std::shared_ptr<SourceScript> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->alive;
  }
  ~ScriptedSource() override {
    std::lock_guard lock(s_->mu);
    --s_->alive;
  }
  std::vector<capture::DisplayInfo> displays() const override {
    s_->stall->at(DeskCall::kDisplays);
    return {{"7", "Fake", 32, 16, 0, 0, true, 1.0}};
  }
  bool set_display(std::string_view id) override {
    std::lock_guard lock(s_->mu);
    s_->switches.emplace_back(id);
    return true;
  }
  Result<std::optional<capture::CapturedFrame>> next_frame(bool keyframe) override {
    s_->stall->at(DeskCall::kFrame);
    std::lock_guard lock(s_->mu);
    s_->keyframe_asks.push_back(keyframe);
    if (s_->failing) return fail("the fake screen is dark");
    if (s_->frames_left == 0) return std::optional<capture::CapturedFrame>();
    --s_->frames_left;
    capture::CapturedFrame f;
    f.width = 32;
    f.height = 16;
    f.keyframe = keyframe;
    if (!keyframe) f.damage.push_back({0, 0, 8, 8});
    f.payload = fmt::format("picture{}", s_->keyframe_asks.size());
    return std::optional<capture::CapturedFrame>(std::move(f));
  }
  std::chrono::milliseconds frame_interval() const override { return std::chrono::milliseconds(20); }

 private:
  std::shared_ptr<SourceScript> s_;
};

Serving::CaptureFactory factory(std::shared_ptr<SourceScript> s) {
  return [s]() -> Result<std::unique_ptr<capture::Capture>> {
    s->stall->at(DeskCall::kBuild);
    {
      std::lock_guard lock(s->mu);
      ++s->builds;
      s->build_times.push_back(s->clock->steady_now());
      if (s->fail_builds_until && s->clock->steady_now() < *s->fail_builds_until) {
        return fail("no screen yet");
      }
    }
    return std::unique_ptr<capture::Capture>(std::make_unique<ScriptedSource>(s));
  };
}

struct PowerRecord {
  std::shared_ptr<DeskStall> stall;
  std::mutex mu;
  int holds = 0;
  int releases = 0;
  int ended = 0;
};

class RecordedAwake final : public session_power::DisplayAwake {
 public:
  explicit RecordedAwake(std::shared_ptr<PowerRecord> r) : r_(std::move(r)) {}
  ~RecordedAwake() override {
    std::lock_guard lock(r_->mu);
    ++r_->releases;
  }
  bool held() const override { return true; }

 private:
  std::shared_ptr<PowerRecord> r_;
};

class RecordedPower final : public session_power::SessionPower {
 public:
  explicit RecordedPower(std::shared_ptr<PowerRecord> r) : r_(std::move(r)) {}
  std::unique_ptr<session_power::DisplayAwake> hold_display_awake() override {
    if (r_->stall) r_->stall->at(DeskCall::kDisplayAwake);
    std::lock_guard lock(r_->mu);
    ++r_->holds;
    return std::make_unique<RecordedAwake>(r_);
  }
  void end_user_activity() override {
    std::lock_guard lock(r_->mu);
    ++r_->ended;
  }

 private:
  std::shared_ptr<PowerRecord> r_;
};

struct InputRecord {
  std::shared_ptr<DeskStall> stall;
  std::mutex mu;
  std::vector<std::string> events;
  int session_changes = 0;
  int holds = 0, sends = 0;  // bursts begun and sent
};

class RecordedInput final : public input::InputSink {
 public:
  explicit RecordedInput(std::shared_ptr<InputRecord> r) : r_(std::move(r)) {}
  Status inject(const input::InputEvent& e, const input::DisplayGeometry&) override {
    if (r_->stall) r_->stall->at(DeskCall::kInject);
    std::lock_guard lock(r_->mu);
    r_->events.push_back(e.event_type);
    return {};
  }
  void session_changed() override {
    std::lock_guard lock(r_->mu);
    ++r_->session_changes;
  }
  void hold() override {
    std::lock_guard lock(r_->mu);
    ++r_->holds;
  }
  Status send_held() override {
    std::lock_guard lock(r_->mu);
    ++r_->sends;
    return {};
  }

 private:
  std::shared_ptr<InputRecord> r_;
};

// One connection served over a socket pair, with the agent's end in the test's hands.
struct Connection {
  async::Runtime rt;
  std::shared_ptr<SourceScript> source = std::make_shared<SourceScript>();
  std::shared_ptr<PowerRecord> power = std::make_shared<PowerRecord>();
  std::shared_ptr<InputRecord> input = std::make_shared<InputRecord>();
  ShutdownFlag stop;
  std::unique_ptr<Agent> agent;
  async::JoinHandle<Status> served;

  explicit Connection(Clock& clock = real_clock(), bool real_power = false) {
    source->clock = &clock;
    power->stall = source->stall;
    input->stall = source->stall;
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    agent = std::make_unique<Agent>(fds[1]);
    Socket socket(rt.executor());
    socket.assign(asio::local::stream_protocol(), fds[0]);
    Options options;
    options.clock = &clock;
    options.make_capture = factory(source);
    if (!real_power) options.make_power = [p = power] { return std::make_unique<RecordedPower>(p); };
    options.make_input = [i = input] { return std::make_unique<RecordedInput>(i); };
    auto opts = std::make_shared<Options>(std::move(options));
    served = async::spawn(rt.executor(), [opts, socket = std::move(socket), stop = stop]() mutable -> async::Task<Status> {
      co_return co_await serve_one_session(std::move(socket), *opts, stop);
    });
  }
  // A call still held would keep the connection's end waiting for ever.
  ~Connection() { source->stall->release(); }

  ipc::HelperToAgent next() {
    auto m = agent->receive();
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().full());
    return m ? m->message : ipc::HelperToAgent{ipc::to_agent::Error{"nothing"}};
  }
  ipc::to_agent::Frame next_frame(std::string* payload = nullptr) {
    for (;;) {
      auto m = agent->receive();
      EXPECT_TRUE(m.has_value());
      if (!m) return {};
      if (auto* f = std::get_if<ipc::to_agent::Frame>(&m->message)) {
        if (payload) *payload = *m->payload;
        return *f;
      }
    }
  }
};

TEST(HelperServing, AnswersTheAgentsQuestions) {
  Connection c;
  c.agent->send(ipc::to_helper::DescribeSession{});
  EXPECT_EQ(c.next(), ipc::HelperToAgent(ipc::to_agent::SessionInfo{0, true, std::string(version())}));
  // Without a source the X session's monitors are listed (none without a display).
  {
    auto xvfb = testing::Xvfb::start({.width = 320, .height = 200});
    ASSERT_TRUE(xvfb.has_value()) << xvfb.error().full();
    ScopedEnv display("DISPLAY", (*xvfb)->display());
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
    c.agent->send(ipc::to_helper::DescribeDisplays{});
    auto listed = c.next();
    auto* d = std::get_if<ipc::to_agent::Displays>(&listed);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->displays.size(), 1u);
    EXPECT_EQ(d->displays[0].width, 320);
    EXPECT_FALSE(d->secure_desktop_active);
  }
  // "set_display" before any capture changes nothing and answers nothing.
  c.agent->send(ipc::to_helper::SetDisplay{"3"});
  c.agent->send(ipc::to_helper::DescribeSession{});
  EXPECT_TRUE(std::holds_alternative<ipc::to_agent::SessionInfo>(c.next()));
  EXPECT_EQ(c.source->builds, 0u);
  // Input while idle is injected.
  c.agent->send(ipc::to_helper::Input{{.event_type = "pointer_move"}, {0, 0, 10, 10}});
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(c.input->mu);
    return c.input->events.size() == 1;
  }));
  // Shutdown ends the connection cleanly; no display hold was ever taken, user activity ends.
  c.agent->send(ipc::to_helper::Shutdown{});
  auto st = testing::run_task(c.rt, c.served.join());
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_EQ(c.power->holds, 0);
  EXPECT_EQ(c.power->ended, 1);
}

// Input that comes in a run is held in the injector and sent once nothing more waits: every
// hold ends with a send, and the events keep their order.
TEST(HelperServing, ARunOfInputIsSentToTheDesktopOnceNothingMoreWaits) {
  Connection c;
  c.agent->send(ipc::to_helper::StartCapture{"helper", ""});
  (void)c.next_frame();
  constexpr size_t kEvents = 200;
  for (size_t i = 0; i < kEvents; ++i) {
    c.agent->send(ipc::to_helper::Input{{.event_type = i % 2 == 0 ? "key_down" : "key_up", .key_code = "KeyA"},
                                        {0, 0, 10, 10}});
  }
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(c.input->mu);
    return c.input->events.size() >= kEvents && c.input->holds >= 1 && c.input->holds == c.input->sends;
  }));
  std::lock_guard lock(c.input->mu);
  ASSERT_EQ(c.input->events.size(), kEvents);
  for (size_t i = 0; i < kEvents; ++i) EXPECT_EQ(c.input->events[i], i % 2 == 0 ? "key_down" : "key_up") << i;
}

// The helper's io thread reads the agent's messages and writes its answers; what waits on the
// desktop (the X server, the encoder, logind) must not hold it, or the connection stalls with
// the slowest call. Each case holds one such call and asks the io thread to run a task meanwhile.
struct HeldCall {
  const char* name;
  DeskCall call;
};

void PrintTo(const HeldCall& held, std::ostream* os) { *os << held.name; }

class HelperDesk : public ::testing::TestWithParam<HeldCall> {};

TEST_P(HelperDesk, AHeldDesktopCallLeavesTheIoThreadFree) {
  Connection c;
  DeskStall& stall = *c.source->stall;
  stall.held = GetParam().call;
  if (GetParam().call == DeskCall::kInject) {
    c.agent->send(ipc::to_helper::Input{{.event_type = "key_down", .key_code = "KeyA"}, {0, 0, 10, 10}});
  } else {
    c.agent->send(ipc::to_helper::StartCapture{"helper", ""});
  }
  if (GetParam().call == DeskCall::kDisplays) {
    (void)c.next_frame();
    c.agent->send(ipc::to_helper::DescribeDisplays{});
  }
  ASSERT_TRUE(stall.holding());
  EXPECT_TRUE(korvan::testing::io_thread_serves(c.rt)) << "the io thread waited for the held " << GetParam().name;
  stall.release();
  // The connection goes on where it was.
  c.agent->send(ipc::to_helper::DescribeSession{});
  bool answered = false;
  while (!answered) {
    auto m = c.agent->receive();
    ASSERT_TRUE(m.has_value()) << m.error().full();
    answered = std::holds_alternative<ipc::to_agent::SessionInfo>(m->message);
  }
  c.agent->send(ipc::to_helper::Shutdown{});
  auto st = testing::run_task(c.rt, c.served.join());
  ASSERT_TRUE(st.has_value() && st->has_value());
  if (GetParam().call == DeskCall::kInject) {
    // The key pressed while held is let go at the end, as ever.
    std::lock_guard lock(c.input->mu);
    EXPECT_EQ(c.input->events, (std::vector<std::string>{"key_down", "key_up"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, HelperDesk,
                         ::testing::Values(HeldCall{"CaptureBuild", DeskCall::kBuild},
                                           HeldCall{"FrameCapture", DeskCall::kFrame},
                                           HeldCall{"DisplayList", DeskCall::kDisplays},
                                           HeldCall{"Injection", DeskCall::kInject},
                                           HeldCall{"DisplayAwakeHold", DeskCall::kDisplayAwake}),
                         [](const ::testing::TestParamInfo<HeldCall>& info) { return std::string(info.param.name); });

TEST(HelperServing, CapturesFromStartToStop) {
  Connection c;
  c.agent->send(ipc::to_helper::StartCapture{"helper", ""});
  std::string payload;
  auto first = c.next_frame(&payload);
  EXPECT_EQ(first.session_id, "helper");
  EXPECT_EQ(first.display_id, "");
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_TRUE(first.keyframe);
  EXPECT_EQ(first.payload_len, payload.size());
  auto second = c.next_frame();
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_FALSE(second.keyframe);
  EXPECT_EQ(c.power->holds, 1);

  // A second start: the source is rebuilt, a keyframe comes, the numbers go on.
  c.agent->send(ipc::to_helper::StartCapture{"helper", "7"});
  ipc::to_agent::Frame f;
  do {
    f = c.next_frame();
  } while (f.display_id != "7");
  EXPECT_TRUE(f.keyframe);
  EXPECT_GT(f.sequence, 2u);
  EXPECT_EQ(c.source->builds, 2u);
  EXPECT_EQ(c.source->switches, std::vector<std::string>{"7"});
  EXPECT_EQ(c.power->holds, 1);  // the hold is kept across the restart

  // "stop_capture" with another id still stops; the hold goes and user activity ends.
  c.agent->send(ipc::to_helper::StopCapture{"someone else"});
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(c.power->mu);
    return c.power->releases == 1 && c.power->ended == 1;
  }));
  EXPECT_TRUE(testing::eventually([&] { return c.source->alive == 0; }));
  // The end of the connection ends serving cleanly.
  c.agent->close();
  auto st = testing::run_task(c.rt, c.served.join());
  ASSERT_TRUE(st.has_value() && st->has_value());
  EXPECT_EQ(c.power->ended, 2);
}

TEST(HelperServing, AFailingCaptureIsReportedSparinglyAndRetried) {
  ManualClock clock;
  log::Capture cap;
  Connection c(clock);
  const auto began = clock.steady_now();
  c.source->fail_builds_until = began + std::chrono::milliseconds(60'000);
  c.agent->send(ipc::to_helper::StartCapture{"helper", ""});
  // One error and one picture_state false at once.
  auto err = c.next();
  ASSERT_TRUE(std::holds_alternative<ipc::to_agent::Error>(err));
  EXPECT_EQ(std::get<ipc::to_agent::Error>(err).message, "capture failed: could not start screen capture: no screen yet");
  EXPECT_EQ(c.next(), ipc::HelperToAgent(ipc::to_agent::PictureState{false}));
  // A minute of failures, moving the clock in 25 ms steps whenever the helper sleeps.
  while (clock.steady_now() - began < std::chrono::milliseconds(59'900)) {
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    clock.advance(std::chrono::milliseconds(25));
  }
  std::vector<Clock::SteadyPoint> times;
  {
    std::lock_guard lock(c.source->mu);
    times = c.source->build_times;
  }
  // 225 ms apart for the first 5 s after "start_capture", then 2 s.
  ASSERT_GT(times.size(), 30u);
  EXPECT_EQ(times[1] - times[0], std::chrono::milliseconds(225));
  EXPECT_EQ(times.back() - times[times.size() - 2], std::chrono::seconds(2));
  EXPECT_EQ(cap.count("the picture has stopped; telling the agent so the viewer can say so"), 1u);
  size_t warnings = 0;
  for (const auto& m : cap.messages()) warnings += m.starts_with("capture failed; the session continues and retries: ");
  EXPECT_EQ(warnings, 4u);  // at 0, 15, 30 and 45 s
  size_t errors = 0;
  while (auto m = c.agent->receive(std::chrono::milliseconds(200))) errors += std::holds_alternative<ipc::to_agent::Error>(m->message);
  EXPECT_EQ(errors, 3u);  // the three after the first
  // Back: the frame, then the line, then picture_state true.
  while (c.source->alive == 0) {
    ASSERT_TRUE(clock.wait_for_deadlines(1));
    clock.advance(std::chrono::milliseconds(25));
  }
  auto frame = c.next_frame();
  EXPECT_TRUE(frame.keyframe);
  EXPECT_EQ(c.next(), ipc::HelperToAgent(ipc::to_agent::PictureState{true}));
  Clock::SteadyPoint back;
  {
    std::lock_guard lock(c.source->mu);
    back = c.source->build_times.back();
  }
  EXPECT_TRUE(cap.contains("INFO", fmt::format("capture is back after {:.1f}s with no picture; telling the agent it is live",
                                               std::chrono::duration<double>(back - c.source->build_times.front()).count())))
      << fmt::format("{}", fmt::join(cap.messages(), "\n"));
  c.stop.set();
  c.agent->send(ipc::to_helper::RequestKeyframe{});
  ASSERT_TRUE(clock.wait_for_deadlines(1) || c.served.is_finished());
  clock.advance(std::chrono::seconds(1));
  auto st = testing::run_task(c.rt, c.served.join());
  ASSERT_TRUE(st.has_value() && st->has_value());
}

// The X server's screen saver: whether it is on now.
bool saver_on(x11::Connection& conn) {
  auto cookie = xcb_screensaver_query_info(conn.get(), conn.root());
  auto reply = conn.answer_as<xcb_screensaver_query_info_reply_t>(cookie.sequence, "QueryInfo");
  return reply && (*reply)->state == XCB_SCREENSAVER_STATE_ON;
}

TEST(HelperServing, TheScreenSaverStaysOffWhileACaptureIsWanted) {
  auto xvfb = testing::Xvfb::start({.width = 320, .height = 200});
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().full();
  ScopedEnv display("DISPLAY", (*xvfb)->display());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);
  auto watcher = x11::Connection::open();
  ASSERT_TRUE(watcher.has_value());
  // A saver that comes on after one idle second (the X server's own timer).
  ASSERT_TRUE(watcher->check(xcb_set_screen_saver_checked(watcher->get(), 1, 0, XCB_BLANKING_PREFERRED,
                                                          XCB_EXPOSURES_DEFAULT),
                             "SetScreenSaver")
                  .has_value());
  ASSERT_TRUE(testing::eventually([&] { return saver_on(*watcher); }));
  log::Capture cap;
  Connection c(real_clock(), /*real_power=*/true);
  c.source->frames_left = 1;  // the test reads no more than this
  c.agent->send(ipc::to_helper::StartCapture{"helper", ""});
  (void)c.next_frame();
  EXPECT_TRUE(cap.contains("INFO", "holding the display awake for this session (screen saver suspended)") ||
              cap.contains("INFO",
                           "holding the display awake for this session (screen saver suspended and logind idle "
                           "inhibitor)"))
      << fmt::format("{}", fmt::join(cap.messages(), "\n"));
  // Three idle seconds later the saver is still off: the X server's timer cannot be moved by hand.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(saver_on(*watcher));
  c.agent->send(ipc::to_helper::StopCapture{"helper"});
  EXPECT_TRUE(testing::eventually([&] { return saver_on(*watcher); }));
  c.agent->close();
  auto st = testing::run_task(c.rt, c.served.join());
  ASSERT_TRUE(st.has_value() && st->has_value());
}

// Who answers on the socket is looked up in the user database, which may ask a directory
// service: the io thread goes on meanwhile.
TEST(HelperConnect, TheCheckOfWhoAnswersLeavesTheIoThreadFree) {
  korvan::testing::TempDir tmp;
  async::Runtime rt;
  DeskStall stall;
  struct LetGo {
    DeskStall& stall;
    ~LetGo() { stall.release(); }
  } let_go{stall};
  stall.held = DeskCall::kPeerCheck;
  Options options;
  options.socket_path = tmp / "screen-helper.sock";
  options.check_peer = [&stall](int) {
    stall.at(DeskCall::kPeerCheck);
    return Status{};
  };
  asio::local::stream_protocol::acceptor acceptor(rt.executor(),
                                                  asio::local::stream_protocol::endpoint(options.socket_path.string()));
  ShutdownFlag stop;
  auto connecting = async::spawn(rt.executor(), connect_when_ready(options, stop));
  ASSERT_TRUE(stall.holding());
  EXPECT_TRUE(korvan::testing::io_thread_serves(rt)) << "the io thread waited for the check of who answers";
  stall.release();
  auto socket = testing::run_task(rt, connecting.join());
  ASSERT_TRUE(socket.has_value() && socket->has_value());
}

TEST(HelperConnect, ReportsWaitingAtOnceThenEveryFifteenSeconds) {
  korvan::testing::TempDir tmp;
  async::Runtime rt;
  ManualClock clock;
  log::Capture cap;
  Options options;
  options.socket_path = tmp / "screen-helper.sock";
  options.clock = &clock;
  options.check_peer = [](int) { return Status{}; };
  ShutdownFlag stop;
  auto connecting = async::spawn(rt.executor(), connect_when_ready(options, stop));
  const std::string waiting = fmt::format("Not connected to the agent yet on {}: ", options.socket_path.string());
  auto said = [&] {
    size_t n = 0;
    for (const auto& m : cap.messages()) n += m.starts_with(waiting);
    return n;
  };
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(said(), 1u);
  for (int i = 0; i < 29; ++i) {
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.wait_for_deadlines(1));
  }
  EXPECT_EQ(said(), 2u);  // at 0 and 15 s
  // The agent's socket appears: the next attempt connects.
  asio::local::stream_protocol::acceptor acceptor(rt.executor(),
                                                  asio::local::stream_protocol::endpoint(options.socket_path.string()));
  clock.advance(std::chrono::seconds(1));
  auto socket = testing::run_task(rt, connecting.join());
  ASSERT_TRUE(socket.has_value() && socket->has_value());
  EXPECT_TRUE(cap.contains("INFO", fmt::format("session helper connected to {}", options.socket_path.string())));
  // A refusal while stopping: the stop comes first.
  stop.set();
  auto stopped = testing::run_task(rt, connect_when_ready(options, stop));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().full(), "asked to stop before the agent became reachable");
}

// A fake of the user manager's environment whose answer the test changes.
struct EnvironmentScript {
  std::mutex mu;
  std::vector<std::string> entries = {"HOME=/home/ana", "PATH=/usr/bin"};
  size_t reads = 0;
};

class ScriptedEnvironment final : public platform::ManagerEnvironment {
 public:
  explicit ScriptedEnvironment(std::shared_ptr<EnvironmentScript> s) : s_(std::move(s)) {}
  Result<std::vector<std::string>> read() override {
    std::lock_guard lock(s_->mu);
    ++s_->reads;
    return s_->entries;
  }

 private:
  std::shared_ptr<EnvironmentScript> s_;
};

// Started at login before the desktop handed its display to the user manager: the helper does
// not go on with no display (every capture would fail), it asks the manager again until the
// display is there, and then captures it with the authority the manager names.
TEST(HelperConnect, AHelperWithoutADisplayWaitsForTheOneTheSessionHandsOver) {
  const std::string cookie = "0123456789abcdef";
  auto xvfb = testing::Xvfb::start({.width = 320, .height = 200, .cookie = cookie});
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().full();
  korvan::testing::TempDir tmp;
  testing::write_xauthority(tmp / "Xauthority", (*xvfb)->number(), cookie);
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv authority("XAUTHORITY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv session("XDG_SESSION_TYPE", std::nullopt);

  async::Runtime rt;
  ManualClock clock;
  log::Capture cap;
  auto env = std::make_shared<EnvironmentScript>();
  auto options = std::make_shared<Options>();
  options->socket_path = tmp / "screen-helper.sock";
  options->clock = &clock;
  options->check_peer = [](int) { return Status{}; };
  options->make_power = [p = std::make_shared<PowerRecord>()] { return std::make_unique<RecordedPower>(p); };
  options->make_environment = [env] { return std::make_unique<ScriptedEnvironment>(env); };
  asio::local::stream_protocol::acceptor acceptor(rt.executor(),
                                                  asio::local::stream_protocol::endpoint(options->socket_path.string()));
  ShutdownFlag stop;
  auto helper = async::spawn(rt.executor(), [options, stop]() -> async::Task<void> { co_await run(*options, stop); });

  // No display in the manager yet: the helper asks every 2 s and connects to nobody meanwhile.
  for (size_t look = 1; look <= 3; ++look) {
    ASSERT_TRUE(clock.wait_for_deadline_at(clock.steady_now() + kDisplayLookEvery));
    {
      std::lock_guard lock(env->mu);
      EXPECT_EQ(env->reads, look);
    }
    clock.advance(kDisplayLookEvery);
  }
  EXPECT_TRUE(cap.contains("INFO",
                           "No X display in this helper's environment yet; waiting for the desktop session to hand one "
                           "to the user's service manager"));
  EXPECT_FALSE(cap.contains("INFO", fmt::format("session helper connected to {}", options->socket_path.string())));

  // The desktop session hands its display to the manager; the next look takes it.
  ASSERT_TRUE(clock.wait_for_deadline_at(clock.steady_now() + kDisplayLookEvery));
  {
    std::lock_guard lock(env->mu);
    env->entries.push_back("DISPLAY=" + (*xvfb)->display());
    env->entries.push_back("XAUTHORITY=" + (tmp / "Xauthority").string());
  }
  clock.advance(kDisplayLookEvery);
  asio::local::stream_protocol::socket accepted(rt.executor());
  testing::run_task(rt, [&]() -> async::Task<void> { co_await acceptor.async_accept(accepted, asio::use_awaitable); }());
  Agent agent(::dup(accepted.native_handle()));
  EXPECT_TRUE(cap.contains("INFO", fmt::format("X display {} handed over by the user's service manager",
                                               (*xvfb)->display())));
  EXPECT_TRUE(cap.contains("INFO", fmt::format("X display {}: screen capture available, input injection available",
                                               (*xvfb)->display())));

  agent.send(ipc::to_helper::StartCapture{"later", ""});
  // The stream's first picture comes from its own thread; until then the helper waits out frame
  // intervals on the clock.
  std::optional<ipc::to_agent::Frame> frame;
  for (int i = 0; i < 200 && !frame; ++i) {
    pollfd ready{accepted.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) {
      clock.advance(std::chrono::milliseconds(100));
      continue;
    }
    auto m = agent.receive();
    ASSERT_TRUE(m.has_value()) << m.error().full();
    if (auto* f = std::get_if<ipc::to_agent::Frame>(&m->message)) frame = *f;
    ASSERT_FALSE(std::holds_alternative<ipc::to_agent::Error>(m->message))
        << std::get<ipc::to_agent::Error>(m->message).message;
  }
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->session_id, "later");
  EXPECT_EQ(frame->width, 320);
  EXPECT_EQ(frame->height, 200);

  stop.set();
  agent.close();
  accepted.close();
  // The pause after the connection, whichever it is, then the stop.
  for (int i = 0; i < 100 && !helper.is_finished(); ++i) {
    (void)clock.wait_for_deadlines(1, std::chrono::milliseconds(100));
    clock.advance(kPauseAfterError);
  }
  auto ended = testing::run_task(rt, helper.join());
  ASSERT_TRUE(ended.has_value());
}

// Asked to stop while it waits, the helper ends without a display.
TEST(HelperConnect, AHelperWaitingForADisplayStopsWhenAsked) {
  ScopedEnv display("DISPLAY", std::nullopt);
  async::Runtime rt;
  ManualClock clock;
  auto env = std::make_shared<EnvironmentScript>();
  Options options;
  options.clock = &clock;
  options.make_environment = [env] { return std::make_unique<ScriptedEnvironment>(env); };
  ShutdownFlag stop;
  auto waiting = async::spawn(rt.executor(), wait_for_display(options, stop));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  stop.set();
  clock.advance(kDisplayLookEvery);
  auto found = testing::run_task(rt, waiting.join());
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  EXPECT_EQ(std::getenv("DISPLAY"), nullptr);
}

}  // namespace
}  // namespace korvan::screen::helper_x11
