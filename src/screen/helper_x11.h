// The session helper's work inside the user's X session: connect to the agent's helper socket,
// check that the service answers, and serve that one connection (capture, input, display-awake)
// until it ends; then connect again, until SIGTERM or SIGINT.
//
//   async::Runtime rt;
//   rt.block_on(helper_x11::run({}));   // returns once a termination signal has been seen
//
// The serving loop and everything it calls run on one task; the connection's reader is a second
// task that only fills the control queue. What touches the desktop (capture, injection, the
// display-awake hold) runs on the connection's desk thread, one job at a time in the loop's
// order, so that the io thread answers the agent meanwhile. Nothing of one connection carries
// over to the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/flags.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/manager_environment.h"
#include "screen/capture.h"
#include "screen/input.h"
#include "screen/ipc.h"
#include "screen/session_power.h"

namespace korvan::screen::helper_x11 {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kConnectPause{1};
inline constexpr std::chrono::seconds kReportEvery{15};
inline constexpr std::chrono::seconds kPauseAfterError{2};
inline constexpr std::chrono::milliseconds kPauseAfterEnd{500};
inline constexpr std::chrono::seconds kDisplayLookEvery{2};

// The version the helper reports to the agent.
std::string_view version();

// Sets the returned flag at the first SIGTERM or SIGINT (one detached task on `ex`), and as soon
// as that task runs for one held and noted before it (async::SignalHold).
ShutdownFlag watch_for_termination(const async::Executor& ex);

// Logs at INFO "X display {}: screen capture {}, input injection {}" ("available" or "not
// available: {}"), and at WARN when the session runs Wayland. The helper goes on in every case.
void report_permissions();

// Whether the picture is lost, and the input timing of capture retries.
struct PictureWatch {
  std::optional<Clock::SteadyPoint> lost_at;
  std::optional<Clock::SteadyPoint> last_input;
  std::optional<Clock::SteadyPoint> woken_at;
  bool lost = false;

  std::optional<std::chrono::nanoseconds> since_lost(Clock::SteadyPoint now) const;
  // The "picture_state" false to send at the first failure since the picture was live.
  std::optional<ipc::HelperToAgent> capture_lost(Clock::SteadyPoint now);
  void display_woken(Clock::SteadyPoint now);
  // now + 2 s, or now + 225 ms within 5 s of input that counted.
  Clock::SteadyPoint retry_at(Clock::SteadyPoint now) const;
};

// The outcome of one control step: go on, stop (the connection ends cleanly), or an error.
enum class Step { GoOn, Stop };
using Outcome = Result<Step>;

// What one wait saw.
struct Deadline {};
struct QueueClosed {};
using WaitResult = std::variant<Deadline, ipc::AgentToHelper, QueueClosed>;
// The deadline first when both are ready (a message that came meanwhile stays queued).
async::Task<WaitResult> message_or_deadline(async::Receiver<ipc::AgentToHelper>& rx, Clock& clock,
                                            Clock::SteadyPoint deadline);

// The displays to describe: the source's when there is one, else the X session's monitors
// (an empty list when X cannot be reached).
std::vector<ipc::DisplayDescriptor> describe_displays(const capture::Capture* source);

// The state of one connection. The loop's task owns it; `capture`, `input`, `held` and
// `last_pointer` are touched by desk jobs only, which the task awaits one at a time.
struct Serving {
  using CaptureFactory = std::function<Result<std::unique_ptr<capture::Capture>>()>;

  explicit Serving(Clock& clock = real_clock());

  std::optional<std::pair<std::string, std::string>> session;  // session id, display id
  PictureWatch picture;
  std::optional<Clock::SteadyPoint> last_failure_report;
  input::InputFailureNotice input_notice;
  std::unique_ptr<input::InputSink> input;
  // What the agent's input pressed through `input` and has not let go, with the last pointer
  // position it gave (so that a release does not move the pointer).
  input::HeldInput held;
  std::optional<std::pair<input::InputEvent, input::DisplayGeometry>> last_pointer;
  CaptureFactory make_capture;  // create_local_capture; tests put their own
  std::unique_ptr<capture::Capture> capture;
  uint64_t sequence = 0;
  bool keyframe = false;
  bool input_held = false;  // `input` holds what a burst injected
  Clock* clock;

  async::Task<Outcome> handle_control(ipc::AgentToHelper message, ipc::Channel& out);
  // handle_control for one message taken from `rx`. Input messages that follow one another
  // while more are waiting make a burst: `input` holds what they inject and sends it once `rx`
  // has nothing more waiting (a failed send goes to input_failed).
  async::Task<Outcome> take(ipc::AgentToHelper message, ipc::Channel& out, async::Receiver<ipc::AgentToHelper>& rx);
  async::Task<Status> frame_out(capture::CapturedFrame frame, int32_t codec, ipc::Channel& out);
  async::Task<Outcome> wait(Clock::SteadyPoint deadline, bool retrying, ipc::Channel& out,
                            async::Receiver<ipc::AgentToHelper>& rx);
  async::Task<Outcome> capture_down(Error error, ipc::Channel& out, async::Receiver<ipc::AgentToHelper>& rx);
  void input_failed(const Error& error);
  // Lets go of every key and button `held` records (the agent may be gone, or have moved on to
  // another session, without doing so): logs INFO "letting go of {} key(s) and button(s) still
  // held {}" with `when`, and injects the releases. Failures go to input_failed. Blocks: call it
  // from a desk job.
  void release_held(std::string_view when);

  // Runs `fn` on the desk thread once the jobs before it have ended, and waits for its value.
  // The desk is one thread: the X connections, the capture's buffers and the encoder are used
  // from one place, in the order the loop hands them out, and a job left running by a cancelled
  // wait still ends before the next starts. Name the callable before awaiting this.
  template <class F>
  async::Task<std::invoke_result_t<F>> at_desk(F fn) {
    return async::blocking(desk, std::move(fn));
  }
  // Last: destroyed first, it waits for a job still running before anything that job uses goes.
  async::BlockingPool desk{1};

 private:
  // One input message: injected on the desk. With `burst`, part of a burst (see take).
  async::Task<void> put_input(ipc::to_helper::Input in, async::Receiver<ipc::AgentToHelper>* burst);
};

// Serves one connection until it ends: success for a clean end, the error of a failed send.
async::Task<Status> serve_loop(Serving& serving, ipc::Channel& out, async::Receiver<ipc::AgentToHelper>& rx,
                               const ShutdownFlag& stop, session_power::SessionPower& power,
                               std::optional<std::unique_ptr<session_power::DisplayAwake>>& awake);

struct Options {
  std::filesystem::path socket_path = ipc::socket_path();
  Clock* clock = &real_clock();
  // Each connection's capture factory; create_local_capture when empty.
  Serving::CaptureFactory make_capture;
  // Each connection's power object; X11Power when empty.
  std::function<std::unique_ptr<session_power::SessionPower>()> make_power;
  // Each connection's injector; input::create_input_sink when empty.
  std::function<std::unique_ptr<input::InputSink>()> make_input;
  // Checks the peer; service_peer::socket_is_the_service when empty.
  std::function<Status(int)> check_peer;
  // Where a helper started without a display learns it; platform::user_manager_environment when
  // empty.
  std::function<std::unique_ptr<platform::ManagerEnvironment>()> make_environment;
};

// A helper started before its desktop session handed the display to the user's service manager
// has no DISPLAY: every capture would fail until someone restarted it. Until the process has a
// DISPLAY this asks the manager's environment every 2 s (on the blocking pool) and then takes
// its DISPLAY, and its XAUTHORITY when it has one, into the process environment (before any
// connection or capture reads them). Logs INFO "No X display in this helper's environment yet;
// waiting for the desktop session to hand one to the user's service manager" once, INFO "X
// display {} handed over by the user's service manager" at the end, and WARN "Could not read
// the user's service manager's environment: {}. Waiting." at the first failure of a series and
// then at most once per 15 s. Returns false once `stop` is set first.
async::Task<bool> wait_for_display(const Options& options, const ShutdownFlag& stop);

using Socket = asio::local::stream_protocol::socket;

// Connects every second until the socket accepts and its peer is the service (checked on the
// blocking pool). Logs INFO "Not connected to the agent yet on {}: {}. Waiting." and WARN
// "Refused {}: {}. Waiting." at the first of a series and then at most once per 15 s (one limit
// for both). Fails with "asked to stop before the agent became reachable" once `stop` is set.
async::Task<Result<Socket>> connect_when_ready(const Options& options, const ShutdownFlag& stop);

// One connection from set-up to teardown (reader task, serving loop, display-awake release, end
// of user activity).
async::Task<Status> serve_one_session(Socket socket, const Options& options, const ShutdownFlag& stop);

// The helper's loop until `stop` is set (a fresh watch_for_termination when none is given):
// wait_for_display, then connect and serve, connection after connection.
async::Task<void> run(Options options, std::optional<ShutdownFlag> stop = std::nullopt);

}  // namespace korvan::screen::helper_x11
