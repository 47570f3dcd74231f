#include "screen/helper_capture.h"

#include <sys/socket.h>

#include <algorithm>
#include <span>
#include <vector>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/semaphore.h"
#include "async/task.h"
#include "async/time.h"
#include "screen/launcher_unix.h"

namespace korvan::screen::helper_capture {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCaptureSession = "helper";

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// The supervisor's answers to the waiting start(): a blocking thread waits on it, so it is a
// mutex and a condition variable rather than an async queue. Closed when the supervisor ends.
struct AnswerBox {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<HelperAnswer> latest;
  bool closed = false;

  void put(HelperAnswer a) {
    std::lock_guard lock(mu);
    latest = std::move(a);
    changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    changed.notify_all();
  }
};

struct AnswerSender {
  std::shared_ptr<AnswerBox> box;
  explicit AnswerSender(std::shared_ptr<AnswerBox> b) : box(std::move(b)) {}
  AnswerSender(AnswerSender&&) noexcept = default;
  ~AnswerSender() {
    if (box) box->close();
  }
};

HelperAnswer failed_answer(std::string text) {
  HelperAnswer a;
  a.text = std::move(text);
  return a;
}

// Ends when the open is withdrawn or the capture is stopped.
async::Task<void> stopped(opening::OpenCancel cancel, async::WatchedBool stop) {
  co_await async::race(cancel.cancelled(), stop.wait_for(true));
}

struct Supervisor {
  opening::OpenCancel cancel;
  AnswerSender answers;
  FrameQueue::Sender frames;
  Routing routing;
  std::shared_ptr<std::atomic<bool>> secure_desktop;
  async::WatchedBool stop;
  async::Receiver<ipc::AgentToHelper> requests;
  std::filesystem::path path;
  Clock* clock;
};

async::Task<Result<ipc::Incoming<ipc::HelperToAgent>>> describe(launcher_unix::SessionHelper& helper) {
  const ipc::AgentToHelper ask{ipc::to_helper::DescribeDisplays{}};
  Status sent = co_await helper.channel().send(ask);
  if (!sent) co_return fail(std::move(sent.error()).context("failed to send to the session helper"));
  auto in = co_await helper.channel().next_message<ipc::HelperToAgent>();
  if (!in) co_return fail(std::move(in.error()).context("reading from the session helper"));
  co_return std::move(*in);
}

// Writes `message` if the socket takes all of it at once: at the end of a connection a helper
// that stopped reading must not hold the supervisor up.
void write_now(ipc::Channel& writer, const ipc::AgentToHelper& message) {
  auto bytes = ipc::encode(message);
  if (!bytes) return;
  (void)::send(writer.socket().native_handle(), bytes->data(), bytes->size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// How long a write may still take once the capture has been dropped, and how long the end of
// a connection waits for the session's last messages.
constexpr std::chrono::seconds kDrainAfterStop{2};
// The most requests one write to the helper carries.
constexpr size_t kBatchMessages = 64;
// A helper's report up to this long is logged on the io thread.
constexpr size_t kInlineReport = 64 * 1024;

// Ends kDrainAfterStop after the capture was dropped: a helper that stopped reading must not
// hold the supervisor up for ever.
async::Task<void> stuck_after_stop(async::WatchedBool stop, Clock& clock) {
  co_await stop.wait_for(true);
  co_await async::sleep(clock, kDrainAfterStop);
}

// Sends Shutdown when it can and closes both directions of the connection, which ends the
// reader's half too.
void end_connection(ipc::Channel& writer) {
  write_now(writer, ipc::AgentToHelper{ipc::to_helper::Shutdown{}});
  std::error_code ignored;
  writer.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  writer.socket().close(ignored);
}

async::Task<void> supervise(Supervisor s) {
  Clock& clock = *s.clock;
  // 1. A helper, unless the open is withdrawn first.
  auto waited = co_await async::race(launcher_unix::SessionHelper::launch_at(s.path, clock), s.cancel.cancelled());
  if (waited.index() == 1) co_return;
  Result<launcher_unix::SessionHelper> launched = std::move(std::get<0>(waited));
  if (!launched) {
    s.answers.box->put(failed_answer(launched.error().full()));
    co_return;
  }
  launcher_unix::SessionHelper helper = std::move(*launched);

  // 2. Its displays.
  auto described = co_await async::race(describe(helper), stopped(s.cancel, s.stop));
  if (described.index() == 1) {
    co_await std::move(helper).shutdown();
    co_return;
  }
  auto answer = std::move(std::get<0>(described));
  if (!answer) {
    s.answers.box->put(
        failed_answer(fmt::format("the session helper could not describe its displays: {:#}", answer.error())));
    co_await std::move(helper).shutdown();
    co_return;
  }
  const auto* displays = std::get_if<ipc::to_agent::Displays>(&answer->message);
  if (displays == nullptr) {
    // What a helper says instead may be megabytes of text: its debug form is written off the io
    // thread.
    auto say = [message = std::move(answer->message)] {
      return fmt::format("the session helper answered DescribeDisplays with {}", ipc::debug(message));
    };
    std::string text = co_await async::blocking(std::move(say));
    s.answers.box->put(failed_answer(std::move(text)));
    co_await std::move(helper).shutdown();
    co_return;
  }
  s.secure_desktop->store(displays->secure_desktop_active);
  HelperAnswer accepted;
  accepted.accepted = true;
  accepted.displays = displays->displays;
  accepted.secure_desktop_active = displays->secure_desktop_active;
  s.answers.box->put(std::move(accepted));

  // 3.
  if (s.cancel.is_cancelled()) {
    co_await std::move(helper).shutdown();
    co_return;
  }

  // 4. Capturing.
  s.routing.serving->store(true);
  const launcher_unix::ServingHelper serving;
  auto halves = std::move(helper).split();
  if (!halves) {
    spdlog::warn("Lost a helper: {:#}", halves.error());
    s.routing.serving->store(false);
    s.routing.picture_lost->store(true);
    co_return;
  }
  ipc::Channel reader = std::move(halves->first);
  ipc::Channel writer = std::move(halves->second);
  async::JoinHandle<void> reading;
  async::WatchedBool reader_done;
  bool write_failed = false;
  // Messages are named values before they are awaited: g++ 12 mishandles class temporaries that
  // hold strings inside an awaited expression.
  const ipc::AgentToHelper start{ipc::to_helper::StartCapture{std::string(kCaptureSession), std::string()}};
  Status started = co_await writer.send(start);
  if (started) {
    // 5.
    s.routing.picture_lost->store(false);
    auto ex = co_await asio::this_coro::executor;
    reading = async::spawn(
        ex, [reader = std::move(reader), frames = s.frames, routing = s.routing, secure = s.secure_desktop,
             done = reader_done, &clock]() mutable -> async::Task<void> {
          struct Done {
            async::WatchedBool flag;
            ~Done() { flag.set(true); }
          } mark{done};
          co_await serve_channel(std::move(reader), std::move(frames), std::move(routing), std::move(secure), clock);
        });

    // 6. Requests to the helper, in queue order, until the capture is dropped, the reader ends
    // (the connection broke) or a write fails. A write is never cut short by the stop alone: a
    // message half written would garble the stream, and the releases of held keys come last.
    // The requests waiting together (a burst of input) go out in one write.
    std::vector<ipc::AgentToHelper> batch;
    for (;;) {
      if (s.stop.get() || reader_done.get()) break;
      auto next = co_await async::race(s.requests.receive(), async::race(s.stop.wait_for(true), reader_done.wait_for(true)));
      if (next.index() == 1) continue;
      std::optional<ipc::AgentToHelper> request = std::move(std::get<0>(next));
      if (!request) break;  // cannot happen while the routing holds a sender; ends cleanly anyway
      batch.clear();
      batch.push_back(std::move(*request));
      while (batch.size() < kBatchMessages) {
        auto more = s.requests.try_receive();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      auto written = co_await async::race(writer.send(std::move(batch)), stuck_after_stop(s.stop, clock));
      if (written.index() == 1) {
        write_failed = true;
        break;
      }
      if (!std::get<0>(written)) {
        spdlog::warn("Lost a helper: {:#}", std::get<0>(written).error());
        write_failed = true;
        break;
      }
    }
  }

  // 7. The end. Once the capture is dropped, what its session still hands over (the StopCapture
  // of the dropped capture, the releases of held keys and buttons) goes out in order before
  // Shutdown: until every sender is gone (the capture object, the session's input sink) or for
  // at most kDrainAfterStop. A broken connection delivers nothing more.
  const bool connection_broke = reader_done.get();  // set by the abort below too
  if (reading.valid()) {
    reading.abort();
    (void)co_await reading.join();  // its copy of the queue's sender goes with it
  }
  if (started && s.stop.get() && !connection_broke && !write_failed) {
    { auto own = std::move(s.routing.to_helper); }  // the queue closes once the others are gone
    const auto deadline = clock.steady_now() + kDrainAfterStop;
    for (;;) {
      auto next = co_await async::race(s.requests.receive(), async::sleep_until(clock, deadline));
      if (next.index() == 1) break;
      std::optional<ipc::AgentToHelper> left = std::move(std::get<0>(next));
      if (!left) break;
      auto written = co_await async::race(writer.send(std::move(*left)), async::sleep_until(clock, deadline));
      if (written.index() == 1 || !std::get<0>(written)) break;
    }
  }
  end_connection(writer);
  s.routing.serving->store(false);
  s.routing.picture_lost->store(true);
  // The queue to the helper closes with this frame (the receiver goes), and with the frame
  // sender gone the capture's next_frame fails once the reader has ended too.
}

}  // namespace

// ---- FrameQueue ----

FrameQueue::Sender::Sender(std::shared_ptr<FrameQueue> q) : q_(std::move(q)) {
  std::lock_guard lock(q_->mu_);
  ++q_->senders_;
}

FrameQueue::Sender::Sender(const Sender& o) : Sender(o.q_) {}

FrameQueue::Sender::~Sender() {
  if (!q_) return;
  std::lock_guard lock(q_->mu_);
  --q_->senders_;
}

FrameQueue::Put FrameQueue::put(capture::CapturedFrame frame) {
  std::lock_guard lock(mu_);
  if (closed_) return Put::Closed;
  if (dropping_ && !frame.keyframe) return Put::Dropped;
  if (frames_.size() >= kMaxFrames || bytes_ + frame.payload.size() > kMaxBytes) {
    // A keyframe dropped while already dropping asks again: the one asked for is gone too.
    const bool ask = !dropping_ || frame.keyframe;
    dropping_ = true;
    return ask ? Put::DroppedAskKeyframe : Put::Dropped;
  }
  dropping_ = false;
  bytes_ += frame.payload.size();
  frames_.push_back(std::move(frame));
  return Put::Queued;
}

Result<std::optional<capture::CapturedFrame>> FrameQueue::take() {
  std::lock_guard lock(mu_);
  if (!frames_.empty()) {
    capture::CapturedFrame f = std::move(frames_.front());
    frames_.pop_front();
    bytes_ -= f.payload.size();
    return std::optional<capture::CapturedFrame>(std::move(f));
  }
  if (senders_ == 0) return fail("the session helper stopped producing frames");
  return std::optional<capture::CapturedFrame>();
}

void FrameQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  frames_.clear();
  bytes_ = 0;
}

size_t FrameQueue::size() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

// ---- Decisions ----

Decision choose(const std::optional<HelperAnswer>& answer, bool gave_up) {
  if (answer && answer->accepted) return Decision{Decision::Chosen, {}};
  if (answer) return Decision{Decision::Failed, answer->text};
  if (gave_up) return Decision{Decision::Failed, "it never answered"};
  return Decision{};
}

std::string still_waiting_for(const std::optional<HelperAnswer>& answer) {
  if (!answer) {
    return "before its session helper had connected and described its displays. It is started by the desktop "
           "session, so this is expected on a host with nobody logged in";
  }
  return "as it was deciding which of its helpers to show";
}

// ---- Reader ----

async::Task<void> serve_channel(ipc::Channel reader, FrameQueue::Sender frames, Routing routing,
                                std::shared_ptr<std::atomic<bool>> secure_desktop, Clock& clock) {
  bool keyframe_seen = false;
  for (;;) {
    auto in = co_await reader.next_message<ipc::HelperToAgent>();
    if (!in) {
      spdlog::warn("Helper stream ended: {:#}", in.error());
      co_return;
    }
    const ipc::HelperToAgent& m = in->message;
    if (const auto* d = std::get_if<ipc::to_agent::Displays>(&m)) {
      secure_desktop->store(d->secure_desktop_active);
    } else if (const auto* f = std::get_if<ipc::to_agent::Frame>(&m)) {
      const bool keyframe = f->keyframe;
      switch (frames.put(ipc::captured_frame(*f, std::move(in->payload).value_or(std::string())))) {
        case FrameQueue::Put::Closed: co_return;  // the capture object is gone
        case FrameQueue::Put::DroppedAskKeyframe:
          spdlog::debug("The session is not keeping up with its helper's frames; dropping until the next keyframe");
          (void)routing.to_helper.send(ipc::AgentToHelper{ipc::to_helper::RequestKeyframe{}});
          break;
        case FrameQueue::Put::Queued:
          if (keyframe) keyframe_seen = true;
          break;
        case FrameQueue::Put::Dropped: break;
      }
    } else if (const auto* s = std::get_if<ipc::to_agent::DesktopState>(&m)) {
      spdlog::debug("User desktop {} has_input={}", s->desktop, s->has_input);
    } else if (const auto* p = std::get_if<ipc::to_agent::PictureState>(&m)) {
      spdlog::info("The helper on the user desktop {} read its screen", p->live ? "can" : "cannot");
      {
        std::lock_guard lock(routing.returned->mu);
        if (p->live && keyframe_seen) {
          routing.returned->at = clock.steady_now();
        } else {
          routing.returned->at.reset();
        }
      }
      routing.picture_lost->store(!p->live);
      keyframe_seen = false;
    } else if (auto* e = std::get_if<ipc::to_agent::Error>(&in->message)) {
      if (e->message.size() <= kInlineReport) {
        spdlog::warn("Helper reported: {}", e->message);
      } else {
        // Megabytes of text take the log's sinks long to write: off the io thread, in turn.
        auto report = [message = std::move(e->message)] { spdlog::warn("Helper reported: {}", message); };
        co_await async::blocking(std::move(report));
      }
    }
    // session_info: nothing to do.
  }
}

// ---- HelperCapture ----

struct HelperCapture::Parts {
  std::vector<capture::DisplayInfo> displays;
  std::shared_ptr<FrameQueue> frames;
  Routing routing;
  std::shared_ptr<std::atomic<bool>> secure_desktop;
  async::WatchedBool stop;
  Clock* clock;
};

HelperCapture::HelperCapture(Parts parts)
    : displays_(std::move(parts.displays)),
      frames_(std::move(parts.frames)),
      routing_(std::move(parts.routing)),
      secure_desktop_(std::move(parts.secure_desktop)),
      stop_(std::move(parts.stop)),
      clock_(parts.clock) {}

Result<std::unique_ptr<HelperCapture>> HelperCapture::start(std::optional<uint32_t> requested,
                                                             const opening::OpenCancel& cancel) {
  return start(requested, cancel, Options{});
}

Result<std::unique_ptr<HelperCapture>> HelperCapture::start(std::optional<uint32_t> /*requested*/,
                                                             const opening::OpenCancel& cancel, Options options) {
  std::optional<async::Executor> ex = async::runtime_executor();
  if (!ex) return fail("the session helper needs the async runtime to talk to it, and this thread cannot reach one");
  Clock& clock = *options.clock;
  const auto began = clock.steady_now();

  auto frames = std::make_shared<FrameQueue>();
  auto box = std::make_shared<AnswerBox>();
  auto [to_helper, requests] = async::unbounded<ipc::AgentToHelper>();
  Routing routing(std::move(to_helper));
  auto secure = std::make_shared<std::atomic<bool>>(false);
  async::WatchedBool stop(false);

  // Built as a named value first: g++ 12 copies a coroutine's by-value parameter made from a
  // temporary byte for byte, which breaks the strings inside.
  Supervisor supervisor{cancel,  AnswerSender(box),     FrameQueue::Sender(frames), routing, secure, stop,
                        std::move(requests), options.socket_path, &clock};
  async::spawn(*ex, supervise(std::move(supervisor)));

  const auto deadline = began + kAnswerDeadline;
  std::optional<HelperAnswer> answer;
  bool gave_up = false;
  for (;;) {
    if (cancel.is_cancelled()) {
      stop.set(true);
      return failf("the session was closed {:.1f}s after it began opening, {}", seconds(clock.steady_now() - began),
                   still_waiting_for(answer));
    }
    if (clock.steady_now() >= deadline) gave_up = true;
    Decision d = choose(answer, gave_up);
    if (d.kind == Decision::Chosen) break;
    if (d.kind == Decision::Failed) {
      stop.set(true);
      return fail(std::move(d.text));
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.steady_now());
    const auto wait = std::clamp(left, std::chrono::milliseconds(0), kAnswerPoll);
    std::unique_lock lock(box->mu);
    box->changed.wait_for(lock, wait, [&] { return box->latest.has_value() || box->closed; });
    if (box->latest) {
      answer = std::move(box->latest);
      box->latest.reset();
    } else if (box->closed) {
      gave_up = true;
    }
  }

  std::vector<capture::DisplayInfo> displays;
  for (const auto& d : answer->displays) displays.push_back(d.info());
  secure->store(answer->secure_desktop_active);
  return std::make_unique<HelperCapture>(
      Parts{std::move(displays), std::move(frames), std::move(routing), std::move(secure), std::move(stop), &clock});
}

HelperCapture::~HelperCapture() {
  // Queued before the flag is set, so the supervisor finds it even when the flag wakes it first.
  (void)routing_.to_helper.send(ipc::AgentToHelper{ipc::to_helper::StopCapture{std::string(kCaptureSession)}});
  stop_.set(true);
  frames_->close();
}

bool HelperCapture::set_display(std::string_view display_id) {
  return routing_.to_helper.send(ipc::AgentToHelper{ipc::to_helper::SetDisplay{std::string(display_id)}});
}

Result<std::optional<capture::CapturedFrame>> HelperCapture::next_frame(bool keyframe) {
  if (keyframe) {
    std::optional<Clock::SteadyPoint> returned;
    {
      std::lock_guard lock(routing_.returned->mu);
      returned = std::exchange(routing_.returned->at, std::nullopt);
    }
    if (returned && clock_->steady_now() - *returned < std::chrono::seconds(1)) {
      spdlog::debug("Not asking the helper for a keyframe: its picture came back with one");
    } else {
      (void)routing_.to_helper.send(ipc::AgentToHelper{ipc::to_helper::RequestKeyframe{}});
    }
  }
  return frames_->take();
}

std::unique_ptr<input::InputSink> HelperCapture::input_sink() {
  return std::make_unique<HelperInputSink>(routing_, *clock_);
}

// ---- HelperInputSink ----

HelperInputSink::HelperInputSink(Routing routing, Clock& clock)
    : routing_(std::move(routing)), clock_(&clock), last_report_(clock.steady_now()) {}

Status HelperInputSink::inject(const input::InputEvent& event, const input::DisplayGeometry& geometry) {
  ++count_;
  const auto now = clock_->steady_now();
  if (now - last_report_ >= std::chrono::seconds(5)) {
    spdlog::debug("Handed {} input events to the session helper in the last {}s", count_,
                  std::chrono::duration_cast<std::chrono::seconds>(now - last_report_).count());
    count_ = 0;
    last_report_ = now;
  }
  if (!routing_.to_helper.send(ipc::AgentToHelper{ipc::to_helper::Input{event, geometry}})) {
    return fail("the session helper has gone; input cannot be delivered");
  }
  return {};
}

}  // namespace korvan::screen::helper_capture
