#include "host_window/icon.h"

#include <algorithm>
#include <cmath>

namespace korvan::host_ui::icon {

namespace {

struct Rgb {
  double r, g, b;
};

bool within(double x, double y, double cx, double cy, double radius) { return std::hypot(x - cx, y - cy) <= radius; }

// The colour of one sample of the 100 x 100 design square, or false outside the rounded square.
bool sample(double x, double y, int style, Rgb& out) {
  const double cx = x - std::clamp(x, 22.0, 78.0);
  const double cy = y - std::clamp(y, 22.0, 78.0);
  if (std::hypot(cx, cy) > 22.0) return false;

  Rgb c;
  const double t = std::min(1.0, y / 100.0);
  if (t <= 0.6) {
    const double s = t / 0.6;
    c = {27 + 17 * s, 30 + 12 * s, 50 + 27 * s};
  } else {
    const double s = (t - 0.6) / 0.4;
    c = {44 + 34 * s, 42 + 16 * s, 77 + 22 * s};
  }

  const double gx = (x - 3.5) / 0.88;
  const double gy = (y - 6.5) / 0.88;
  const double angle = std::atan2(gy - 50, gx - 50) * 180.0 / M_PI;
  const double radius = std::hypot(gx - 50, gy - 50);

  double ring_angle = angle;
  while (ring_angle < -19) ring_angle += 360;
  if ((ring_angle <= 289 && std::abs(radius - 30) <= 5) || within(gx, gy, 78.365555, 40.232956, 5) ||
      within(gx, gy, 59.767044, 21.634443, 5)) {
    c = {255, 255, 255};
  }
  if (within(gx, gy, 71.21, 28.79, 7.5)) c = {242, 193, 125};

  double arc_angle = angle;
  while (arc_angle < -60) arc_angle += 360;
  if ((arc_angle <= -30 && std::abs(radius - 43) <= 3) || within(gx, gy, 71.5, 12.760906, 3) ||
      within(gx, gy, 87.23909, 28.5, 3)) {
    c = {c.r + (229 - c.r) * 0.85, c.g + (139 - c.g) * 0.85, c.b + (79 - c.b) * 0.85};
  }

  if (style == kBadge) {
    const double d = std::hypot(x - 76, y - 76);
    if (d <= 19) {
      c = {217, 119, 6};
    } else if (d <= 24) {
      c = {27, 30, 50};
    }
  }
  out = c;
  return true;
}

uint8_t byte(double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

}  // namespace

std::vector<uint8_t> rgba(uint32_t size, int style) {
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4, 0);
  if (size == 0) return pixels;
  const double scale = 100.0 / size;
  for (uint32_t i = 0; i < size; ++i) {
    for (uint32_t j = 0; j < size; ++j) {
      int counted = 0;
      Rgb sum{0, 0, 0};
      for (int a = 0; a < 4; ++a) {
        for (int b = 0; b < 4; ++b) {
          const double x = (j + (a + 0.5) * 0.25) * scale;
          const double y = (i + (b + 0.5) * 0.25) * scale;
          Rgb c;
          if (!sample(x, y, style, c)) continue;
          ++counted;
          sum.r += c.r;
          sum.g += c.g;
          sum.b += c.b;
        }
      }
      Rgb avg{0, 0, 0};
      if (counted > 0) avg = {sum.r / counted, sum.g / counted, sum.b / counted};
      if (style == kGrey) {
        const double grey = 0.3 * avg.r + 0.59 * avg.g + 0.11 * avg.b;
        avg = {grey, grey, grey};
      }
      uint8_t* p = &pixels[(static_cast<size_t>(i) * size + j) * 4];
      p[0] = byte(avg.r);
      p[1] = byte(avg.g);
      p[2] = byte(avg.b);
      p[3] = byte(counted / 16.0 * 255.0);
    }
  }
  return pixels;
}

}  // namespace korvan::host_ui::icon
