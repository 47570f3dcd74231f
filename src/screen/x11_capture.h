// The polling capture source of an X11 desktop: every picture is a whole grab of one monitor's
// part of the root window, encoded as one JPEG keyframe at quality 80. It has no change
// detection, no cursor and no pacing of its own (the Capture defaults: 100 ms, JPEG, no input
// sink, never a secure desktop, always live).
//
//   KORVAN_TRY(std::unique_ptr<x11::PollCapture> source, x11::PollCapture::open());
//   source->set_display("+572");   // a listed monitor's id
//   auto frame = source->next_frame(true);
//
// Used by one thread at a time (Capture's contract); it owns its own X connection. When the
// server goes away the next calls fail, and each later call connects again to the same display.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "screen/capture.h"
#include "screen/x11.h"

namespace korvan::screen::x11 {

class PollCapture final : public capture::Capture {
 public:
  struct Options {
    Grabber::Path path = Grabber::Path::kAuto;
    std::chrono::milliseconds answer_deadline = Connection::kAnswerDeadline;
  };

  // Refuses a Wayland session, connects to DISPLAY and starts on the primary display. Without a
  // connection it fails with "could not read the screen of X display {} - the process is not in
  // a graphical X session (DISPLAY and XAUTHORITY), or the session is Wayland" and the cause.
  static Result<std::unique_ptr<PollCapture>> open(Options options);
  static Result<std::unique_ptr<PollCapture>> open() { return open(Options()); }
  // A source that connects at its first use, to the display DISPLAY names now, and starts on
  // its primary display: the last resort of the capture factory, which must hand out a source
  // even when no X session can be reached yet. Until one can, its calls fail as open() would.
  static std::unique_ptr<PollCapture> open_later(Options options);
  static std::unique_ptr<PollCapture> open_later() { return open_later(Options()); }
  ~PollCapture() override;

  // The displays of x11::displays(); empty while the display cannot be reached.
  std::vector<capture::DisplayInfo> displays() const override;
  // True for the id (as parse_display_id reads it) of a listed display, which the next picture
  // shows; false otherwise, and the current display stays.
  bool set_display(std::string_view display_id) override;
  // A whole picture of the current display (the flag is ignored), never "nothing yet". Writes
  // the INFO line "capture timing {}x{}: grab and scale {}ms, encode {}ms, total {}ms, {} KB"
  // for the first picture and every 25th. Fails with the grab's error, with "encoding the
  // captured frame to JPEG" and the encoder's error, or, when the display cannot be reached,
  // with the connection failure of open().
  Result<std::optional<capture::CapturedFrame>> next_frame(bool keyframe) override;

  // The display the next picture shows.
  uint32_t display() const { return display_; }
  // Whether the last picture came through MIT-SHM.
  bool used_shm() const;

 private:
  struct Live;
  PollCapture(std::string display, Options options, std::unique_ptr<Live> live);
  // The live connection, made again when the last one broke.
  Result<Live*> live() const;

  std::string display_name_;  // DISPLAY at open, connected to again after a loss
  Options options_;
  mutable std::unique_ptr<Live> live_;
  mutable bool reconnected_ = false;  // live() connected again since next_frame last looked
  mutable bool connected_ = false;    // some connection was made before
  uint32_t display_ = 0;
  uint64_t frames_ = 0;
};

}  // namespace korvan::screen::x11
