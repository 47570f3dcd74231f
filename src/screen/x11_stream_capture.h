// The damage-driven capture source of an X11 desktop: the stream of one monitor (x11_stream.h)
// delivers a new picture when the screen changed; each poll measures the newest one against the
// picture the viewer has and sends nothing, the changed regions stacked in one JPEG, or the
// whole picture, paced by the bytes produced (AdaptiveQuality).
//
//   KORVAN_TRY(auto source, x11::StreamCapture::open(display_id));   // DISPLAY's X server
//   auto frame = source->next_frame(/*keyframe=*/true);
//
// Polls without a new picture serve keyframes from the retained picture, send what the motion
// tolerance held back once the screen is still, re-send one tenth of the picture a second (the
// rolling refresh), compare the viewer's picture with the screen when nothing has been sent
// for a while (DAMAGE misses what some compositors and GL clients draw: the held picture is read
// against a fresh grab, all of it on the first check of a quiet spell and a tenth of it on each
// later one, and a difference brings in a fresh whole grab), and restart a stream
// that delivers nothing although input arrived, or nothing for 30 s. At the locked screen
// (the X screen saver is active) moving with nobody at it, one capped whole picture goes out
// and then one every 10 s.
//
// The held picture is kept with the places where it may differ from the viewer's picture, so a
// small change is measured by reading only those places.
//
// The pointer is not drawn into the picture; frames carry its position. Instants come from the
// clock; idle time, lock state, streams and grabs from the Desktop. Used by one thread at a
// time (Capture's contract); the stream's delivery thread meets it only at the stream's Slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "screen/capture.h"
#include "screen/change.h"
#include "screen/picture.h"
#include "screen/quality.h"
#include "screen/stream_state.h"
#include "screen/x11_stream.h"

namespace korvan::screen::capture {

// What a streaming source sent, for its closing line.
struct FrameTally {
  uint64_t whole = 0, whole_bytes = 0;
  uint64_t deltas = 0, delta_bytes = 0;
  uint64_t held_polls = 0;  // polls that held a picture back as ambient motion
  uint64_t spells = 0;      // ambient spells
};

}  // namespace korvan::screen::capture

namespace korvan::screen::x11 {

// Whether the console screen is locked, asked of the Desktop at most once a second. The first
// locked answer in the process also logs the top-level windows.
class LockFlag {
 public:
  bool locked(Desktop& desktop, const Clock& clock);

 private:
  std::optional<Clock::SteadyPoint> last_checked_;
  bool locked_ = false;
};

// The pacing of one picture.
struct Pace {
  std::optional<uint8_t> cap;  // quality cap
  bool skip_controller = false;
};

class StreamCapture final : public capture::Capture {
 public:
  // Opens a stream on `display` of the X server DISPLAY names (the Wayland refusal and the
  // connection failure first).
  static Result<std::unique_ptr<StreamCapture>> open(uint32_t display, XDesktop::Options options = {});
  // On a given desktop and its already opened stream (the factory, tests).
  StreamCapture(std::unique_ptr<Desktop> desktop, std::unique_ptr<Stream> stream, const Clock& clock);
  // Logs INFO "x11 capture of display {} closing after {}s: ..." and stops the stream.
  ~StreamCapture() override;

  // The X11 monitor list; WARN "X11 could not list displays: {}" and an empty list on failure.
  std::vector<capture::DisplayInfo> displays() const override;
  // An id as parse_display_id reads it: true at once for the current display with a live
  // stream; otherwise opens a stream on it (WARN "could not switch X11 capture to display {}:
  // {}" and false on failure, the old stream running on), and the next picture is whole.
  bool set_display(std::string_view display_id) override;
  Result<std::optional<capture::CapturedFrame>> next_frame(bool keyframe) override;
  // The controller's interval: 100 to 333 ms.
  std::chrono::milliseconds frame_interval() const override {
    return std::chrono::milliseconds(adaptive_.interval);
  }

  // For tests and the closing line.
  uint32_t display() const { return display_id_; }
  const capture::FrameTally& tally() const { return tally_; }
  const capture::LatencyHistogram& latency() const { return latency_; }
  const capture::AdaptiveQuality& adaptive() const { return adaptive_; }
  capture::AdaptiveQuality& adaptive() { return adaptive_; }
  uint64_t samples_taken() const { return samples_; }
  uint64_t stale_checks() const { return stale_checks_; }
  uint32_t sweep_band() const { return sweep_band_; }
  // The live stream (none after it failed until the next poll opens one).
  const Stream* stream() const { return stream_.get(); }

  // The held picture (RGBA rows of the stream's size), and where it may differ from the
  // viewer's; test views.
  std::string_view picture() const { return current_; }
  const capture::RowSpans& unsent() const { return unsent_; }

  // Part of sending a frame; public for the still-screen paths and tests.
  Result<capture::CapturedFrame> send(const capture::FramePlan& plan, std::optional<std::pair<int32_t, int32_t>> cursor,
                                      Pace pace);
  Pace pace_for_picture(bool ambient, bool keyframe);
  void note_change_sent();
  std::optional<capture::Rect> due_refresh_band(int32_t width, int32_t height);

 private:
  using Frame = std::optional<capture::CapturedFrame>;
  using Instant = Clock::SteadyPoint;

  Result<Frame> poll(bool keyframe);
  Result<Frame> still_screen(bool keyframe, std::optional<Instant> input, Instant start);
  Result<Frame> settle(bool still);
  Result<Frame> refresh_from_retained(Instant start);
  Result<Frame> keyframe_from_retained(bool keyframe, Instant start);
  Result<Frame> recover_if_stale(bool keyframe);
  // The stream replaced by a fresh one on the same display.
  void take_stream(std::unique_ptr<Stream> stream);
  bool locked_with_run();
  void end_ambient(std::string_view why);
  // Takes the pixels of a content sample into current_: a whole picture, or patches laid on the
  // one held. False (after a DEBUG line) when patches came without the picture they change.
  bool take_picture(Sample& sample);
  // The stream's chain of patches is broken here: the next grab is whole, patches till then go.
  void break_chain();
  // Recycles a sample's buffers without taking its pixels (breaking the chain when it had any).
  void drop_pixels(Sample& sample);

  std::unique_ptr<Desktop> desktop_;
  const Clock& clock_;

  std::string current_, scratch_, baseline_;
  // The regions of the last delta stacked, its buffer kept for the next.
  capture::Picture stacked_;
  uint64_t baseline_w_ = 0, baseline_h_ = 0;
  uint64_t width_ = 0, height_ = 0;
  // Where current_ may differ from baseline_: what changed since the baseline last took it.
  capture::RowSpans unsent_;
  // Pixels of the stream were dropped: patches have nothing to be laid on until a whole picture.
  bool chain_broken_ = false;
  capture::AdaptiveQuality adaptive_;

  Instant created_, last_returned_, last_delivery_, last_sweep_, last_stale_check_, last_change_sent_;
  capture::LatencyHistogram latency_;
  std::optional<Instant> pending_input_;
  Instant last_press_;
  std::unique_ptr<Stream> stream_;
  LockFlag lock_;
  std::optional<Instant> last_decision_log_;
  capture::FrameTally tally_;
  uint64_t returned_ = 0, samples_ = 0, stale_checks_ = 0, kept_from_idle_ = 0;
  std::optional<uint64_t> last_seen_delivered_, last_seen_settled_;
  std::optional<std::pair<int32_t, int32_t>> last_cursor_;
  capture::AmbientHold hold_;
  uint32_t display_id_ = 0;
  uint32_t sweep_band_ = 0;
  bool tolerance_pending_ = false;
  bool quality_debt_ = false;
};

}  // namespace korvan::screen::x11
