// What every capture source offers (Capture), the records that cross it, the JPEG encoding all
// sources share, and the synthetic test source (StubCapture).
//
//   std::unique_ptr<Capture> source = ...;           // one per session, used by one task at a time
//   for (const DisplayInfo& d : source->displays()) ...
//   Result<std::optional<CapturedFrame>> f = source->next_frame(/*keyframe=*/true);
//   if (!f) fail; else if (!*f) nothing new yet; else send(**f);
//
// A source may block in its operations (ask for displays, wait for a picture): callers on the
// async runtime use the blocking pool. Dropping a source stops whatever it holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "screen/input.h"

namespace korvan::screen::capture {

// One changed region of a picture, in pixels, origin top left.
struct Rect {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// One encoded picture.
struct CapturedFrame {
  std::vector<Rect> damage;                           // empty: the payload is the whole picture
  std::string payload;                                // encoded as the source's codec() says
  std::optional<std::pair<int32_t, int32_t>> cursor;  // pointer position in picture pixels
  uint32_t width = 0, height = 0;
  bool keyframe = false;  // the payload stands alone as a whole picture
};

// One capturable display, in the order a source lists them.
struct DisplayInfo {
  std::string display_id;  // the text set_display takes
  std::string name;
  int32_t width = 0, height = 0;
  int32_t x = 0, y = 0;  // origin in the global display space
  bool is_primary = false;
  double scale_factor = 1.0;  // pixels per point
  bool operator==(const DisplayInfo&) const = default;
};

// The codec number of JPEG payloads.
inline constexpr int32_t kCodecJpeg = 2;

class Capture {
 public:
  virtual ~Capture() = default;
  virtual std::vector<DisplayInfo> displays() const = 0;
  // True when the source takes the switch (before its next picture).
  virtual bool set_display(std::string_view display_id) = 0;
  // A picture, none when there is nothing new yet, or the source's failure. `keyframe` asks for
  // a whole picture.
  virtual Result<std::optional<CapturedFrame>> next_frame(bool keyframe) = 0;
  // How long the caller should wait between two next_frame calls.
  virtual std::chrono::milliseconds frame_interval() const { return std::chrono::milliseconds(100); }
  virtual int32_t codec() const { return kCodecJpeg; }
  // An injector bound to this source (a source whose desktop is reached some other way); none
  // by default, and the caller then makes its own with input::create_input_sink().
  virtual std::unique_ptr<input::InputSink> input_sink() { return nullptr; }
  // The screen cannot be read now: a secure or locked desktop is showing.
  virtual bool secure_desktop_active() const { return false; }
  // The picture has stopped.
  virtual bool picture_not_live() const { return false; }
};

// JPEG of an RGBA picture (rows packed, origin top left; the alpha byte is ignored) at
// `quality` (1 to 100), baseline with 4:2:0 chroma. Fails with "cannot encode a {}x{} picture"
// for a side below 1 or above 65500 (the encoder's limit), with "frame buffer too small: {}
// bytes for {}x{} RGBA (need {})" when `rgba` is shorter than width x height x 4, and with
// "encoding the JPEG: {}" and the encoder's own failure. Each thread keeps one encoder.
Result<std::string> encode_jpeg_at(std::string_view rgba, int32_t width, int32_t height, uint8_t quality);

// The synthetic source: a 640 x 360 gradient with a white bar seven pixels wide that moves 7
// columns a picture; every picture whole. Holds nothing that needs releasing.
class StubCapture final : public Capture {
 public:
  static constexpr int32_t kWidth = 640;
  static constexpr int32_t kHeight = 360;

  std::vector<DisplayInfo> displays() const override;
  bool set_display(std::string_view) override { return false; }
  Result<std::optional<CapturedFrame>> next_frame(bool keyframe) override;

  // The bar column of picture `n` (counting from 1): (7 x n) mod 640.
  static uint32_t bar_column(uint64_t n);

 private:
  uint64_t frames_ = 0;
};

}  // namespace korvan::screen::capture
