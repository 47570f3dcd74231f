// What leaves a screen session for the server, and the queue frames travel on.
//
// ScreenFrameOut is one encoded frame of a session, DisplayReport a session's displays and
// picture state, ScreenReport an event the server hears of without having asked. The screen
// manager puts them on the connection's three queues; the per-connection runtime drains them to
// the server (the screen stream, ReportDisplays, and command results).
//
// The frame queue is bounded (8 frames or 64 MiB of payload, whichever is reached first) so that
// a slow link does not grow the service's memory without limit: a capture loop that finds it
// full drops its frame and asks its source for a whole picture next.
//
//   auto [frames, frames_rx] = screen::session::frame_queue();
//   switch (frames.send(std::move(frame))) { case Put::Sent: ...; case Put::Full: ...; case Put::Closed: ... }
//   while (auto f = co_await frames_rx.receive()) ...;
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "async/queue.h"
#include "screen/capture.h"
#include "screen/sas.h"

namespace korvan::screen::session {

struct ScreenFrameOut {
  std::string session_id;
  std::string display_id;                  // the display the loop captured when it took the frame
  std::vector<capture::Rect> damage;       // empty: the whole picture
  std::string payload;
  uint64_t sequence = 0;                   // 1 for the session's first frame on the queue
  uint64_t timestamp_ms = 0;               // unix milliseconds when the record was built
  std::optional<std::pair<int32_t, int32_t>> cursor;
  int32_t codec = capture::kCodecJpeg;
  uint32_t width = 0, height = 0;
  bool keyframe = false;                   // the frame's own flag: a whole picture
};

struct DisplayReport {
  std::string session_id;
  std::vector<capture::DisplayInfo> displays;
  std::optional<std::string> attention;    // why the secure attention sequence is unavailable
  bool screen_unreadable = false;          // a secure desktop, or a display that is off
  bool can_enable_attention = false;

  // The report with `attention` and `can_enable_attention` filled from `support`.
  DisplayReport with_attention(const sas::SecureAttention& support) &&;
};

// (availability, can_enable): can_enable is asked only when the sequence is unavailable.
std::pair<std::optional<std::string>, bool> secure_attention_report(const sas::SecureAttention& support);

class ScreenReport {
 public:
  // The person at the computer ended the session.
  struct EndedAtComputer {
    std::string session_id;
    bool operator==(const EndedAtComputer&) const = default;
  };
  // Remote control was refused; `detail` says why.
  struct ControlRefused {
    std::string session_id;
    std::string detail;
    bool operator==(const ControlRefused&) const = default;
  };
  using Event = std::variant<EndedAtComputer, ControlRefused>;

  static ScreenReport ended_at_computer(std::string session_id) {
    return ScreenReport(EndedAtComputer{std::move(session_id)});
  }
  static ScreenReport control_refused(std::string session_id, std::string detail) {
    return ScreenReport(ControlRefused{std::move(session_id), std::move(detail)});
  }

  const Event& event() const { return event_; }
  const std::string& session_id() const {
    return std::visit([](const auto& e) -> const std::string& { return e.session_id; }, event_);
  }

  bool operator==(const ScreenReport&) const = default;

 private:
  explicit ScreenReport(Event event) : event_(std::move(event)) {}
  Event event_;
};

// --- The frame queue ---

inline constexpr size_t kFrameQueueFrames = 8;
inline constexpr size_t kFrameQueueBytes = size_t{64} << 20;

namespace detail {
// What the frames on the queue take up. Under its own mutex, held for one update.
struct FrameBudget {
  std::mutex mu;
  size_t frames = 0;
  size_t bytes = 0;
  size_t max_frames;
  size_t max_bytes;
  FrameBudget(size_t f, size_t b) : max_frames(f), max_bytes(b) {}
  void taken(const ScreenFrameOut& frame);
};
}  // namespace detail

enum class Put { Sent, Full, Closed };

// Copyable; every copy counts as a sender. Never waits.
class FrameSender {
 public:
  FrameSender(async::UnboundedSender<ScreenFrameOut> tx, std::shared_ptr<detail::FrameBudget> budget)
      : tx_(std::move(tx)), budget_(std::move(budget)) {}
  // Full when the queue already holds its most frames, or the frame's payload would take it past
  // its most bytes (a frame alone on the queue always fits); the frame is then dropped.
  Put send(ScreenFrameOut frame);
  bool is_closed() const { return tx_.is_closed(); }

 private:
  async::UnboundedSender<ScreenFrameOut> tx_;
  std::shared_ptr<detail::FrameBudget> budget_;
};

class FrameReceiver {
 public:
  FrameReceiver(async::Receiver<ScreenFrameOut> rx, std::shared_ptr<detail::FrameBudget> budget)
      : rx_(std::move(rx)), budget_(std::move(budget)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&&) noexcept = default;

  // The next frame, waiting for one; none once every sender is gone and the queue is empty.
  async::Task<std::optional<ScreenFrameOut>> receive();
  // The next frame without waiting.
  std::expected<ScreenFrameOut, async::ReceiveError> try_receive();
  size_t size() const { return rx_.size(); }

 private:
  async::Receiver<ScreenFrameOut> rx_;
  std::shared_ptr<detail::FrameBudget> budget_;
};

std::pair<FrameSender, FrameReceiver> frame_queue(size_t max_frames = kFrameQueueFrames,
                                                  size_t max_bytes = kFrameQueueBytes);

}  // namespace korvan::screen::session
