// Small RGBA pictures for the picture-arithmetic tests.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "screen/capture.h"

namespace korvan::screen::capture::testing {

// A width x height picture of one colour, opaque.
inline std::string flat(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
  std::string p(static_cast<size_t>(width) * height * 4, '\0');
  for (size_t i = 0; i < p.size(); i += 4) {
    p[i] = static_cast<char>(r);
    p[i + 1] = static_cast<char>(g);
    p[i + 2] = static_cast<char>(b);
    p[i + 3] = static_cast<char>(255);
  }
  return p;
}

// A picture whose every pixel differs from its neighbours: channel c of (x, y) is
// (x x 7 + y x 13 + c x 50) mod 256.
inline std::string pattern(uint32_t width, uint32_t height) {
  std::string p(static_cast<size_t>(width) * height * 4, '\0');
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t at = (static_cast<size_t>(y) * width + x) * 4;
      for (uint32_t c = 0; c < 3; ++c) p[at + c] = static_cast<char>((x * 7 + y * 13 + c * 50) % 256);
      p[at + 3] = static_cast<char>(255);
    }
  }
  return p;
}

inline uint8_t channel(const std::string& p, uint32_t width, uint32_t x, uint32_t y, uint32_t c) {
  return static_cast<uint8_t>(p[(static_cast<size_t>(y) * width + x) * 4 + c]);
}

// Adds `delta` to the three colour channels of pixel (x, y), wrapping.
inline void nudge(std::string& p, uint32_t width, uint32_t x, uint32_t y, int delta) {
  const size_t at = (static_cast<size_t>(y) * width + x) * 4;
  for (size_t c = 0; c < 3; ++c) p[at + c] = static_cast<char>(static_cast<uint8_t>(p[at + c]) + delta);
}

inline std::string text(const Rect& r) { return fmt::format("{}x{}@{},{}", r.width, r.height, r.x, r.y); }

}  // namespace korvan::screen::capture::testing

namespace korvan::screen::capture {
// gtest prints rectangles readably in failures.
inline void PrintTo(const Rect& r, std::ostream* os) { *os << testing::text(r); }
}  // namespace korvan::screen::capture
