#include "host_window/app.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "build_config.h"
#include "host_window/icon.h"
#include "host_window/platform.h"
#include "service_peer/service_peer.h"

namespace korvan::host_ui::app {

Result<protocol::StatusSnapshot> query_status(const client::Options& service) {
  Result<protocol::Response> reply =
      client::ask(protocol::request::Status{std::string(build::kVersion), true}, service);
  if (!reply) {
    if (service_peer::is_refusal(reply.error())) {
      return fail("Something other than the Korvan service is answering on this computer, so nothing was sent to it.");
    }
    return fail(std::move(reply.error()).context("The Korvan service is not running"));
  }
  if (auto* status = std::get_if<protocol::response::Status>(&*reply)) return std::move(status->snapshot);
  if (auto* error = std::get_if<protocol::response::Error>(&*reply)) return fail(error->message);
  return fail("unexpected reply");
}

Poller::Poller(std::shared_ptr<PollHolder> poll, std::function<void()> repaint, client::Options service)
    : poll_(std::move(poll)), repaint_(std::move(repaint)), service_(std::move(service)) {
  thread_ = spawn_or_die([this] { loop(); });
}

Poller::~Poller() {
  stop_ = true;
  poll_->wake();
  if (thread_.joinable()) thread_.join();
}

void Poller::loop() {
  for (;;) {
    Result<protocol::StatusSnapshot> got = query_status(service_);
    (void)poll_->with([&](Poll& p) {
      if (got) {
        p.status = std::move(*got);
        p.error.reset();
      } else {
        p.error = got.error().message();
      }
      p.refresh = false;
    });
    if (repaint_) repaint_();
    // A poisoned holder takes no status any more (the window says so): nothing is left to poll for.
    if (!poll_->wait_for(kPollEvery, [&](Poll& p) { return p.refresh || stop_; }).has_value() || stop_) return;
  }
}

void trace(std::string_view line) {
  const char* path = std::getenv("KORVAN_UI_TRACE");
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  std::string text(line);
  text += '\n';
  (void)::write(fd, text.data(), text.size());
  ::close(fd);
}

namespace {

bool meet(const platform::Area& a, const platform::Area& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

bool same_area(const platform::Area& a, const platform::Area& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Space kept between the bar and the window.
constexpr float kBarGap = 8;

}  // namespace

std::optional<platform::Area> clear_of_bar(const platform::Area& window, const platform::Area& bar,
                                           const std::optional<platform::Area>& work, float min_height) {
  if (!meet(window, bar)) return std::nullopt;
  platform::Area to = window;
  if (work) {
    const float right = work->x + work->width;
    if (right - (bar.x + bar.width) >= window.width + 2 * kBarGap) {
      to.x = right - kBarGap - window.width;
      return to;
    }
    if (bar.x - work->x >= window.width + 2 * kBarGap) {
      to.x = bar.x - kBarGap - window.width;
      return to;
    }
  }
  to.y = bar.y + bar.height + kBarGap;
  if (work) {
    const float bottom = work->y + work->height;
    if (to.y + to.height > bottom) to.height = std::max(min_height, bottom - to.y);
  }
  return to;
}

HostApp::HostApp(bool from_service, std::shared_ptr<PollHolder> poll, std::shared_ptr<std::atomic<bool>> show_request,
                 Deps deps)
    : deps_(std::move(deps)),
      poll_(std::move(poll)),
      show_request_(std::move(show_request)),
      hide_pending_(from_service),
      placed_(!from_service) {
  if (!deps_.apply) deps_.apply = [](const policy::HostPolicy& p) { return platform::run_elevated_apply(p); };
  if (!deps_.share) deps_.share = [] { return platform::share("support"); };
  const JoinSeams real = real_join_seams();
  if (!deps_.join.start_claim) deps_.join.start_claim = real.start_claim;
  if (!deps_.join.claim_status) deps_.join.claim_status = real.claim_status;
  if (!deps_.join.refuse_claim) deps_.join.refuse_claim = real.refuse_claim;
  if (!deps_.join.join_with_code) deps_.join.join_with_code = real.join_with_code;
  if (!deps_.join.join_with_claim) deps_.join.join_with_claim = real.join_with_claim;
}

void HostApp::set_refresh() {
  (void)poll_->with([](Poll& p) { p.refresh = true; });
}

void HostApp::show_window(WindowCommands& window, std::string_view reason) {
  trace(fmt::format("show ({}): {}", reason, kPlatform));
  hide_pending_ = false;
  if (!placed_) {
    const platform::Point at = platform::first_position(window.work_area());
    trace(fmt::format("placing at ({}, {})", at.x, at.y));
    window.move_to(at);
    placed_ = true;
  }
  window.set_visible(true);
  window.focus();
  window.repaint_now();
}

void HostApp::apply() {
  if (apply_worker_) return;
  message_.reset();
  apply_worker_ = std::make_unique<Worker<Status>>([apply = deps_.apply, policy = draft_] { return apply(policy); });
}

void HostApp::start_share() {
  if (share_ && share_->busy()) return;
  share_ = std::make_unique<ShareView>(deps_.share);
}

void HostApp::answer(const std::string& question, bool allow) {
  notice::answer(notice_, question, allow, notice::Workers{deps_.clock, deps_.service, deps_.repaint});
}

void HostApp::end(const std::string& session) {
  notice::end(notice_, session, notice::Workers{deps_.clock, deps_.service, deps_.repaint});
}

void HostApp::adopt(const protocol::StatusSnapshot& snapshot) {
  if (!adopted_ || draft_.same_switches(saved_)) {
    draft_ = snapshot.policy;
    saved_ = snapshot.policy;
    adopted_ = true;
  } else if (saved_ != snapshot.policy) {
    saved_ = snapshot.policy;
  }
}

void HostApp::keep_clear_of_bar(WindowCommands& window) {
  const std::optional<platform::Area> bar = window.bar_area();
  const std::optional<platform::Area> outer = bar ? window.outer() : std::nullopt;
  if (!bar || !outer) {
    cleared_of_.reset();
    return;
  }
  // Once per place of the bar: the person may still move the window where they like.
  if (cleared_of_ && same_area(*cleared_of_, *bar)) return;
  cleared_of_ = bar;
  const std::optional<platform::Area> to = clear_of_bar(*outer, *bar, window.work_area(), kMinOuterHeight);
  if (!to) return;
  trace(fmt::format("clear of the notice bar at ({}, {})", to->x, to->y));
  window.move_to({to->x, to->y});
  if (to->height != outer->height) window.set_outer_height(to->height);
}

bool HostApp::bar_lists_sessions() const {
  const auto& desktops = privacy_.desktops;
  if (!desktops.empty() &&
      (privacy_.blank_now || std::any_of(desktops.begin(), desktops.end(), [](const auto& d) { return d.blank; }))) {
    return true;
  }
  if (privacy_.hold_until && *privacy_.hold_until > deps_.clock->steady_now()) return true;
  return last_.status && !last_.error && last_.status->policy.notice;
}

void HostApp::logic(WindowCommands& window, Tray* tray) {
  // 1. Frame counter.
  if (frames_ < std::numeric_limits<uint32_t>::max()) ++frames_;
  if (frames_ <= 12) trace(fmt::format("logic frame {}: {}", frames_, kPlatform));

  // 2. Started from the service: let the toolkit finish its first showing, then hide.
  if (hide_pending_) {
    if (frames_ <= 2) {
      window.repaint_now();
    } else {
      window.set_visible(false);
      hide_pending_ = false;
      trace("hidden after the toolkit's first showing");
    }
  }

  // 3 and 4. Tray menu.
  has_tray_ = tray != nullptr;
  if (tray != nullptr) {
    for (const std::string& item : tray->take_menu_events()) {
      if (item == kOpenItem) show_window(window, "tray menu");
    }
  }

  // 5. A second start.
  if (show_request_->exchange(false)) show_window(window, "second start");

  // 6. The close button hides; the process goes on.
  if (window.take_close_request()) {
    window.cancel_close();
    window.set_visible(false);
  }

  // 7. The settings worker.
  if (apply_worker_ && apply_worker_->finished()) {
    std::optional<Status> done = apply_worker_->take();
    apply_worker_.reset();
    const auto now = deps_.clock->steady_now();
    if (!done) {
      message_ = Message{"the apply step crashed", true, now};
    } else if (!*done) {
      message_ = Message{done->error().message(), true, now};
    } else {
      message_ = Message{"Applied.", false, now};
      saved_ = draft_;
      awaiting_fresh_poll_ = true;
    }
    set_refresh();
  }

  // 8. The share worker, while the panel is open, and the join worker.
  if (share_) share_->finish();
  if (join_.finish_join()) set_refresh();

  // 9. Take the poll.
  LastPoll copy;
  bool stale = false;
  std::optional<LastPoll> taken = poll_->with([&](Poll& p) {
    stale = p.refresh;
    return LastPoll{p.status, p.error};
  });
  if (awaiting_fresh_poll_ && !stale) awaiting_fresh_poll_ = false;
  if (taken) {
    copy = std::move(*taken);
  } else {
    copy.error = "status unavailable";
  }

  // 10. Adopt the status; feed the notice state and the tray.
  if (copy.status) {
    if (!awaiting_fresh_poll_) adopt(*copy.status);
    static const std::vector<presence::RemoteSession> kNoSessions;
    static const std::vector<approval::Asking> kNoQuestions;
    const auto& sessions = copy.error ? kNoSessions : copy.status->sessions;
    const auto& asking = copy.error ? kNoQuestions : copy.status->asking;
    notice::update(*notice_, *deps_.clock, sessions, asking);
    const std::optional<std::string> tip = notice::tooltip(sessions, asking);
    const bool connected = copy.status->connected;
    const std::string text = tip ? *tip : connected ? "Korvan - connected" : "Korvan - not connected";
    if (!tray_state_ || tray_state_->connected != connected || tray_state_->tooltip != text) {
      const int style = tip ? icon::kBadge : connected ? icon::kColour : icon::kGrey;
      if (tray != nullptr) tray->set(style, icon::rgba(32, style), text);
      tray_state_ = TrayState{connected, text};
    }
  }

  // 11. Keep the copy for drawing.
  last_ = std::move(copy);

  // The join panel, while the share panel is not open: whether it shows, and its claim.
  join_shows_ = false;
  if (!share_) {
    join_shows_ = join_.shows(last_.status, last_.error.has_value());
    if (join_shows_) join_.tend_claim(deps_.clock->steady_now(), deps_.join);
  }

  // 12. A notice worker asked for a status.
  if (notice::take_refresh(*notice_)) set_refresh();

  // 13. The privacy tracker, then whether the bar lists sessions.
  const auto now = deps_.clock->steady_now();
  if (last_.status && !last_.error) {
    privacy_.answered(now, privacy::screen_desktops(last_.status->sessions), false, false, *notice_);
  } else {
    privacy_.unanswered(now);
  }

  // 14. The notice bar of this frame, and the window kept clear of it: the bar stays above
  // every window and would hide the window's title bar, and with it the way to move the window.
  bar_ = notice::bar(*notice_, bar_lists_sessions());
  keep_clear_of_bar(window);

  // 15. Message expiry.
  if (message_ && now - message_->at > kMessageLife) message_.reset();
}

}  // namespace korvan::host_ui::app
