#include "screen/capture.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <memory>

namespace korvan::screen::capture {

namespace {

// The largest picture side the encoder takes (libjpeg's JPEG_MAX_DIMENSION).
constexpr int32_t kMaxJpegSide = 65500;

// One TurboJPEG compressor per thread, made on first use and kept: making one costs more than
// encoding a small delta. A failed encode drops it, so that the next one starts clean.
class ThreadCompressor {
 public:
  ~ThreadCompressor() { reset(); }
  tjhandle get() {
    if (!handle_) handle_ = tjInitCompress();
    return handle_;
  }
  void reset() {
    if (handle_) tjDestroy(handle_);
    handle_ = nullptr;
  }

 private:
  tjhandle handle_ = nullptr;
};

thread_local ThreadCompressor compressor;

}  // namespace

Result<std::string> encode_jpeg_at(std::string_view rgba, int32_t width, int32_t height, uint8_t quality) {
  if (width < 1 || height < 1 || width > kMaxJpegSide || height > kMaxJpegSide) {
    return failf("cannot encode a {}x{} picture", width, height);
  }
  const int64_t need = int64_t{width} * int64_t{height} * 4;
  if (static_cast<int64_t>(rgba.size()) < need) {
    return failf("frame buffer too small: {} bytes for {}x{} RGBA (need {})", rgba.size(), width, height, need);
  }
  tjhandle tj = compressor.get();
  if (!tj) return failf("starting the JPEG encoder: {}", tjGetErrorStr2(nullptr));
  // The RGBA rows go in as they are: RGBX tells the encoder to skip every fourth byte.
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(tj, reinterpret_cast<const unsigned char*>(rgba.data()), width, width * 4, height, TJPF_RGBX, &out,
                  &out_size, TJSAMP_420, quality, 0) != 0) {
    std::string why = tjGetErrorStr2(tj);
    tjFree(out);
    compressor.reset();
    return failf("encoding the JPEG: {}", why);
  }
  std::string jpeg(reinterpret_cast<const char*>(out), out_size);
  tjFree(out);
  return jpeg;
}

std::vector<DisplayInfo> StubCapture::displays() const {
  return {DisplayInfo{.display_id = "stub-0",
                      .name = "Synthetic display (capture not yet implemented)",
                      .width = kWidth,
                      .height = kHeight,
                      .x = 0,
                      .y = 0,
                      .is_primary = true,
                      .scale_factor = 1.0}};
}

uint32_t StubCapture::bar_column(uint64_t n) { return static_cast<uint32_t>((7 * n) % kWidth); }

Result<std::optional<CapturedFrame>> StubCapture::next_frame(bool /*keyframe: every picture is whole*/) {
  const uint64_t n = ++frames_;
  const uint32_t bar = bar_column(n);
  std::string rgba(static_cast<size_t>(kWidth) * kHeight * 4, '\0');
  size_t at = 0;
  for (uint32_t y = 0; y < static_cast<uint32_t>(kHeight); ++y) {
    for (uint32_t x = 0; x < static_cast<uint32_t>(kWidth); ++x) {
      const uint32_t distance = x > bar ? x - bar : bar - x;
      if (distance <= 3) {
        rgba[at] = rgba[at + 1] = rgba[at + 2] = static_cast<char>(255);
      } else {
        rgba[at] = static_cast<char>(255 * x / kWidth);
        rgba[at + 1] = static_cast<char>(255 * y / kHeight);
        rgba[at + 2] = static_cast<char>(80);
      }
      rgba[at + 3] = static_cast<char>(255);
      at += 4;
    }
  }
  auto jpeg = encode_jpeg_at(rgba, kWidth, kHeight, 80);
  if (!jpeg) return std::unexpected(std::move(jpeg.error()));
  CapturedFrame frame;
  frame.payload = std::move(*jpeg);
  frame.cursor = std::pair<int32_t, int32_t>(static_cast<int32_t>(bar), kHeight / 2);
  frame.width = kWidth;
  frame.height = kHeight;
  frame.keyframe = true;
  return std::optional<CapturedFrame>(std::move(frame));
}

}  // namespace korvan::screen::capture
