#include "screen/capture.h"

#include <turbojpeg.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

namespace korvan::screen::capture {

Result<std::string> encode_jpeg_at(std::string_view rgba, int32_t width, int32_t height, uint8_t quality) {
  const int64_t need = int64_t{width} * int64_t{height} * 4;
  if (width < 0 || height < 0 || static_cast<int64_t>(rgba.size()) < need) {
    return failf("frame buffer too small: {} bytes for {}x{} RGBA (need {})", rgba.size(), width, height, need);
  }
  // The fourth byte of every pixel is dropped.
  std::string rgb(static_cast<size_t>(int64_t{width} * height * 3), '\0');
  for (size_t px = 0, n = static_cast<size_t>(int64_t{width} * height); px < n; ++px) {
    rgb[px * 3] = rgba[px * 4];
    rgb[px * 3 + 1] = rgba[px * 4 + 1];
    rgb[px * 3 + 2] = rgba[px * 4 + 2];
  }
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  if (!tj) return failf("starting the JPEG encoder: {}", tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (tjCompress2(tj.get(), reinterpret_cast<const unsigned char*>(rgb.data()), width, 0, height, TJPF_RGB, &out,
                  &out_size, TJSAMP_420, quality, 0) != 0) {
    std::string why = tjGetErrorStr2(tj.get());
    tjFree(out);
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
