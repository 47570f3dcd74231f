// The screen session manager of one per-connection runtime: the screen-sharing sessions the
// server opened on that connection, the opens still under way, and the ids closed before their
// open was handled.
//
//   auto [frames, frames_rx] = screen::session::frame_queue();
//   auto [displays, displays_rx] = async::unbounded<screen::session::DisplayReport>();
//   auto manager = screen::session::ScreenManager::create(frames, displays);
//   manager->with_reports(reports);
//   manager->gate = approval::AskFirst{policy, approval::global(), 20s};
//   spawn(ex, manager->input_watchdog());
//   Result<std::string> answer = co_await manager->handle_command("__QUILLMAR_SCREEN_CLOSE__|s1");
//
// Fill the public settings before the first command; afterwards the manager is used from many
// tasks at once. Locks, in the order they are taken:
//  - the sessions map, a fair async read-write lock (a flood of INPUT, which reads it, does not
//    keep a CLOSE, which writes it, waiting): OPEN's first half, KEYFRAME, PRIVACY, INPUT,
//    PERMISSION's first step and the watchdog read it; CLOSE, DISPLAY, PERMISSION's last step,
//    OPEN's second half, the end action's task, a capture loop that ends on its own and
//    close_all write it. Never held while the person at the computer is asked or a capture
//    source is built;
//  - the pending opens, a plain mutex held for a few steps that never wait;
//  - a session's input sink, then its held input (async mutexes); a release takes the held
//    input alone, lets go, then takes the sink.
//
// Every session has one capture-loop task, which owns its capture source and its entry in the
// registry of remote sessions (presence); aborting the loop drops both.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "approval/ask_first.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "async/rwlock.h"
#include "async/sync.h"
#include "async/task.h"
#include "base/clock.h"
#include "base/error.h"
#include "presence/presence.h"
#include "screen/capture.h"
#include "screen/input.h"
#include "screen/opening.h"
#include "screen/sas.h"
#include "screen/session.h"
#include "server_clock/server_clock.h"

namespace korvan::screen::session {

// The keys and pointer buttons the remote side holds down on one session.
using HeldInput = input::HeldInput;

// The opens under way and the ids closed before their open ran.
struct Pending {
  opening::Withdrawn withdrawn;
  std::unordered_map<std::string, opening::OpenCancel> opening;
};

// What a session shares with its capture loop and its end action.
struct SessionCells {
  // Set by whatever ends the session, through stop_sending(); the loop's cycle looks at it under
  // `out_mu` as it puts a frame or report out, so nothing of a session goes out once its end has
  // been answered, even from a cycle that was under way on the blocking pool then.
  std::atomic<bool> stop{false};
  std::mutex out_mu;
  std::atomic<bool> keyframe{false};      // the next capture asks for a whole picture
  std::atomic<bool> report{false};        // the next cycle sends a display report
  std::atomic<bool> ended{false};         // the person at the computer ended the session

  // Under `view_mu`: the display the session shows input on and the switch waiting for the
  // loop. DISPLAY and the loop's switch both hold it, so a refused switch puts back exactly
  // what the picture shows.
  std::mutex view_mu;
  std::string display_id;
  input::DisplayGeometry geometry;
  std::optional<std::string> display_switch;

  // Under `input_mu`: the last remote input event.
  std::mutex input_mu;
  Clock::SteadyPoint last_input;

  // Sets `stop`, waiting for a frame or report being put out at that moment.
  void stop_sending();
  input::DisplayGeometry current_geometry();
  std::string current_display();
};

struct SinkCell {
  async::Mutex mu;
  std::unique_ptr<input::InputSink> sink;
  bool holding = false;  // under `mu`: the sink holds what a burst injected (InputSink::hold)
};

// The sinks that hold what the input burst under way injected.
struct InputBurst {
  std::mutex mu;
  bool open = false;
  std::vector<std::shared_ptr<SinkCell>> holding;
};

struct HeldCell {
  async::Mutex mu;
  HeldInput held;
};

// One running session: the value of the sessions map.
struct ScreenSession {
  std::string id;
  std::vector<capture::DisplayInfo> displays;  // as the source listed them at the open
  std::optional<std::string> requester;
  std::optional<uint32_t> shown_user;          // always none in this system
  std::shared_ptr<SessionCells> cells;
  std::shared_ptr<SinkCell> sink;
  std::shared_ptr<HeldCell> held;
  async::JoinHandle<void> capture_loop;
  uint64_t presence_id = 0;
  bool input_enabled = false;
  bool control_allowed = false;  // set once and never cleared
};

struct Sessions {
  async::RwLock lock;
  std::unordered_map<std::string, ScreenSession> map;  // under `lock`
  // Notified (one permit) each time OPEN adds a session: the input watchdog waits on it while
  // the map is empty.
  async::Notify opened;
};

// The pending opens and their mutex.
struct PendingCell {
  std::mutex mu;
  Pending value;
};

// Dropped on every way out of an open: when the pending entry for its id is still this open's
// own (the same token), cancels the token and removes the entry; otherwise changes nothing.
class StillStarting {
 public:
  StillStarting(std::string id, std::shared_ptr<PendingCell> pending, opening::OpenCancel own)
      : id_(std::move(id)), pending_(std::move(pending)), own_(std::move(own)) {}
  StillStarting(const StillStarting&) = delete;
  StillStarting& operator=(const StillStarting&) = delete;
  ~StillStarting();

 private:
  std::string id_;
  std::shared_ptr<PendingCell> pending_;
  opening::OpenCancel own_;
};

// Whether an INPUT command's result goes back to the server: only the two secure-attention
// requests are answered. A pure function of the text.
bool input_event_owes_an_answer(std::string_view command);

struct Privacy {
  std::string session_id;
  bool blank = false;
  bool lock = false;
};
// "sessionID|blank|lock": exactly three fields, a non-empty id, each flag "1" or "0".
Result<Privacy> parse_privacy(std::string_view rest);

class ScreenManager : public std::enable_shared_from_this<ScreenManager> {
 public:
  using CaptureFactory = std::function<Result<std::unique_ptr<capture::Capture>>(std::optional<uint32_t>,
                                                                                  const opening::OpenCancel&)>;
  using SinkFactory = std::function<std::unique_ptr<input::InputSink>()>;

  static constexpr std::chrono::seconds kWatchdogPeriod{2};
  static constexpr std::chrono::seconds kIdleRelease{20};
  static constexpr std::chrono::seconds kFailureWarnEvery{15};

  // A manager with no sessions, no consent gate and no screen-report sender; its capture
  // factory is capture::create_capture, its sinks input::create_input_sink, its secure
  // attention NotWindows, its registry presence::global() and its server clock
  // server_clock::SHARED. `clock` times everything (it must outlive the manager).
  static std::shared_ptr<ScreenManager> create(FrameSender frames, async::UnboundedSender<DisplayReport> displays,
                                               Clock& clock = real_clock());
  // A manager whose queues nobody reads (for a runtime that serves no screen).
  static std::shared_ptr<ScreenManager> detached(Clock& clock = real_clock());

  // Replaces the screen-report sender.
  void with_reports(async::UnboundedSender<ScreenReport> reports) { reports_ = std::move(reports); }

  // --- Settings, filled before the first command ---
  // Asks the person at the computer before an open and a grant of control; none: never asks and
  // never holds input.
  std::optional<approval::AskFirst> gate;
  CaptureFactory capture_factory;
  SinkFactory sink_factory;
  std::shared_ptr<const sas::SecureAttention> attention;
  uint64_t frames_per_second = 10;
  std::chrono::seconds max_capture_duration{28'800};
  std::shared_ptr<presence::Presence> presence;
  const server_clock::ServerClock* server_clock;

  // Carries out one screen command (the whole text, marker included). The answer is the
  // command's output; failures of an open the server no longer wants carry
  // opening::UnwantedOpen and consent refusals approval::Refused.
  async::Task<Result<std::string>> handle_command(std::string command);

  // A burst of INPUT commands: from begin_input_burst until end_input_burst, every sink an INPUT
  // injects through holds what it injects, and end_input_burst sends it, in order, one write
  // per sink for the burst. A failed send is returned (the first of them; the others are
  // still sent). The command stream opens a burst for the input requests that are already
  // waiting when it takes one and ends it once none waits.
  void begin_input_burst();
  async::Task<Status> end_input_burst();

  // Lets go of everything `session` still holds down (pointer_up, then key_up events through its
  // sink). Injection failures are logged at WARN and the rest still go.
  static async::Task<void> release_held(const ScreenSession& session);

  // Every 2 s while a session exists, releases the held input of sessions without remote input
  // for 20 s or more. With no session it sleeps on no timer and waits for the next OPEN, so an
  // agent without screen sessions is not woken by it. One watchdog per manager. Never ends by
  // itself.
  async::Task<void> input_watchdog();

  // The end action of a session, for presence::Held::with_end: callable once from any thread,
  // never waits.
  std::function<void()> ender(const async::Executor& ex, std::string session_id,
                              std::shared_ptr<SessionCells> cells);

  // Cancels every open under way and stops every session, releasing what each holds. Never fails.
  async::Task<void> close_all();

  // The number of running sessions.
  async::Task<size_t> session_count();

  // The age of a request asked for at `requested_at` (server milliseconds), now.
  std::optional<int64_t> age_of(std::optional<int64_t> requested_at) const;

  Clock& clock() const { return clock_; }

  // Use create(); public for make_shared.
  ScreenManager(FrameSender frames, async::UnboundedSender<DisplayReport> displays, Clock& clock);

 private:
  async::Task<Result<std::string>> open(std::string rest);
  async::Task<Result<std::string>> close(std::string id);
  async::Task<Result<std::string>> keyframe(std::string id);
  async::Task<Result<std::string>> display(std::string rest);
  async::Task<Result<std::string>> privacy(std::string rest);
  async::Task<Result<std::string>> handle_input(std::string rest);
  async::Task<Result<std::string>> handle_set_permission(std::string rest);

  std::unique_lock<std::mutex> lock_pending() { return std::unique_lock(pending_->mu); }

  Clock& clock_;
  FrameSender frames_;
  async::UnboundedSender<DisplayReport> displays_;
  std::optional<async::UnboundedSender<ScreenReport>> reports_;
  std::shared_ptr<Sessions> sessions_;
  std::shared_ptr<PendingCell> pending_;
  std::shared_ptr<InputBurst> burst_ = std::make_shared<InputBurst>();
};

// What a capture loop is given; it owns all of it.
struct CaptureLoop {
  std::string session_id;
  std::vector<capture::DisplayInfo> displays;  // the session's list, for putting a refused switch back
  std::shared_ptr<SessionCells> cells;
  FrameSender frames;
  async::UnboundedSender<DisplayReport> reports;
  std::shared_ptr<const sas::SecureAttention> attention;
  Clock* clock;
  std::chrono::milliseconds interval;
  std::chrono::seconds max_duration;
  // To remove the session's record when the loop ends on its own.
  std::weak_ptr<Sessions> sessions;
  // Dropped in this order when the loop ends: the registry entry, then the source. The source is
  // called on the blocking pool, one call at a time; a call under way when the loop is aborted
  // keeps it until the call returns.
  std::shared_ptr<capture::Capture> source;
  presence::Held held;
};

// The loop of one session; see the capture loop's rules in manager.cpp.
async::Task<void> run_capture_loop(CaptureLoop loop);

}  // namespace korvan::screen::session
