#include "screen/helper_x11.h"

#include <array>
#include <csignal>
#include <cstdlib>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/signal.h"
#include "async/task.h"
#include "async/time.h"
#include "build_config.h"
#include "screen/capture_factory.h"
#include "screen/x11.h"
#include "service_peer/service_peer.h"

namespace korvan::screen::helper_x11 {

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

std::string availability(const Status& st) {
  return st ? std::string("available") : fmt::format("not available: {:#}", st.error());
}

}  // namespace

std::string_view version() { return build::kVersion; }

namespace {

// One signal set for both signals: two sets made at once on two threads lost a signal now and
// then (the process went on as if it had not come).
async::Task<void> set_on_signal(ShutdownFlag flag) {
  bool both_failed = false;
  try {
    std::vector<int> both{SIGTERM, SIGINT};
    (void)co_await async::wait_for_signal(std::move(both));
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    both_failed = true;
  }
  if (both_failed) {
    // A signal held since the helper started still counts. Otherwise no SIGTERM listener: only
    // SIGINT stops the helper, SIGTERM has its default action back, and a failed SIGINT wait
    // stops the helper at once.
    if (async::take_held_signal(std::array{SIGTERM, SIGINT})) {
      flag.set();
      co_return;
    }
    async::release_held_signals();
    try {
      std::vector<int> interrupt{SIGINT};
      (void)co_await async::wait_for_signal(std::move(interrupt));
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
    }
  }
  flag.set();
}

}  // namespace

ShutdownFlag watch_for_termination(const async::Executor& ex) {
  ShutdownFlag flag;
  async::spawn(ex, set_on_signal(flag));
  return flag;
}

void report_permissions() {
  if (Status wayland = x11::refuse_wayland(); !wayland) {
    spdlog::warn("This desktop session runs Wayland: {:#}", wayland.error());
  }
  Result<x11::Connection> conn = x11::Connection::open();
  Status capture = conn ? Status{} : Status(fail(conn.error()));
  Status input = capture;
  std::string display = conn ? conn->display() : x11::printable_display(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
  if (conn) {
    if (Status s = conn->require(x11::Extension::kDamage, {1, 1}); !s) capture = std::move(s);
    if (capture) {
      if (Status s = conn->require(x11::Extension::kShm, {1, 2}); !s) capture = std::move(s);
    }
    if (Status s = conn->require(x11::Extension::kXtest, {2, 2}); !s) input = std::move(s);
  }
  spdlog::info("X display {}: screen capture {}, input injection {}", display, availability(capture),
               availability(input));
}

// ---- PictureWatch ----

std::optional<std::chrono::nanoseconds> PictureWatch::since_lost(Clock::SteadyPoint now) const {
  if (!lost_at) return std::nullopt;
  return now - *lost_at;
}

std::optional<ipc::HelperToAgent> PictureWatch::capture_lost(Clock::SteadyPoint now) {
  if (lost) return std::nullopt;
  lost = true;
  lost_at = now;
  return ipc::HelperToAgent{ipc::to_agent::PictureState{false}};
}

void PictureWatch::display_woken(Clock::SteadyPoint now) {
  if (lost) {
    if (woken_at && now - *woken_at < std::chrono::seconds(30)) return;
    woken_at = now;
  }
  last_input = now;
}

Clock::SteadyPoint PictureWatch::retry_at(Clock::SteadyPoint now) const {
  if (last_input && now - *last_input < std::chrono::seconds(5)) return now + std::chrono::milliseconds(225);
  return now + std::chrono::seconds(2);
}

// ---- Waiting ----

async::Task<WaitResult> message_or_deadline(async::Receiver<ipc::AgentToHelper>& rx, Clock& clock,
                                            Clock::SteadyPoint deadline) {
  for (;;) {
    if (clock.steady_now() >= deadline) co_return WaitResult(Deadline{});
    auto r = rx.try_receive();
    if (r) co_return WaitResult(std::move(*r));
    if (r.error() == async::ReceiveError::Closed) co_return WaitResult(QueueClosed{});
    (void)co_await async::race(rx.wait_ready(), async::sleep_until(clock, deadline));
  }
}

std::vector<ipc::DisplayDescriptor> describe_displays(const capture::Capture* source) {
  std::vector<capture::DisplayInfo> list;
  if (source != nullptr) {
    list = source->displays();
  } else if (Result<x11::Connection> conn = x11::Connection::open(); conn) {
    if (auto monitors = x11::displays(*conn)) list = std::move(*monitors);
  }
  std::vector<ipc::DisplayDescriptor> out;
  for (const auto& d : list) out.push_back(ipc::DisplayDescriptor::from(d));
  return out;
}

// ---- Serving ----

Serving::Serving(Clock& c)
    : input_notice(c), input(input::create_input_sink()), make_capture(capture::create_local_capture), clock(&c) {}

void Serving::input_failed(const Error& error) { input_notice.failed("input injection failed", fmt::format("{:#}", error)); }

void Serving::release_held(std::string_view when) {
  std::vector<input::InputEvent> releases = std::exchange(held, input::HeldInput{}).releases();
  if (releases.empty()) return;
  spdlog::info("letting go of {} key(s) and button(s) still held {}", releases.size(), when);
  input::DisplayGeometry geometry;
  for (input::InputEvent& event : releases) {
    if (last_pointer) {
      event.pointer_x = last_pointer->first.pointer_x;
      event.pointer_y = last_pointer->first.pointer_y;
      geometry = last_pointer->second;
    }
    if (Status st = input->inject(event, geometry); !st) input_failed(st.error());
  }
}

async::Task<Outcome> Serving::handle_control(ipc::AgentToHelper message, ipc::Channel& out) {
  const auto now = clock->steady_now();
  if (std::holds_alternative<ipc::to_helper::DescribeSession>(message)) {
    const ipc::HelperToAgent info{ipc::to_agent::SessionInfo{0, true, std::string(version())}};
    KORVAN_CO_TRY_STATUS(co_await out.send(info));
  } else if (std::holds_alternative<ipc::to_helper::DescribeDisplays>(message)) {
    auto list = [this] { return describe_displays(capture.get()); };
    std::vector<ipc::DisplayDescriptor> displays = co_await at_desk(std::move(list));
    const ipc::HelperToAgent answer{ipc::to_agent::Displays{std::move(displays), picture.lost}};
    KORVAN_CO_TRY_STATUS(co_await out.send(answer));
  } else if (auto* start = std::get_if<ipc::to_helper::StartCapture>(&message)) {
    auto restart = [this] {
      release_held("when a new session began");
      capture.reset();
      input->session_changed();
    };
    co_await at_desk(std::move(restart));
    session = std::make_pair(std::move(start->session_id), std::move(start->display_id));
    keyframe = true;
    picture = PictureWatch{};
    picture.last_input = now;
  } else if (auto* in = std::get_if<ipc::to_helper::Input>(&message)) {
    co_await put_input(std::move(*in), nullptr);
  } else if (std::holds_alternative<ipc::to_helper::RequestKeyframe>(message)) {
    keyframe = true;
  } else if (auto* set = std::get_if<ipc::to_helper::SetDisplay>(&message)) {
    if (capture) {
      auto to = [this, id = set->display_id] { (void)capture->set_display(id); };
      co_await at_desk(std::move(to));
      keyframe = true;
    }
    if (session) session->second = std::move(set->display_id);
  } else if (std::holds_alternative<ipc::to_helper::StopCapture>(message)) {
    auto stop = [this] {
      release_held("when the session stopped");
      capture.reset();
      input->session_changed();
    };
    co_await at_desk(std::move(stop));
    session.reset();
    picture = PictureWatch{};
  } else if (std::holds_alternative<ipc::to_helper::Shutdown>(message)) {
    co_return Step::Stop;
  }
  co_return Step::GoOn;
}

async::Task<void> Serving::put_input(ipc::to_helper::Input in, async::Receiver<ipc::AgentToHelper>* burst) {
  picture.display_woken(clock->steady_now());
  const std::string& type = in.event.event_type;
  if (type == "pointer_move" || type == "pointer_down" || type == "pointer_up") {
    last_pointer.emplace(in.event, in.display);
  }
  // One job for the whole message, the end of its burst included: a hop to the desk per event
  // is the cost of keeping the io thread free, two would double it.
  auto inject = [this, in = std::move(in), burst] {
    if (burst != nullptr && !input_held) {
      input->hold();
      input_held = true;
    }
    Status st = input->inject(in.event, in.display);
    // A press that failed holds nothing, and a release that failed is tried again at the end.
    if (st) {
      held.observe(in.event);
    } else {
      input_failed(st.error());
    }
    if (burst != nullptr && burst->size() == 0) {
      input_held = false;
      if (Status sent = input->send_held(); !sent) input_failed(sent.error());
    }
  };
  co_await at_desk(std::move(inject));
}

async::Task<Outcome> Serving::take(ipc::AgentToHelper message, ipc::Channel& out,
                                   async::Receiver<ipc::AgentToHelper>& rx) {
  if (auto* in = std::get_if<ipc::to_helper::Input>(&message)) {
    co_await put_input(std::move(*in), &rx);
    co_return Step::GoOn;
  }
  Outcome outcome = co_await handle_control(std::move(message), out);
  if (input_held && rx.size() == 0) {
    auto send = [this] {
      input_held = false;
      if (Status sent = input->send_held(); !sent) input_failed(sent.error());
    };
    co_await at_desk(std::move(send));
  }
  co_return outcome;
}

async::Task<Status> Serving::frame_out(capture::CapturedFrame frame, int32_t codec, ipc::Channel& out) {
  keyframe = false;
  ++sequence;
  if (!session) co_return Status{};
  const ipc::HelperToAgent message{ipc::frame_message(frame, session->first, session->second, sequence, codec)};
  Status sent = co_await out.send_with_payload(message, frame.payload);
  if (!sent) co_return fail(std::move(sent.error()).context("sending a frame to the agent"));
  const auto since = picture.since_lost(clock->steady_now());
  if (picture.lost) {
    picture.lost = false;
    picture.lost_at.reset();
    picture.woken_at.reset();
    spdlog::info("capture is back after {:.1f}s with no picture; telling the agent it is live",
                 since ? seconds(*since) : 0.0);
    const ipc::HelperToAgent live{ipc::to_agent::PictureState{true}};
    KORVAN_CO_TRY_STATUS(co_await out.send(live));
  }
  co_return Status{};
}

async::Task<Outcome> Serving::wait(Clock::SteadyPoint deadline, bool retrying, ipc::Channel& out,
                                   async::Receiver<ipc::AgentToHelper>& rx) {
  for (;;) {
    if (clock->steady_now() >= deadline) co_return Step::GoOn;
    WaitResult seen = co_await message_or_deadline(rx, *clock, deadline);
    if (std::holds_alternative<Deadline>(seen)) co_return Step::GoOn;
    if (std::holds_alternative<QueueClosed>(seen)) co_return Step::Stop;
    const auto before = session;
    KORVAN_CO_TRY(Step step, co_await take(std::move(std::get<ipc::AgentToHelper>(seen)), out, rx));
    if (step == Step::Stop) co_return Step::Stop;
    if (session != before) co_return Step::GoOn;
    if (retrying) deadline = std::min(deadline, picture.retry_at(clock->steady_now()));
  }
}

async::Task<Outcome> Serving::capture_down(Error error, ipc::Channel& out, async::Receiver<ipc::AgentToHelper>& rx) {
  const auto now = clock->steady_now();
  if (!last_failure_report || now - *last_failure_report >= kReportEvery) {
    last_failure_report = now;
    spdlog::warn("capture failed; the session continues and retries: {:#}", error);
    const ipc::HelperToAgent report{ipc::to_agent::Error{fmt::format("capture failed: {:#}", error)}};
    KORVAN_CO_TRY_STATUS(co_await out.send(report));
  }
  if (auto lost = picture.capture_lost(now)) {
    spdlog::info("the picture has stopped; telling the agent so the viewer can say so");
    KORVAN_CO_TRY_STATUS(co_await out.send(*lost));
  }
  co_return co_await wait(picture.retry_at(clock->steady_now()), /*retrying=*/true, out, rx);
}

namespace {

// The display-awake rule at the top of a round: on the desk, and only when it changes
// something (holding and letting go talk to the X server and to logind).
async::Task<void> apply_awake_rule(Serving& serving, session_power::SessionPower& power,
                                   std::optional<std::unique_ptr<session_power::DisplayAwake>>& awake) {
  if (serving.session.has_value() == awake.has_value()) co_return;
  auto apply = [wanted = serving.session.has_value(), &power, &awake] {
    if (wanted) {
      awake = power.hold_display_awake();
    } else {
      awake.reset();
      power.end_user_activity();
    }
  };
  co_await serving.at_desk(std::move(apply));
}

// What one capture call on the desk gave, with the source's pace and codec read beside it.
struct Grab {
  std::chrono::milliseconds interval{};
  int32_t codec = 0;
  Clock::SteadyPoint began{};
  Result<std::optional<capture::CapturedFrame>> frame;
};

}  // namespace

async::Task<Status> serve_loop(Serving& s, ipc::Channel& out, async::Receiver<ipc::AgentToHelper>& rx,
                               const ShutdownFlag& stop, session_power::SessionPower& power,
                               std::optional<std::unique_ptr<session_power::DisplayAwake>>& awake) {
  Clock& clock = *s.clock;
  for (;;) {
    if (stop.is_set()) co_return Status{};
    co_await apply_awake_rule(s, power, awake);
    if (!s.session) {
      std::optional<ipc::AgentToHelper> m = co_await rx.receive();
      if (!m) co_return Status{};
      KORVAN_CO_TRY(Step step, co_await s.take(std::move(*m), out, rx));
      if (step == Step::Stop) co_return Status{};
      continue;
    }
    // Drain what came meanwhile.
    bool round_over = false;
    for (;;) {
      auto m = rx.try_receive();
      if (!m) {
        if (m.error() == async::ReceiveError::Closed) co_return Status{};
        break;
      }
      KORVAN_CO_TRY(Step step, co_await s.take(std::move(*m), out, rx));
      if (step == Step::Stop) co_return Status{};
    }
    if (!s.session) continue;
    const std::string display = s.session->second;
    Outcome outcome = Step::GoOn;
    if (!s.capture) {
      auto build = [&s, display]() -> Status {
        auto made = s.make_capture();
        if (!made) return fail(std::move(made.error()));
        if (!display.empty()) (void)(*made)->set_display(display);
        s.capture = std::move(*made);
        return Status{};
      };
      Status built = co_await s.at_desk(std::move(build));
      if (!built) {
        Error failure = std::move(built.error()).context("could not start screen capture");
        outcome = co_await s.capture_down(std::move(failure), out, rx);
        round_over = true;
      } else {
        s.keyframe = true;
      }
    }
    if (!round_over) {
      auto grab = [&s, &clock, keyframe = s.keyframe] {
        Grab g{s.capture->frame_interval(), s.capture->codec(), clock.steady_now(), {}};
        g.frame = s.capture->next_frame(keyframe);
        if (!g.frame) s.capture.reset();
        return g;
      };
      Grab g = co_await s.at_desk(std::move(grab));
      if (!g.frame) {
        s.keyframe = true;
        outcome = co_await s.capture_down(std::move(g.frame.error()), out, rx);
      } else {
        if (*g.frame) KORVAN_CO_TRY_STATUS(co_await s.frame_out(std::move(**g.frame), g.codec, out));
        outcome = co_await s.wait(g.began + g.interval, /*retrying=*/false, out, rx);
      }
    }
    if (!outcome) co_return fail(std::move(outcome.error()));
    if (*outcome == Step::Stop) co_return Status{};
  }
}

// ---- Connections ----

async::Task<Result<Socket>> connect_when_ready(const Options& options, const ShutdownFlag& stop) {
  Clock& clock = *options.clock;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Clock::SteadyPoint> last_report;
  auto may_report = [&] {
    const auto now = clock.steady_now();
    if (last_report && now - *last_report < kReportEvery) return false;
    last_report = now;
    return true;
  };
  const std::string path = options.socket_path.string();
  for (;;) {
    if (stop.is_set()) co_return fail("asked to stop before the agent became reachable");
    Socket socket(ex);
    std::optional<Error> failed;
    try {
      co_await socket.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      failed.emplace(e.code().message());
    } catch (const std::exception& e) {  // a path too long for a socket address
      failed.emplace(e.what());
    }
    if (failed) {
      if (may_report()) spdlog::info("Not connected to the agent yet on {}: {:#}. Waiting.", path, *failed);
    } else {
      // The check looks the service account up in the user database (NSS: files, and maybe a
      // directory service): on the blocking pool.
      auto check = [&options, fd = socket.native_handle()] {
        return options.check_peer ? options.check_peer(fd) : service_peer::socket_is_the_service(fd);
      };
      Status peer = co_await async::blocking(std::move(check));
      if (peer) {
        spdlog::info("session helper connected to {}", path);
        co_return std::move(socket);
      }
      if (may_report()) spdlog::warn("Refused {}: {:#}. Waiting.", path, peer.error());
      std::error_code ignored;
      socket.close(ignored);
    }
    co_await async::sleep(clock, kConnectPause);
  }
}

async::Task<Status> serve_one_session(Socket socket, const Options& options, const ShutdownFlag& stop) {
  auto ex = co_await asio::this_coro::executor;
  KORVAN_CO_TRY(auto halves, ipc::Channel::split(ipc::Channel(std::move(socket))));
  ipc::Channel writer = std::move(halves.second);
  // Made before the serving state: what a desk job refers to outlives the desk, whose end waits
  // for a job still running when this frame is destroyed mid-step.
  std::unique_ptr<session_power::SessionPower> power =
      options.make_power ? options.make_power() : std::make_unique<session_power::X11Power>();
  std::optional<std::unique_ptr<session_power::DisplayAwake>> awake;
  auto [tx, rx] = async::unbounded<ipc::AgentToHelper>();
  auto serving = std::make_unique<Serving>(*options.clock);
  serving->desk.set_home(ex);
  if (options.make_capture) serving->make_capture = options.make_capture;
  if (options.make_input) serving->input = options.make_input();
  async::JoinHandle<void> reader = async::spawn(
      ex, [channel = std::move(halves.first), tx = std::move(tx)]() mutable -> async::Task<void> {
        for (;;) {
          auto in = co_await channel.next_message<ipc::AgentToHelper>();
          if (!in) {
            spdlog::warn("session helper read ended: {:#}", in.error());
            co_return;
          }
          if (!tx.send(std::move(in->message))) co_return;
        }
      });
  Status result = co_await serve_loop(*serving, writer, rx, stop, *power, awake);
  // Whatever ended the connection (the agent stopped or was killed, the helper is asked to
  // end), nothing the agent pressed stays down: X keeps a key pressed through XTEST down after
  // the client that pressed it has gone. The capture and the injector end on the desk too
  // (their ends wait for the X server and for the stream's thread).
  auto end = [s = serving.get(), &awake] {
    s->release_held("when the connection to the agent ended");
    awake.reset();
    s->capture.reset();
    s->input.reset();
  };
  co_await serving->at_desk(std::move(end));
  serving.reset();
  reader.abort();
  (void)co_await reader.join();
  std::error_code ignored;
  writer.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  writer.socket().close(ignored);
  auto ended = [&power] { power->end_user_activity(); };
  co_await async::blocking(std::move(ended));
  co_return result;
}

async::Task<bool> wait_for_display(const Options& options, const ShutdownFlag& stop) {
  auto has = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
  };
  if (has("DISPLAY")) co_return true;
  Clock& clock = *options.clock;
  std::shared_ptr<platform::ManagerEnvironment> environment =
      options.make_environment ? options.make_environment() : platform::user_manager_environment();
  spdlog::info(
      "No X display in this helper's environment yet; waiting for the desktop session to hand one to the user's "
      "service manager");
  std::optional<Clock::SteadyPoint> last_report;
  for (;;) {
    if (stop.is_set()) co_return false;
    // Named, not a temporary in the co_await: the read may outlive this frame when the wait is
    // cancelled, and holds the source until it ends.
    auto job = [environment] { return environment->read(); };
    Result<std::vector<std::string>> entries = co_await async::blocking(std::move(job));
    if (entries) {
      std::optional<std::string> display = platform::environment_value(*entries, "DISPLAY");
      if (display && !display->empty()) {
        // Nothing else of the helper runs yet, so no other thread reads the environment now.
        ::setenv("DISPLAY", display->c_str(), 1);
        if (auto authority = platform::environment_value(*entries, "XAUTHORITY"); authority && !authority->empty()) {
          ::setenv("XAUTHORITY", authority->c_str(), 1);
        }
        spdlog::info("X display {} handed over by the user's service manager", x11::printable_display(*display));
        co_return true;
      }
      last_report.reset();
    } else if (const auto now = clock.steady_now(); !last_report || now - *last_report >= kReportEvery) {
      last_report = now;
      spdlog::warn("Could not read the user's service manager's environment: {:#}. Waiting.", entries.error());
    }
    co_await async::sleep(clock, kDisplayLookEvery);
  }
}

namespace {
async::Task<Status> connect_and_serve(const Options& options, const ShutdownFlag& stop) {
  KORVAN_CO_TRY(Socket socket, co_await connect_when_ready(options, stop));
  co_return co_await serve_one_session(std::move(socket), options, stop);
}
}  // namespace

async::Task<void> run(Options options, std::optional<ShutdownFlag> given) {
  auto ex = co_await asio::this_coro::executor;
  const ShutdownFlag stop = given ? *given : watch_for_termination(ex);
  Clock& clock = *options.clock;
  spdlog::info("session helper starting; agent socket {}", options.socket_path.string());
  if (!co_await wait_for_display(options, stop)) {
    spdlog::info("session helper exiting");
    co_return;
  }
  auto report = [] { report_permissions(); };
  co_await async::blocking(std::move(report));
  for (;;) {
    if (stop.is_set()) {
      spdlog::info("session helper exiting");
      co_return;
    }
    Status served = co_await connect_and_serve(options, stop);
    if (!served) {
      spdlog::warn("session helper stopped serving: {:#}", served.error());
      co_await async::sleep(clock, kPauseAfterError);
    } else {
      co_await async::sleep(clock, kPauseAfterEnd);
    }
  }
}

}  // namespace korvan::screen::helper_x11
