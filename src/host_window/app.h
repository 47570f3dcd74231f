// The host window's application, apart from drawing: the shared poll and its poller thread, the
// status query, the trace file, and HostApp with the per-frame logic (showing and hiding the
// window, the tray menu, a second start, the close button, worker results, adopting each status,
// the tray icon and tooltip, the notice bar and the privacy tracker, the transient message).
//
// The window system is reached only through WindowCommands and Tray, so tests run the frame
// logic with fakes and a manual clock, without a display:
//
//   HostApp app(from_service, poll, instance->show_flag(), deps);
//   for (;;) { app.logic(window, &tray); draw(app); wait_events(0.25); }
//
// Threads: HostApp lives on the GUI thread. Other threads touch only the poll holder, the notice
// state, the show request flag and the workers' result slots.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "host_ui/protocol.h"
#include "host_window/client.h"
#include "host_window/guarded.h"
#include "host_window/instance.h"
#include "host_window/join_view.h"
#include "host_window/notice.h"
#include "host_window/privacy.h"
#include "host_window/share_view.h"
#include "host_window/threads.h"
#include "host_window/worker.h"
#include "policy/host_policy.h"

namespace korvan::host_ui::app {

// The platform description in the trace lines.
inline constexpr std::string_view kPlatform = "X11";
inline constexpr std::chrono::seconds kPollEvery{2};
inline constexpr std::chrono::seconds kMessageLife{8};
// The window's smallest outer height when it makes room for the notice bar.
inline constexpr float kMinOuterHeight = 480;
// The tray menu's one item.
inline constexpr std::string_view kOpenItem = "open";

struct Poll {
  std::optional<protocol::StatusSnapshot> status;  // the last snapshot; a failed poll keeps it
  std::optional<std::string> error;                // the last failed poll's text
  bool refresh = false;                            // poll now
};
using PollHolder = Guarded<Poll>;

// One status request (version = this program's, shows_requests = true). Errors: the service's
// own message; "unexpected reply"; the peer refusal sentence; "The Korvan service is not
// running" over the client's error.
Result<protocol::StatusSnapshot> query_status(const client::Options& service = {});

// Asks for the status every 2 s, or at once when `refresh` is set; stores each outcome in the
// holder and calls `repaint`. Between polls it sleeps: setting `refresh` through the holder wakes
// it. Stops when dropped (the window keeps it for life).
class Poller {
 public:
  Poller(std::shared_ptr<PollHolder> poll, std::function<void()> repaint, client::Options service = {});
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

 private:
  void loop();
  std::shared_ptr<PollHolder> poll_;
  std::function<void()> repaint_;
  client::Options service_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Appends `line` to the file KORVAN_UI_TRACE names (made 0666 before the umask); nothing when it
// is not set, and every failure is ignored.
void trace(std::string_view line);

// The window system, as the frame logic uses it. Called on the GUI thread only.
class WindowCommands {
 public:
  virtual ~WindowCommands() = default;
  virtual void set_visible(bool visible) = 0;
  virtual void focus() = 0;
  virtual void move_to(platform::Point outer) = 0;
  // Run the next frame at once.
  virtual void repaint_now() = 0;
  // Whether closing the window was asked for since the last call.
  virtual bool take_close_request() = 0;
  virtual void cancel_close() = 0;
  // The primary monitor's work area in points, when known.
  virtual std::optional<platform::Area> work_area() = 0;
  // The window's outer rectangle (with the window manager's frame), none while it is hidden.
  virtual std::optional<platform::Area> outer() = 0;
  // Makes the window's outer height `height` (the minimum size still holds).
  virtual void set_outer_height(float height) = 0;
  // Where the notice bar's window is on the screen, none while no bar shows.
  virtual std::optional<platform::Area> bar_area() = 0;
};

// Where the window goes so that the notice bar (always on top) does not cover it, title bar
// included: none when they do not meet. Otherwise beside the bar when the work area has room
// for the whole window there, else just below the bar, made shorter (down to `min_height`) when
// its bottom would leave the work area.
std::optional<platform::Area> clear_of_bar(const platform::Area& window, const platform::Area& bar,
                                           const std::optional<platform::Area>& work, float min_height);

// The status icon. Failures are the tray's own business: the window goes on without it.
class Tray {
 public:
  virtual ~Tray() = default;
  // The identifiers of the menu items chosen since the last call.
  virtual std::vector<std::string> take_menu_events() = 0;
  // New icon (32 x 32 RGBA of icon style `style`) and tooltip.
  virtual void set(int style, const std::vector<uint8_t>& icon, const std::string& tooltip) = 0;
};

struct Message {
  std::string text;
  bool is_error = false;
  Clock::SteadyPoint at;
};

// A copy of the poll for one frame's drawing.
struct LastPoll {
  std::optional<protocol::StatusSnapshot> status;
  std::optional<std::string> error;
};

struct Deps {
  const Clock* clock = &real_clock();
  client::Options service;
  // The elevated settings step; empty: platform::run_elevated_apply.
  std::function<Status(const policy::HostPolicy&)> apply;
  // Asks the GUI thread for a frame, from any thread.
  std::function<void()> repaint;
  // The elevated share step; empty: platform::share("support").
  ShareRequest share;
  // The join panel's calls; empty members: the real ones.
  JoinSeams join;
};

class HostApp {
 public:
  HostApp(bool from_service, std::shared_ptr<PollHolder> poll, std::shared_ptr<std::atomic<bool>> show_request,
          Deps deps = {});

  // The per-frame steps, in order. `tray` may be null (no status icon on this desktop).
  void logic(WindowCommands& window, Tray* tray);
  void show_window(WindowCommands& window, std::string_view reason);
  // Starts the settings worker with the draft; nothing while one runs.
  void apply();
  // The notice bar's and section's clicks.
  void answer(const std::string& question, bool allow);
  // Opens the share panel with a new share request (also "Try again" and "New code").
  void start_share();
  // "Done": closes the share panel.
  void close_share() { share_.reset(); }
  ShareView* share_view() { return share_.get(); }
  // The join panel: whether it shows this frame (decided by the frame logic), its state and the
  // calls behind its actions.
  bool join_shows() const { return join_shows_; }
  JoinView& join_view() { return join_; }
  const JoinSeams& join_seams() const { return deps_.join; }
  void end(const std::string& session);

  // What the drawing reads and edits.
  const LastPoll& last_poll() const { return last_; }
  policy::HostPolicy& draft() { return draft_; }
  const policy::HostPolicy& saved() const { return saved_; }
  bool busy() const { return apply_worker_ != nullptr; }
  const std::optional<Message>& message() const { return message_; }
  // The notice bar of this frame, none when it is not shown.
  const std::optional<notice::Bar>& bar() const { return bar_; }
  notice::Shared& notice() { return *notice_; }
  const privacy::Privacy& privacy() const { return privacy_; }
  // Whether the last frame had a status icon (the notice texts say where to open the window).
  bool has_tray() const { return has_tray_; }
  uint32_t frames() const { return frames_; }
  bool hide_pending() const { return hide_pending_; }
  const Clock& clock() const { return *deps_.clock; }

 private:
  void adopt(const protocol::StatusSnapshot& snapshot);
  bool bar_lists_sessions() const;
  void keep_clear_of_bar(WindowCommands& window);
  void set_refresh();

  Deps deps_;
  std::shared_ptr<PollHolder> poll_;
  std::shared_ptr<std::atomic<bool>> show_request_;
  std::shared_ptr<notice::Shared> notice_ = std::make_shared<notice::Shared>();
  privacy::Privacy privacy_;
  policy::HostPolicy draft_;
  policy::HostPolicy saved_;
  bool adopted_ = false;
  // After "Applied." the poll still holds the status from before the change until the poller has
  // answered the refresh request; adopting it would flip the switches back for a moment.
  bool awaiting_fresh_poll_ = false;
  std::optional<Message> message_;
  std::unique_ptr<Worker<Status>> apply_worker_;
  std::unique_ptr<ShareView> share_;
  JoinView join_;
  bool join_shows_ = false;
  LastPoll last_;
  struct TrayState {
    bool connected;
    std::string tooltip;
  };
  std::optional<TrayState> tray_state_;
  std::optional<notice::Bar> bar_;
  // The bar's rectangle the window was last moved clear of (or found clear of) while shown.
  std::optional<platform::Area> cleared_of_;
  uint32_t frames_ = 0;
  bool has_tray_ = false;
  bool hide_pending_;
  bool placed_;
};

}  // namespace korvan::host_ui::app
