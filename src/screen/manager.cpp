#include "screen/manager.h"

// g++ 12 pairs asio's aligned coroutine-frame allocation with its matching delete wrongly once it
// inlines the blocking-pool await of the open into this file's coroutine, and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>
#include <utility>

#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "async/time.h"
#include "base/text.h"
#include "screen/capture_factory.h"

namespace korvan::screen::session {

namespace {

constexpr std::string_view kOpen = "__QUILLMAR_SCREEN_OPEN__|";
constexpr std::string_view kClose = "__QUILLMAR_SCREEN_CLOSE__|";
constexpr std::string_view kKeyframe = "__QUILLMAR_SCREEN_KEYFRAME__|";
constexpr std::string_view kDisplay = "__QUILLMAR_SCREEN_DISPLAY__|";
constexpr std::string_view kPermission = "__QUILLMAR_SCREEN_PERMISSION__|";
constexpr std::string_view kPrivacy = "__QUILLMAR_SCREEN_PRIVACY__|";
constexpr std::string_view kInput = "__QUILLMAR_SCREEN_INPUT__|";

const char* bool_text(bool b) { return b ? "true" : "false"; }

Error unknown_session(std::string_view id) { return Error(fmt::format("Unknown screen session: {}", id)); }

bool is_pointer_event(std::string_view type) {
  return type == "pointer_move" || type == "pointer_down" || type == "pointer_up" || type == "scroll";
}

input::DisplayGeometry geometry_of(const capture::DisplayInfo& d) {
  return input::DisplayGeometry{d.x, d.y, d.width, d.height};
}

uint64_t wall_millis(const Clock& clock) {
  return static_cast<uint64_t>(std::max<int64_t>(0, text::unix_millis(clock.system_now())));
}

void inject_releases(input::InputSink& sink, const std::string& id, const std::vector<input::InputEvent>& events,
                     const input::DisplayGeometry& geometry) {
  for (const input::InputEvent& event : events) {
    if (Status st = sink.inject(event, geometry); !st) {
      spdlog::warn("Could not release held input on {}: {:#}", id, st.error());
    }
  }
}

// The part of the map's sessions that a release needs, so that it can run after the record left
// the map.
async::Task<void> release_cells(std::string id, std::shared_ptr<HeldCell> held, std::shared_ptr<SinkCell> sink,
                                input::DisplayGeometry geometry) {
  HeldInput taken;
  {
    auto guard = co_await held->mu.lock();
    taken = std::exchange(held->held, HeldInput{});
  }
  std::vector<input::InputEvent> events = taken.releases();
  if (events.empty()) co_return;
  spdlog::info("Releasing {} input(s) still held by session {}", events.size(), id);
  auto guard = co_await sink->mu.lock();
  if (!sink->sink) co_return;
  const bool may_wait = std::ranges::any_of(events, [&](const auto& e) { return sink->sink->may_wait(e); });
  if (!may_wait) {
    inject_releases(*sink->sink, id, events, geometry);
    co_return;
  }
  auto job = [guard = std::move(guard), sink, id = std::move(id), events = std::move(events), geometry] {
    inject_releases(*sink->sink, id, events, geometry);
  };
  co_await async::blocking(std::move(job));
}

// The sink of a record that has left the map ends on the blocking pool: an injector's end may
// wait for the desktop (it makes sure the server took what it was sent).
async::Task<void> retire_sink(std::shared_ptr<SinkCell> cell) {
  std::unique_ptr<input::InputSink> sink;
  {
    auto guard = co_await cell->mu.lock();
    sink = std::move(cell->sink);
  }
  if (!sink) co_return;
  auto end = [sink = std::move(sink)]() mutable { sink.reset(); };
  co_await async::blocking(std::move(end));
}

// Stops a record that has left the map: what it holds is released while its source still
// runs, then its loop is aborted (dropping its registry entry and its source). The order
// matters for a source that forwards input elsewhere (the session helper): input handed to it
// after it stopped would not be delivered.
async::Task<void> stop_removed(ScreenSession removed) {
  co_await ScreenManager::release_held(removed);
  removed.cells->stop_sending();
  removed.capture_loop.abort();
  co_await retire_sink(removed.sink);
}

}  // namespace

// --- Cells, held input, parsing ---

void SessionCells::stop_sending() {
  std::lock_guard out(out_mu);
  stop.store(true);
}

input::DisplayGeometry SessionCells::current_geometry() {
  std::lock_guard lock(view_mu);
  return geometry;
}

std::string SessionCells::current_display() {
  std::lock_guard lock(view_mu);
  return display_id;
}

StillStarting::~StillStarting() {
  std::lock_guard lock(pending_->mu);
  auto& opening = pending_->value.opening;
  auto it = opening.find(id_);
  if (it == opening.end() || !it->second.same(own_)) return;
  it->second.cancel();
  opening.erase(it);
}

bool input_event_owes_an_answer(std::string_view command) {
  if (!command.starts_with(kInput)) return false;
  std::string_view rest = command.substr(kInput.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view json = rest.substr(bar + 1);
  if (json.find("secure_attention") == std::string_view::npos) return false;
  auto event = input::read_input_event(json);
  if (!event) return false;
  return event->event_type == "secure_attention" || event->event_type == "enable_secure_attention";
}

Result<Privacy> parse_privacy(std::string_view rest) {
  std::vector<std::string_view> fields = text::split(rest, '|');
  if (fields.size() != 3 || fields[0].empty()) return fail("Invalid privacy format, expected sessionID|blank|lock");
  Privacy p;
  p.session_id = std::string(fields[0]);
  bool* flags[2] = {&p.blank, &p.lock};
  for (int i = 0; i < 2; ++i) {
    std::string_view f = fields[1 + i];
    if (f == "1") {
      *flags[i] = true;
    } else if (f == "0") {
      *flags[i] = false;
    } else {
      return failf("Invalid privacy flag: {}", text::debug_quoted(f));
    }
  }
  return p;
}

// --- The manager ---

ScreenManager::ScreenManager(FrameSender frames, async::UnboundedSender<DisplayReport> displays, Clock& clock)
    : capture_factory(capture::create_capture),
      sink_factory(input::create_input_sink),
      attention(std::make_shared<sas::NotWindows>()),
      presence(presence::global()),
      server_clock(&server_clock::SHARED),
      clock_(clock),
      frames_(std::move(frames)),
      displays_(std::move(displays)),
      sessions_(std::make_shared<Sessions>()),
      pending_(std::make_shared<PendingCell>()) {}

std::shared_ptr<ScreenManager> ScreenManager::create(FrameSender frames, async::UnboundedSender<DisplayReport> displays,
                                                     Clock& clock) {
  return std::make_shared<ScreenManager>(std::move(frames), std::move(displays), clock);
}

std::shared_ptr<ScreenManager> ScreenManager::detached(Clock& clock) {
  auto [frames, frames_rx] = frame_queue();
  auto [displays, displays_rx] = async::unbounded<DisplayReport>();
  return create(std::move(frames), std::move(displays), clock);
}

std::optional<int64_t> ScreenManager::age_of(std::optional<int64_t> requested_at) const {
  const int64_t now = std::max<int64_t>(0, text::unix_millis(clock_.system_now()));
  return opening::age_of(requested_at, now, server_clock ? server_clock->offset_ms() : std::nullopt);
}

async::Task<size_t> ScreenManager::session_count() {
  auto sessions = sessions_;
  auto guard = co_await sessions->lock.read();
  co_return sessions->map.size();
}

async::Task<Result<std::string>> ScreenManager::handle_command(std::string command) {
  auto self = shared_from_this();  // alive while the command runs
  std::string_view text = command;
  if (text.starts_with(kOpen)) co_return co_await open(std::string(text.substr(kOpen.size())));
  if (text.starts_with(kClose)) co_return co_await close(std::string(text.substr(kClose.size())));
  if (text.starts_with(kKeyframe)) co_return co_await keyframe(std::string(text.substr(kKeyframe.size())));
  if (text.starts_with(kDisplay)) co_return co_await display(std::string(text.substr(kDisplay.size())));
  if (text.starts_with(kPermission)) {
    co_return co_await handle_set_permission(std::string(text.substr(kPermission.size())));
  }
  if (text.starts_with(kPrivacy)) co_return co_await privacy(std::string(text.substr(kPrivacy.size())));
  if (text.starts_with(kInput)) co_return co_await handle_input(std::string(text.substr(kInput.size())));
  co_return failf("Unknown screen command: {}", command);
}

// --- CLOSE, KEYFRAME, DISPLAY, PRIVACY ---

async::Task<Result<std::string>> ScreenManager::close(std::string id) {
  auto sessions = sessions_;
  auto guard = co_await sessions->lock.write();
  auto it = sessions->map.find(id);
  if (it != sessions->map.end()) {
    ScreenSession removed = std::move(it->second);
    sessions->map.erase(it);
    // The release is awaited with the map still held, so every other command waits for it.
    co_await stop_removed(std::move(removed));
    spdlog::info("Screen session {} closed", id);
    co_return fmt::format("Screen session {} closed", id);
  }
  bool opening;
  {
    auto pending = lock_pending();
    pending_->value.withdrawn.remember(id, clock_.steady_now());
    auto open = pending_->value.opening.find(id);
    opening = open != pending_->value.opening.end();
    if (opening) open->second.cancel();
  }
  if (opening) {
    spdlog::info("Screen session {} was closed while it was still opening; abandoning the open", id);
    co_return fmt::format("Screen session {} was still opening, and will not open", id);
  }
  spdlog::debug("Screen session {} was not open; an OPEN for it arriving now will be refused", id);
  co_return fmt::format("Screen session {} was not open", id);
}

async::Task<Result<std::string>> ScreenManager::keyframe(std::string id) {
  auto sessions = sessions_;
  auto guard = co_await sessions->lock.read();
  auto it = sessions->map.find(id);
  if (it == sessions->map.end()) co_return fail(unknown_session(id));
  it->second.cells->keyframe.store(true);
  co_return fmt::format("Keyframe requested for {}", id);
}

async::Task<Result<std::string>> ScreenManager::display(std::string rest) {
  std::vector<std::string_view> fields = text::split(rest, '|');
  if (fields.size() < 2) co_return fail("Invalid set-display format, expected sessionID|displayID");
  std::string id(fields[0]);
  std::string display_id(fields[1]);
  auto sessions = sessions_;
  auto guard = co_await sessions->lock.write();
  auto it = sessions->map.find(id);
  if (it == sessions->map.end()) co_return fail(unknown_session(id));
  ScreenSession& session = it->second;
  const capture::DisplayInfo* found = nullptr;
  for (const capture::DisplayInfo& d : session.displays) {
    if (d.display_id == display_id) {
      found = &d;
      break;
    }
  }
  if (found == nullptr) co_return failf("Unknown display: {}", display_id);
  {
    std::lock_guard view(session.cells->view_mu);
    session.cells->geometry = geometry_of(*found);
    session.cells->display_id = display_id;
    session.cells->display_switch = display_id;
  }
  co_return fmt::format("Display set to {}", display_id);
}

async::Task<Result<std::string>> ScreenManager::privacy(std::string rest) {
  KORVAN_CO_TRY(Privacy p, parse_privacy(rest));
  auto sessions = sessions_;
  auto guard = co_await sessions->lock.read();
  auto it = sessions->map.find(p.session_id);
  if (it == sessions->map.end()) co_return fail(unknown_session(p.session_id));
  if (p.blank || p.lock) co_return fail("blanking and locking the screen work on Windows computers for now");
  if (presence) presence->set_privacy(it->second.presence_id, false, false);
  spdlog::info("Screen session {} privacy: blank {}, lock when it ends {}", p.session_id, bool_text(false),
               bool_text(false));
  co_return fmt::format("Privacy set: blank {}, lock {}", bool_text(false), bool_text(false));
}

// --- OPEN ---

async::Task<Result<std::string>> ScreenManager::open(std::string rest) {
  KORVAN_CO_TRY(opening::OpenRequest request, opening::OpenRequest::parse(rest));
  const std::string id = request.session_id;
  const std::optional<int64_t> age = age_of(request.requested_at);
  auto offset = [this] { return server_clock ? server_clock->offset_ms() : std::nullopt; };
  if (age && *age > opening::kMaxOpenAgeMs) {
    co_return fail(opening::too_old_to_open(id, *age, "was asked for", offset()));
  }

  auto sessions = sessions_;
  opening::OpenCancel own;
  {
    auto guard = co_await sessions->lock.read();
    if (sessions->map.contains(id)) co_return failf("Screen session {} already open", id);
    auto pending = lock_pending();
    if (pending_->value.withdrawn.contains(id, clock_.steady_now())) {
      co_return fail(opening::unwanted_open(
          fmt::format("screen session {} was closed before its open was handled, so it was not started", id)));
    }
    if (pending_->value.opening.contains(id)) co_return failf("Screen session {} is already opening", id);
    pending_->value.opening.emplace(id, own);
  }
  StillStarting still_starting(id, pending_, own);

  const presence::Activity activity =
      request.input_enabled ? presence::Activity::controlling : presence::Activity::viewing;
  if (gate) {
    auto first = co_await async::race(gate->allow(activity, request.requester, std::nullopt), own.cancelled());
    if (first.index() == 1) {
      co_return fail(opening::unwanted_open(fmt::format(
          "screen session {} was closed while the person at the computer was being asked about it, so it was not "
          "started",
          id)));
    }
    Status& allowed = std::get<0>(first);
    if (!allowed) co_return fail(std::move(allowed.error()));
  }

  // The build may wait long (for a session helper); it runs on the blocking pool and cannot be
  // interrupted, only told through the token to give up.
  // The source with what the open asks of it at once, all read on the blocking pool.
  struct Built {
    std::unique_ptr<capture::Capture> source;
    std::vector<capture::DisplayInfo> displays;
    bool unreadable = false;
  };
  Result<Built> built = fail("the capture source was not built");
  std::exception_ptr build_failure;
  // Named, not written inside the co_await: g++ 12 destroys a lambda temporary of a co_await
  // expression twice.
  auto build = [factory = capture_factory, requested = request.requested, token = own]() -> Result<Built> {
    KORVAN_TRY(std::unique_ptr<capture::Capture> source, factory(requested, token));
    Built b{.source = std::move(source)};
    b.displays = b.source->displays();
    b.unreadable = b.source->secure_desktop_active();
    return b;
  };
  try {
    built = co_await async::blocking(std::move(build));
  } catch (...) {
    build_failure = std::current_exception();
  }
  if (build_failure) {
    if (async::is_cancellation(build_failure)) std::rethrow_exception(build_failure);
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(build_failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    built = fail(fmt::format("building the capture source failed: {}", what));
  }

  auto guard = co_await sessions->lock.write();
  bool cancelled;
  {
    auto pending = lock_pending();
    auto entry = pending_->value.opening.find(id);
    if (entry != pending_->value.opening.end() && entry->second.same(own)) pending_->value.opening.erase(entry);
    cancelled = own.is_cancelled();
  }
  if (cancelled) {
    guard.unlock();
    std::string how = built ? std::string("its capture was ready") : built.error().full();
    built = fail("dropped");  // the source goes before the answer
    co_return fail(opening::unwanted_open(fmt::format(
        "screen session {} was closed while it was opening, so it was abandoned before it started capturing ({})", id,
        how)));
  }
  if (!built) {
    guard.unlock();
    co_return fail(std::move(built.error()).context("cannot open a screen session on this host"));
  }
  if (auto again = age_of(request.requested_at); again && *again > opening::kMaxOpenAgeMs) {
    guard.unlock();
    own.cancel();
    built = fail("dropped");
    co_return fail(opening::too_old_to_open(id, *again, "was ready to open, asked for", offset()));
  }
  std::unique_ptr<capture::Capture> source = std::move(built->source);
  std::vector<capture::DisplayInfo> displays = std::move(built->displays);
  const bool unreadable = built->unreadable;
  std::unique_ptr<input::InputSink> sink = source->input_sink();
  if (!sink && sink_factory) sink = sink_factory();

  input::DisplayGeometry geometry;
  std::string display_id = "0";
  if (!displays.empty()) {
    geometry = geometry_of(displays.front());
    display_id = displays.front().display_id;
  }
  if (geometry.width < 1 || geometry.height < 1) {
    spdlog::warn(
        "Screen session {}: the host reported no usable display geometry ({}x{}); pointer input will be refused "
        "until the session is reopened",
        id, geometry.width, geometry.height);
  }
  auto [attention_text, can_enable] = secure_attention_report(*attention);
  if (attention_text) {
    spdlog::info("Screen session {}: Ctrl+Alt+Delete is not available on this host: {}", id, *attention_text);
  }
  (void)displays_.send(DisplayReport{.session_id = id,
                                     .displays = displays,
                                     .attention = attention_text,
                                     .screen_unreadable = unreadable,
                                     .can_enable_attention = can_enable});

  auto cells = std::make_shared<SessionCells>();
  cells->display_id = display_id;
  cells->geometry = geometry;
  cells->last_input = clock_.steady_now();

  const auto ex = co_await asio::this_coro::executor;
  presence::Held held =
      presence->begin(activity, request.requester).showing(std::nullopt).with_end(ender(ex, id, cells));
  const uint64_t presence_id = held.id();

  const uint64_t fps = std::max<uint64_t>(frames_per_second, 1);
  async::JoinHandle<void> loop = async::spawn(
      ex, run_capture_loop(CaptureLoop{
              .session_id = id,
              .displays = displays,
              .cells = cells,
              .frames = frames_,
              .reports = displays_,
              .attention = attention,
              .clock = &clock_,
              .interval = std::chrono::milliseconds(1000 / fps),
              .max_duration = max_capture_duration,
              .sessions = sessions,
              .source = std::move(source),
              .held = std::move(held),
          }));

  sessions->map.insert_or_assign(id, ScreenSession{
                                         .id = id,
                                         .displays = std::move(displays),
                                         .requester = request.requester,
                                         .shown_user = std::nullopt,
                                         .cells = cells,
                                         .sink = std::make_shared<SinkCell>(),
                                         .held = std::make_shared<HeldCell>(),
                                         .capture_loop = std::move(loop),
                                         .presence_id = presence_id,
                                         .input_enabled = request.input_enabled,
                                         .control_allowed = request.input_enabled,
                                     });
  sessions->map.at(id).sink->sink = std::move(sink);
  guard.unlock();
  sessions->opened.notify_one();

  spdlog::info("Screen session {} opened (input_enabled={}{})", id, bool_text(request.input_enabled),
               age ? fmt::format(", asked for {}", opening::age_text(*age)) : std::string());
  co_return fmt::format("Screen session {} opened", id);
}

// --- INPUT and PERMISSION ---

async::Task<Result<std::string>> ScreenManager::handle_input(std::string rest) {
  const size_t bar = rest.find('|');
  if (bar == std::string::npos) co_return fail("Invalid input format, expected sessionID|json");
  const std::string id = rest.substr(0, bar);
  const std::string_view json = std::string_view(rest).substr(bar + 1);

  auto sessions = sessions_;
  auto guard = co_await sessions->lock.read();
  auto it = sessions->map.find(id);
  if (it == sessions->map.end()) co_return fail(unknown_session(id));
  const ScreenSession& session = it->second;
  if (session.cells->ended.load()) co_return failf("The person at the computer ended screen session {}", id);
  // A loop that stopped on its own is about to take its record away; its input goes nowhere.
  if (session.cells->stop.load()) co_return failf("Screen session {} has ended", id);
  if (gate && gate->approvals && gate->approvals->holds_input_to(session.shown_user)) {
    co_await release_held(session);
    co_return failf("Input to screen session {} is held while the person at the computer is asked to allow a session",
                    id);
  }
  if (!session.input_enabled) co_return failf("Input control is not enabled for session {}", id);
  auto event = input::read_input_event(json);
  if (!event) co_return failf("Invalid input event: {:#}", event.error());
  {
    std::lock_guard last(session.cells->input_mu);
    session.cells->last_input = clock_.steady_now();
  }
  if (event->event_type == "enable_secure_attention") {
    if (Status st = attention->enable(); !st) co_return fail(Error(st.error().full()));
    session.cells->report.store(true);
    spdlog::info("Screen session {}: Ctrl+Alt+Delete turned on at the operator's request", id);
    co_return std::string("Turned on Ctrl+Alt+Delete");
  }
  if (event->event_type == "secure_attention") {
    if (Status st = attention->send(); !st) co_return fail(Error(st.error().full()));
    spdlog::info("Screen session {}: sent Ctrl+Alt+Delete", id);
    co_return std::string("Sent Ctrl+Alt+Delete");
  }
  const input::DisplayGeometry geometry = session.cells->current_geometry();
  if ((geometry.width < 1 || geometry.height < 1) && is_pointer_event(event->event_type)) {
    co_return failf(
        "the captured display reported no size ({}x{}), so pointer input cannot be placed; reopen the session once "
        "the screen is awake",
        geometry.width, geometry.height);
  }
  auto sink_guard = co_await session.sink->mu.lock();
  {
    auto held_guard = co_await session.held->mu.lock();
    session.held->held.observe(*event);
  }
  if (!session.sink->sink) co_return fail("this host has no input sink for the session");
  if (!session.sink->holding) {
    std::lock_guard burst(burst_->mu);
    if (burst_->open) {
      session.sink->sink->hold();
      session.sink->holding = true;
      burst_->holding.push_back(session.sink);
    }
  }
  if (session.sink->sink->may_wait(*event)) {
    // The job holds the sink's lock: a cancelled wait leaves the job to finish before the next
    // event reaches the sink.
    auto inject = [guard = std::move(sink_guard), cell = session.sink, event = *event, geometry] {
      return cell->sink->inject(event, geometry);
    };
    if (Status st = co_await async::blocking(std::move(inject)); !st) co_return fail(std::move(st.error()));
  } else if (Status st = session.sink->sink->inject(*event, geometry); !st) {
    co_return fail(std::move(st.error()));
  }
  co_return fmt::format("Injected {}", event->event_type);
}

void ScreenManager::begin_input_burst() {
  std::lock_guard lock(burst_->mu);
  burst_->open = true;
}

async::Task<Status> ScreenManager::end_input_burst() {
  std::vector<std::shared_ptr<SinkCell>> holding;
  {
    std::lock_guard lock(burst_->mu);
    burst_->open = false;
    holding.swap(burst_->holding);
  }
  Status first;
  for (const std::shared_ptr<SinkCell>& cell : holding) {
    auto guard = co_await cell->mu.lock();
    if (!cell->holding) continue;
    cell->holding = false;
    if (!cell->sink) continue;
    Status sent;
    if (cell->sink->sending_may_wait()) {
      auto send = [guard = std::move(guard), cell] { return cell->sink->send_held(); };
      sent = co_await async::blocking(std::move(send));
    } else {
      sent = cell->sink->send_held();
    }
    if (!sent && first) first = std::move(sent);
  }
  co_return first;
}

async::Task<Result<std::string>> ScreenManager::handle_set_permission(std::string rest) {
  const size_t bar = rest.find('|');
  if (bar == std::string::npos) co_return fail("Invalid permission format, expected sessionID|flag");
  const std::string id = rest.substr(0, bar);
  const bool grant = std::string_view(rest).substr(bar + 1) == "1";
  auto sessions = sessions_;

  if (grant && gate && gate->asks()) {
    bool ask = false;
    std::optional<std::string> who;
    std::optional<uint32_t> user;
    {
      auto guard = co_await sessions->lock.read();
      auto it = sessions->map.find(id);
      if (it == sessions->map.end()) co_return fail(unknown_session(id));
      if (!it->second.control_allowed) {
        ask = true;
        who = it->second.requester;
        user = it->second.shown_user;
      }
    }
    if (ask) {
      Status allowed = co_await gate->allow(presence::Activity::controlling, who, user);
      if (!allowed) {
        if (reports_) (void)reports_->send(ScreenReport::control_refused(id, allowed.error().message()));
        co_return fail(std::move(allowed.error()));
      }
    }
  }

  auto guard = co_await sessions->lock.write();
  auto it = sessions->map.find(id);
  if (it == sessions->map.end()) co_return fail(unknown_session(id));
  it->second.input_enabled = grant;
  if (grant) it->second.control_allowed = true;
  if (presence) {
    presence->set_activity(it->second.presence_id,
                           grant ? presence::Activity::controlling : presence::Activity::viewing);
  }
  spdlog::info("Screen session {} input control {}", id, grant ? "granted" : "revoked");
  co_return fmt::format("Input control set to {}", bool_text(grant));
}

// --- Releasing, the watchdog, the end action, closing everything ---

async::Task<void> ScreenManager::release_held(const ScreenSession& session) {
  co_await release_cells(session.id, session.held, session.sink, session.cells->current_geometry());
}

async::Task<void> ScreenManager::input_watchdog() {
  auto sessions = sessions_;
  Clock& clock = clock_;
  for (;;) {
    bool any = false;
    {
      auto guard = co_await sessions->lock.read();
      any = !sessions->map.empty();
    }
    if (!any) {
      // A session added after the look above left a permit, so this wait ends at once then.
      co_await sessions->opened.notified();
      continue;
    }
    co_await async::sleep(clock, kWatchdogPeriod);
    auto guard = co_await sessions->lock.read();
    for (const auto& [id, session] : sessions->map) {
      Clock::SteadyPoint last;
      {
        std::lock_guard lock(session.cells->input_mu);
        last = session.cells->last_input;
      }
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - last);
      if (idle < kIdleRelease) continue;
      bool holding;
      {
        auto held = co_await session.held->mu.lock();
        holding = !session.held->held.empty();
      }
      if (!holding) continue;
      spdlog::warn("Session {} has held input for {}s with nothing driving it; releasing", id, idle.count());
      co_await release_held(session);
    }
  }
}

std::function<void()> ScreenManager::ender(const async::Executor& ex, std::string session_id,
                                           std::shared_ptr<SessionCells> cells) {
  std::weak_ptr<Sessions> weak = sessions_;
  auto reports = reports_ ? std::make_shared<async::UnboundedSender<ScreenReport>>(*reports_) : nullptr;
  return [ex, id = std::move(session_id), cells = std::move(cells), weak, reports]() {
    if (cells->ended.exchange(true)) return;
    cells->stop_sending();
    spdlog::info("Screen session {} ended by the person at the computer", id);
    if (reports) (void)reports->send(ScreenReport::ended_at_computer(id));
    async::spawn(ex, [weak, id]() -> async::Task<void> {
      std::shared_ptr<Sessions> sessions = weak.lock();
      if (!sessions) co_return;
      std::optional<ScreenSession> removed;
      {
        auto guard = co_await sessions->lock.write();
        auto it = sessions->map.find(id);
        if (it == sessions->map.end()) co_return;
        removed.emplace(std::move(it->second));
        sessions->map.erase(it);
      }
      co_await stop_removed(std::move(*removed));
    });
  };
}

async::Task<void> ScreenManager::close_all() {
  auto self = shared_from_this();
  auto sessions = sessions_;
  auto guard = co_await sessions->lock.write();
  {
    auto pending = lock_pending();
    for (auto& [id, token] : pending_->value.opening) {
      token.cancel();
      spdlog::info("Screen session {} abandoned while it was still opening", id);
    }
  }
  for (auto& [id, session] : sessions->map) {
    // Released before the source stops, as on CLOSE.
    co_await release_held(session);
    session.cells->stop_sending();
    session.capture_loop.abort();
    co_await retire_sink(session.sink);
    spdlog::info("Screen session {} stopped on shutdown", id);
  }
  sessions->map.clear();
  // A burst cut short by the end leaves nothing waiting in an injector, the releases included.
  (void)co_await end_input_burst();
}

// --- The capture loop ---
//
// Each cycle: stop when asked or after the maximum duration; report a change of readability (and
// ask for a whole picture when the screen comes back); send a report when one was asked for;
// apply a waiting display switch; capture (a whole picture for the first frame and on request);
// put the frame on the queue; pause one frame interval, whatever came of the cycle.

namespace {

// The part of a loop that its cycles work on. A cycle runs on the blocking pool (a capture call
// may wait for X, encode a JPEG or restart a stream, and the runtime has one io thread), one at a
// time; the job holds the state, so a loop aborted in the middle of a cycle leaves it to finish
// with the source, which goes when the job lets go of it.
struct CycleState {
  std::string session_id;
  std::vector<capture::DisplayInfo> displays;
  std::shared_ptr<SessionCells> cells;
  FrameSender frames;
  async::UnboundedSender<DisplayReport> reports;
  std::shared_ptr<const sas::SecureAttention> attention;
  Clock* clock;
  std::shared_ptr<capture::Capture> source;
  bool unreadable = false;
  uint64_t sent = 0;
  std::string current;
  std::optional<Clock::SteadyPoint> last_warning;
};

enum class CycleEnd { kGoOn, kStopped, kQueueClosed };

void send_report(CycleState& loop, bool unreadable) {
  DisplayReport report{.session_id = loop.session_id, .displays = loop.source->displays(),
                       .screen_unreadable = unreadable};
  std::lock_guard out(loop.cells->out_mu);
  if (loop.cells->stop.load()) return;
  (void)loop.reports.send(std::move(report).with_attention(*loop.attention));
}

// Applies the waiting switch, if any, under the view lock.
void apply_switch(CycleState& loop) {
  SessionCells& cells = *loop.cells;
  std::string& current = loop.current;
  std::lock_guard view(cells.view_mu);
  std::optional<std::string> wanted = std::exchange(cells.display_switch, std::nullopt);
  if (!wanted) return;
  if (loop.source->set_display(*wanted)) {
    current = *wanted;
    cells.keyframe.store(true);
    spdlog::info("Screen session {}: now capturing display {}", loop.session_id, current);
    return;
  }
  spdlog::warn("Screen session {}: switch to unknown display {} ignored", loop.session_id, *wanted);
  // Input follows the picture: put back the display the loop still captures.
  cells.display_id = current;
  cells.geometry = input::DisplayGeometry{};
  for (const capture::DisplayInfo& d : loop.displays) {
    if (d.display_id == current) cells.geometry = geometry_of(d);
  }
}

// One cycle from the readability check to the frame on the queue.
CycleEnd run_cycle(CycleState& loop) {
  SessionCells& cells = *loop.cells;
  Clock& clock = *loop.clock;
  const bool now_unreadable = loop.source->secure_desktop_active();
  if (now_unreadable != loop.unreadable) {
    loop.unreadable = now_unreadable;
    if (now_unreadable) {
      spdlog::info(
          "Screen session {}: the screen cannot be read (a secure desktop, or a display that is off); telling the "
          "viewer",
          loop.session_id);
    } else {
      spdlog::info("Screen session {}: the screen can be read again; resuming", loop.session_id);
    }
    send_report(loop, now_unreadable);
    if (!now_unreadable) cells.keyframe.store(true);
  }
  if (cells.report.exchange(false)) send_report(loop, loop.unreadable);
  apply_switch(loop);

  const bool keyframe = loop.sent == 0 ? true : cells.keyframe.exchange(false);
  Result<std::optional<capture::CapturedFrame>> captured = loop.source->next_frame(keyframe);
  // The capture call cannot be interrupted: a session closed or stopped meanwhile has been
  // reported ended already, and nothing more is said or sent for it.
  if (cells.stop.load()) return CycleEnd::kStopped;
  if (!captured) {
    const Clock::SteadyPoint now = clock.steady_now();
    if (loop.last_warning && now - *loop.last_warning < ScreenManager::kFailureWarnEvery) {
      spdlog::debug("Screen capture failed for session {}: {:#}", loop.session_id, captured.error());
    } else {
      loop.last_warning = now;
      spdlog::warn("Screen capture failed for session {}: {:#} (said at most every {}s)", loop.session_id,
                   captured.error(), ScreenManager::kFailureWarnEvery.count());
    }
  } else if (*captured) {
    capture::CapturedFrame& frame = **captured;
    ScreenFrameOut out{.session_id = loop.session_id,
                       .display_id = loop.current,
                       .damage = frame.damage,
                       .payload = std::move(frame.payload),
                       .sequence = loop.sent + 1,
                       .timestamp_ms = wall_millis(clock),
                       .cursor = frame.cursor,
                       .codec = loop.source->codec(),
                       .width = frame.width,
                       .height = frame.height,
                       .keyframe = frame.keyframe};
    // The stop is looked at again where the frame goes out: a session ended since the look
    // above has been answered, and its frame must not follow the answer.
    std::unique_lock out_lock(cells.out_mu);
    if (cells.stop.load()) return CycleEnd::kStopped;
    const Put put = loop.frames.send(std::move(out));
    out_lock.unlock();
    if (put == Put::Closed) {
      spdlog::warn("Frame channel closed; stopping capture for session {}", loop.session_id);
      return CycleEnd::kQueueClosed;
    }
    if (put == Put::Sent) {
      ++loop.sent;
    } else {
      // The next delta would build on a picture the viewer never got.
      spdlog::debug("Frame queue full; dropped a frame of session {} and asked for a whole picture",
                    loop.session_id);
      cells.keyframe.store(true);
    }
  }
  return CycleEnd::kGoOn;
}

// A loop that ended by itself takes its session out of the map and lets go of its input, as the
// end action does; the stop flag tells a loop stopped from outside, whose stopper does that.
async::Task<void> remove_own_record(std::weak_ptr<Sessions> weak, std::string id, std::shared_ptr<SessionCells> cells) {
  std::shared_ptr<Sessions> sessions = weak.lock();
  if (!sessions) co_return;
  std::optional<ScreenSession> removed;
  {
    auto guard = co_await sessions->lock.write();
    auto it = sessions->map.find(id);
    if (it == sessions->map.end() || it->second.cells != cells) co_return;
    removed.emplace(std::move(it->second));
    sessions->map.erase(it);
  }
  // Mark it stopped so that INPUT waiting for the map meanwhile is refused.
  cells->stop_sending();
  co_await ScreenManager::release_held(*removed);
  co_await retire_sink(removed->sink);
}

}  // namespace

async::Task<void> run_capture_loop(CaptureLoop loop) {
  Clock& clock = *loop.clock;
  SessionCells& cells = *loop.cells;
  const Clock::SteadyPoint start = clock.steady_now();
  auto state = std::make_shared<CycleState>(CycleState{.session_id = loop.session_id,
                                                       .displays = loop.displays,
                                                       .cells = loop.cells,
                                                       .frames = loop.frames,
                                                       .reports = loop.reports,
                                                       .attention = loop.attention,
                                                       .clock = loop.clock,
                                                       .source = std::move(loop.source),
                                                       .current = cells.current_display()});
  // Named before they are awaited: g++ 12 destroys a lambda temporary of a co_await twice.
  auto first_look = [state] { return state->source->secure_desktop_active(); };
  state->unreadable = co_await async::blocking(std::move(first_look));

  bool ended_by_itself = false;
  for (;;) {
    if (cells.stop.load()) break;
    if (clock.steady_now() - start > loop.max_duration) {
      spdlog::warn("Screen session {} exceeded max capture duration; stopping", loop.session_id);
      ended_by_itself = true;
      break;
    }
    auto cycle = [state] { return run_cycle(*state); };
    const CycleEnd end = co_await async::blocking(std::move(cycle));
    if (end == CycleEnd::kStopped) break;
    if (end == CycleEnd::kQueueClosed) {
      ended_by_itself = true;
      break;
    }
    co_await async::sleep(clock, loop.interval);
  }
  spdlog::info("Capture loop ended for session {}", loop.session_id);
  // A loop that ended by itself lets go of its session's input while the source still runs, so
  // that a source which forwards input (the session helper) still delivers the releases.
  if (ended_by_itself) {
    std::weak_ptr<Sessions> sessions = loop.sessions;
    std::string id = loop.session_id;
    std::shared_ptr<SessionCells> cells_handle = loop.cells;
    co_await remove_own_record(std::move(sessions), std::move(id), std::move(cells_handle));
  }
  {
    // The registry entry, then the source.
    CaptureLoop ending = std::move(loop);
    ending.held.release();
    state->source.reset();
  }
}

}  // namespace korvan::screen::session
