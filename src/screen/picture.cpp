#include "screen/picture.h"

#include <algorithm>
#include <cstring>

#include "screen/change.h"

namespace korvan::screen::capture {
namespace {

Status check_holds(std::string_view rgba, uint32_t width, uint32_t height) {
  // width x 4 fits in 64 bits; the division keeps the product with height from overflowing.
  const uint64_t stride = uint64_t{width} * 4;
  if (stride != 0 && rgba.size() / stride < height) {
    uint64_t need = 0;
    const std::string need_text = __builtin_mul_overflow(stride, uint64_t{height}, &need)
                                      ? std::string("more than 18446744073709551615")
                                      : std::to_string(need);
    return failf("a {}x{} picture needs {} bytes, not {}", width, height, need_text, rgba.size());
  }
  return {};
}

}  // namespace

Result<Picture> stack_regions(std::string_view rgba, uint32_t width, uint32_t height,
                              const std::vector<Rect>& regions) {
  Picture out;
  KORVAN_TRY_STATUS(stack_regions_into(rgba, width, height, regions, out));
  return out;
}

Status stack_regions_into(std::string_view rgba, uint32_t width, uint32_t height, const std::vector<Rect>& regions,
                          Picture& out) {
  if (auto held = check_holds(rgba, width, height); !held) return fail(std::move(held.error()));
  uint64_t widest = 0, rows = 0;
  for (const Rect& r : regions) {
    if (uint64_t{r.x} + r.width > width || uint64_t{r.y} + r.height > height) {
      return failf("region {}x{}@{},{} lies outside the {}x{} picture", r.width, r.height, r.x, r.y, width, height);
    }
    widest = std::max<uint64_t>(widest, r.width);
    rows += r.height;
  }
  if (widest == 0 || rows == 0) return fail("the regions to stack are empty");
  if (widest > static_cast<uint64_t>(kMaxStackedRows) || rows > static_cast<uint64_t>(kMaxStackedRows)) {
    return failf("the regions stack to a {}x{} picture, more than the encoder's {} a side", widest, rows,
                 kMaxStackedRows);
  }

  out.width = static_cast<uint32_t>(widest);
  out.height = static_cast<uint32_t>(rows);
  const uint64_t out_stride = widest * 4, in_stride = uint64_t{width} * 4;
  // Every byte is written below (the pixels, or zero right of a narrower region), so the
  // buffer's old contents do not matter.
  out.rgba.resize(out_stride * rows);
  uint64_t at = 0;
  for (const Rect& r : regions) {
    const uint64_t bytes = uint64_t{r.width} * 4;
    for (uint32_t row = 0; row < r.height; ++row) {
      char* to = out.rgba.data() + (at + row) * out_stride;
      std::memcpy(to, rgba.data() + (uint64_t{r.y} + row) * in_stride + uint64_t{r.x} * 4, bytes);
      if (bytes < out_stride) std::memset(to + bytes, 0, out_stride - bytes);
    }
    at += r.height;
  }
  return {};
}

Result<Picture> downscale(std::string_view rgba, uint32_t width, uint32_t height, uint32_t scale) {
  if (auto held = check_holds(rgba, width, height); !held) return fail(std::move(held.error()));
  if (scale <= 1) {
    return Picture{std::string(rgba.substr(0, static_cast<size_t>(uint64_t{width} * 4 * height))), width, height};
  }
  const uint32_t ow = std::max(width / scale, 1u), oh = std::max(height / scale, 1u);
  const uint64_t in_stride = uint64_t{width} * 4;
  Picture out;
  out.width = ow;
  out.height = oh;
  out.rgba.assign(uint64_t{ow} * oh * 4, '\0');
  std::vector<uint64_t> sums(uint64_t{ow} * 3);
  const auto* in = reinterpret_cast<const unsigned char*>(rgba.data());
  auto* px = reinterpret_cast<unsigned char*>(out.rgba.data());
  for (uint32_t oy = 0; oy < oh; ++oy) {
    std::fill(sums.begin(), sums.end(), 0);
    const uint64_t y0 = uint64_t{oy} * scale, y1 = std::min<uint64_t>(y0 + scale, height);
    for (uint64_t y = y0; y < y1; ++y) {
      const unsigned char* row = in + y * in_stride;
      for (uint32_t ox = 0; ox < ow; ++ox) {
        const uint64_t x0 = uint64_t{ox} * scale, x1 = std::min<uint64_t>(x0 + scale, width);
        uint64_t* s = &sums[uint64_t{ox} * 3];
        for (uint64_t x = x0; x < x1; ++x) {
          s[0] += row[x * 4];
          s[1] += row[x * 4 + 1];
          s[2] += row[x * 4 + 2];
        }
      }
    }
    for (uint32_t ox = 0; ox < ow; ++ox) {
      const uint64_t x0 = uint64_t{ox} * scale, x1 = std::min<uint64_t>(x0 + scale, width);
      const uint64_t count = std::max<uint64_t>((y1 > y0 ? y1 - y0 : 0) * (x1 > x0 ? x1 - x0 : 0), 1);
      for (int c = 0; c < 3; ++c) *px++ = static_cast<unsigned char>(sums[uint64_t{ox} * 3 + c] / count);
      *px++ = 255;
    }
  }
  return out;
}

double differing_tile_fraction(std::string_view a, std::string_view b, uint32_t width, uint32_t height,
                               const RowSpans* maybe) {
  constexpr uint32_t kTile = 16;
  constexpr uint64_t kApart = 16;
  if (width == 0 || height == 0 || !check_holds(a, width, height) || !check_holds(b, width, height)) return 1.0;
  if (maybe && !maybe->fits(width, height)) maybe = nullptr;
  const uint32_t columns = static_cast<uint32_t>((uint64_t{width} + kTile - 1) / kTile);
  const uint32_t rows = static_cast<uint32_t>((uint64_t{height} + kTile - 1) / kTile);
  const uint64_t stride = uint64_t{width} * 4;
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  std::vector<uint64_t> sums(uint64_t{columns} * 6);  // per tile column: three channels of a, then of b
  uint64_t differing = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint64_t y0 = uint64_t{r} * kTile, y1 = std::min<uint64_t>(y0 + kTile, height);
    // The tile columns that may differ in this tile row; tiles outside them are equal.
    uint64_t x_first = 0, x_end = width;
    if (maybe) {
      x_first = width;
      x_end = 0;
      for (uint64_t y = y0; y < y1; ++y) {
        const auto [first, end] = maybe->row(static_cast<uint32_t>(y));
        if (first >= end) continue;
        x_first = std::min<uint64_t>(x_first, first);
        x_end = std::max<uint64_t>(x_end, end);
      }
      if (x_first >= x_end) continue;
    }
    const uint64_t c_first = x_first / kTile, c_end = (x_end + kTile - 1) / kTile;
    const uint64_t px_first = c_first * kTile, px_end = std::min<uint64_t>(c_end * kTile, width);
    std::fill(sums.begin() + static_cast<ptrdiff_t>(c_first * 6), sums.begin() + static_cast<ptrdiff_t>(c_end * 6), 0);
    for (uint64_t y = y0; y < y1; ++y) {
      const unsigned char* ra = pa + y * stride;
      const unsigned char* rb = pb + y * stride;
      for (uint64_t x = px_first; x < px_end; ++x) {
        uint64_t* s = &sums[(x / kTile) * 6];
        for (int c = 0; c < 3; ++c) {
          s[c] += ra[x * 4 + c];
          s[3 + c] += rb[x * 4 + c];
        }
      }
    }
    for (uint64_t c = c_first; c < c_end; ++c) {
      const uint64_t x0 = c * kTile, x1 = std::min<uint64_t>(x0 + kTile, width);
      const uint64_t count = (x1 - x0) * (y1 - y0);
      const uint64_t* s = &sums[c * 6];
      for (int ch = 0; ch < 3; ++ch) {
        const uint64_t ma = s[ch] / count, mb = s[3 + ch] / count;
        if ((ma > mb ? ma - mb : mb - ma) > kApart) {
          ++differing;
          break;
        }
      }
    }
  }
  return static_cast<double>(differing) / (static_cast<double>(columns) * static_cast<double>(rows));
}

}  // namespace korvan::screen::capture
