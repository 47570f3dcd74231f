#include "screen/capture.h"

#include <fmt/format.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

namespace korvan::screen::capture {

namespace {

// The largest picture side the encoder takes (libjpeg's JPEG_MAX_DIMENSION).
constexpr int32_t kMaxJpegSide = 65500;

// One TurboJPEG compressor per thread, made on first use and kept: making one costs more than
// encoding a small delta. A failed encode drops it, so that the next one starts clean. Its
// output buffer is kept too, sized for the largest picture encoded so far: a fresh one of the
// worst-case size for each picture costs page faults on every page the JPEG is written to.
class ThreadCompressor {
 public:
  ~ThreadCompressor() {
    reset();
    tjFree(out_);
  }
  tjhandle get() {
    if (!handle_) handle_ = tjInitCompress();
    return handle_;
  }
  void reset() {
    if (handle_) tjDestroy(handle_);
    handle_ = nullptr;
  }
  // A buffer that holds the JPEG of any width x height picture; null when the worst case is
  // more than one allocation of the encoder takes, or no memory is left.
  unsigned char* output(int32_t width, int32_t height, unsigned long& size) {
    const unsigned long need = tjBufSize(width, height, TJSAMP_420);
    if (need == static_cast<unsigned long>(-1) || need > static_cast<unsigned long>(std::numeric_limits<int>::max())) {
      return nullptr;
    }
    if (need > out_size_) {
      tjFree(out_);
      out_size_ = 0;
      out_ = tjAlloc(static_cast<int>(need));
      if (!out_) return nullptr;
      out_size_ = need;
    }
    size = out_size_;
    return out_;
  }

 private:
  tjhandle handle_ = nullptr;
  unsigned char* out_ = nullptr;
  unsigned long out_size_ = 0;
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
  // The kept buffer holds the worst case, so the encoder never replaces it; without one the
  // encoder allocates its own, freed here.
  unsigned long out_size = 0;
  unsigned char* out = compressor.output(width, height, out_size);
  const bool kept = out != nullptr;
  // The RGBA rows go in as they are: RGBX tells the encoder to skip every fourth byte.
  if (tjCompress2(tj, reinterpret_cast<const unsigned char*>(rgba.data()), width, width * 4, height, TJPF_RGBX, &out,
                  &out_size, TJSAMP_420, quality, kept ? TJFLAG_NOREALLOC : 0) != 0) {
    std::string why = tjGetErrorStr2(tj);
    if (!kept) tjFree(out);
    compressor.reset();
    return failf("encoding the JPEG: {}", why);
  }
  std::string jpeg(reinterpret_cast<const char*>(out), out_size);
  if (!kept) tjFree(out);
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
