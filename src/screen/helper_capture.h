// Capture through the session helper: the capture source the service uses, whose pictures come
// from the helper in the user's desktop session over the helper socket.
//
//   KORVAN_TRY(auto source, HelperCapture::start(requested, cancel));   // blocks: blocking pool
//   auto frame = source->next_frame(true);                              // never waits
//   source->input_sink()->inject(event, geometry);                      // queued for the helper
//   source.reset();                                                     // StopCapture, Shutdown
//
// start() waits its turn for the launch permit, listens for a helper (launcher_unix), asks it for
// its displays and returns. From then on a supervisor task (detached, on the runtime) owns the
// connection: it starts the helper's capture, writes every request of the capture object and its
// input sinks in queue order, and ends the connection when the capture object is dropped, when
// the connection's reader ends, or when a write fails. A reader task turns the helper's frames
// into the capture's frame queue. The capture object never waits on the helper.
//
// Shared state (Routing): atomics, the picture-returned time behind its own mutex, and queues.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/queue.h"
#include "async/sync.h"
#include "base/clock.h"
#include "base/error.h"
#include "screen/capture.h"
#include "screen/input.h"
#include "screen/ipc.h"
#include "screen/opening.h"

namespace korvan::screen::helper_capture {

// The frames the reader has taken and the capture loop has not. Bounded, so that a helper that
// sends faster than the session forwards cannot fill the service's memory: at most kMaxFrames
// frames or kMaxBytes of payload. A frame that does not fit is dropped, and so is every delta
// after it until the next keyframe (a delta is useless without the picture it updates); the
// helper is asked for that keyframe. Thread-safe; closed for the receiver once every sender
// handle is gone.
class FrameQueue {
 public:
  static constexpr size_t kMaxFrames = 8;
  static constexpr size_t kMaxBytes = 64u << 20;

  enum class Put { Queued, Dropped, DroppedAskKeyframe, Closed };

  // A counted producer handle.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<FrameQueue> q);
    Sender(const Sender& o);
    Sender(Sender&&) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    Put put(capture::CapturedFrame frame) { return q_->put(std::move(frame)); }

   private:
    std::shared_ptr<FrameQueue> q_;
  };

  Put put(capture::CapturedFrame frame);
  // A frame, nothing new (none), or an error when the queue is empty and every sender is gone.
  Result<std::optional<capture::CapturedFrame>> take();
  // The receiver is gone: puts answer Closed.
  void close();
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<capture::CapturedFrame> frames_;
  size_t bytes_ = 0;
  size_t senders_ = 0;
  bool closed_ = false;
  bool dropping_ = false;  // deltas are dropped until the next keyframe
};

// What one helper capture shares between the capture object, its input sinks, the reader and
// the supervisor. Copies share every part.
struct Routing {
  explicit Routing(async::UnboundedSender<ipc::AgentToHelper> tx) : to_helper(std::move(tx)) {}

  async::UnboundedSender<ipc::AgentToHelper> to_helper;
  std::shared_ptr<std::atomic<bool>> serving = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> picture_lost = std::make_shared<std::atomic<bool>>(false);
  struct Returned {
    std::mutex mu;
    std::optional<Clock::SteadyPoint> at;  // the picture came back with a whole picture already here
  };
  std::shared_ptr<Returned> returned = std::make_shared<Returned>();
};

// What the supervisor tells the waiting start().
struct HelperAnswer {
  bool accepted = false;
  std::vector<ipc::DisplayDescriptor> displays;  // accepted
  bool secure_desktop_active = false;            // accepted
  std::string text;                              // failed
};

// The decision of start() on the answer so far.
struct Decision {
  enum Kind { Undecided, Chosen, Failed };
  Kind kind = Undecided;
  std::string text;  // Failed
};

// Chosen for an accepted answer; Failed with its text for a failed one; Failed "it never
// answered" with no answer once `gave_up`; otherwise Undecided.
Decision choose(const std::optional<HelperAnswer>& answer, bool gave_up);
// The end of the sentence "the session was closed {}s after it began opening, {}".
std::string still_waiting_for(const std::optional<HelperAnswer>& answer);

// The reader of one capturing connection (see the header comment): frames onto `frames`,
// "displays" into `secure_desktop`, "picture_state" into the routing's picture lost and
// picture-returned time (on `clock`), "desktop_state" and "error" to the log. Ends without a
// log when the frame queue's receiver is gone, and with WARN "Helper stream ended: {}" when a
// read fails. Never writes to the connection; a frame the queue drops puts RequestKeyframe on
// the queue to the helper when the queue asks for it.
async::Task<void> serve_channel(ipc::Channel reader, FrameQueue::Sender frames, Routing routing,
                                std::shared_ptr<std::atomic<bool>> secure_desktop, Clock& clock);

class HelperCapture final : public capture::Capture {
 public:
  static constexpr std::chrono::seconds kAnswerDeadline{90};
  static constexpr std::chrono::milliseconds kAnswerPoll{50};

  struct Options {
    std::filesystem::path socket_path = ipc::socket_path();
    Clock* clock = &real_clock();
  };

  // Waits for a helper and its displays (see the header comment). Blocks the calling thread,
  // which must belong to the async runtime (a blocking-pool thread): elsewhere it fails at once
  // with "the session helper needs the async runtime to talk to it, and this thread cannot reach
  // one". Failures: "the session was closed {}s after it began opening, {}" (the open's token),
  // the helper wait's own failures, "the session helper could not describe its displays: {}",
  // "the session helper answered DescribeDisplays with {}" and, 90 s on the clock after it began
  // or when the supervisor ended without an answer, "it never answered". `requested` is not used
  // on this system.
  static Result<std::unique_ptr<HelperCapture>> start(std::optional<uint32_t> requested,
                                                      const opening::OpenCancel& cancel);
  static Result<std::unique_ptr<HelperCapture>> start(std::optional<uint32_t> requested,
                                                      const opening::OpenCancel& cancel, Options options);

  // Sets the stop flag and queues StopCapture("helper"): the supervisor sends Shutdown and ends.
  ~HelperCapture() override;

  std::vector<capture::DisplayInfo> displays() const override { return displays_; }
  // Queues SetDisplay; false once the supervisor has gone.
  bool set_display(std::string_view display_id) override;
  // The next frame the reader queued, in order, or none; "the session helper stopped producing
  // frames" once the reader and the supervisor have both ended. A keyframe request is queued for
  // the helper unless its picture came back (with a whole picture) less than 1 s ago.
  Result<std::optional<capture::CapturedFrame>> next_frame(bool keyframe) override;
  std::unique_ptr<input::InputSink> input_sink() override;
  bool secure_desktop_active() const override { return secure_desktop_->load() || routing_.picture_lost->load(); }
  bool picture_not_live() const override { return routing_.picture_lost->load(); }

  struct Parts;
  explicit HelperCapture(Parts parts);

 private:
  std::vector<capture::DisplayInfo> displays_;
  std::shared_ptr<FrameQueue> frames_;
  Routing routing_;
  std::shared_ptr<std::atomic<bool>> secure_desktop_;
  async::WatchedBool stop_;
  Clock* clock_;
};

// Remote input handed to the helper. Counts the events and logs DEBUG "Handed {} input events
// to the session helper in the last {}s" at the first event 5 s or more after the last report.
class HelperInputSink final : public input::InputSink {
 public:
  HelperInputSink(Routing routing, Clock& clock);
  // Queues Input; "the session helper has gone; input cannot be delivered" once it has.
  Status inject(const input::InputEvent& event, const input::DisplayGeometry& geometry) override;
  void session_changed() override {}

 private:
  Routing routing_;
  Clock* clock_;
  uint64_t count_ = 0;
  Clock::SteadyPoint last_report_;
};

}  // namespace korvan::screen::helper_capture
