#include "screen/change.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvan::screen::capture {
namespace {

// True when `bytes` holds `rows` rows of `stride` bytes (without forming stride x rows, which
// can overflow for absurd sizes).
bool holds(std::string_view bytes, uint64_t stride, uint64_t rows) { return bytes.size() / stride >= rows; }

uint32_t ceil_div(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b - 1) / b); }

// Index of the first pixel that differs between two rows of `n` bytes known to differ.
uint64_t first_differing_pixel(const char* a, const char* b, uint64_t n) {
  uint64_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    const unsigned equal = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb)));
    if (equal != 0xFFFF) return (i + static_cast<uint64_t>(__builtin_ctz(~equal))) / 4;
  }
#endif
  while (a[i] == b[i]) ++i;
  return i / 4;
}

// Index of the last pixel that differs between two rows of `n` bytes known to differ.
uint64_t last_differing_pixel(const char* a, const char* b, uint64_t n) {
  uint64_t end = n;  // bytes [end, n) are equal
#if defined(__SSE2__)
  for (; end >= 16; end -= 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + end - 16));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + end - 16));
    const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(va, vb))) & 0xFFFF;
    if (differ != 0) return (end - 16 + static_cast<uint64_t>(31 - __builtin_clz(differ))) / 4;
  }
#endif
  while (a[end - 1] == b[end - 1]) --end;
  return (end - 1) / 4;
}

// The columns of row y to read: the span when the spans fit the picture, else the whole row.
std::pair<uint32_t, uint32_t> columns_to_read(const RowSpans* maybe, uint32_t y, uint32_t width) {
  return maybe ? maybe->row(y) : std::pair<uint32_t, uint32_t>(0, width);
}

// Whether row y is the same in both pictures, reading only what may differ.
bool same_row(const char* previous, const char* current, uint64_t stride, uint32_t y, uint32_t width,
              const RowSpans* maybe) {
  const auto [first, end] = columns_to_read(maybe, y, width);
  if (first >= end) return true;
  const uint64_t at = y * stride + uint64_t{first} * 4;
  return std::memcmp(previous + at, current + at, uint64_t{end - first} * 4) == 0;
}

}  // namespace

void RowSpans::clear(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  rows_.assign(height, {0, 0});
}

void RowSpans::fill(uint32_t width, uint32_t height) {
  width_ = width;
  height_ = height;
  rows_.assign(height, {0, width});
}

void RowSpans::add(const Rect& r) {
  const uint32_t x0 = std::min(r.x, width_), x1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.x} + r.width, width_));
  const uint32_t y0 = std::min(r.y, height_), y1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.y} + r.height, height_));
  if (x1 <= x0) return;
  for (uint32_t y = y0; y < y1; ++y) {
    auto& [first, end] = rows_[y];
    if (first >= end) {
      first = x0;
      end = x1;
    } else {
      first = std::min(first, x0);
      end = std::max(end, x1);
    }
  }
}

void RowSpans::remove(const Rect& r) {
  const uint32_t x0 = std::min(r.x, width_), x1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.x} + r.width, width_));
  const uint32_t y0 = std::min(r.y, height_), y1 = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{r.y} + r.height, height_));
  if (x1 <= x0) return;
  for (uint32_t y = y0; y < y1; ++y) {
    auto& [first, end] = rows_[y];
    if (first >= end) continue;
    if (x0 <= first && end <= x1) {
      first = end = 0;
    } else if (x0 <= first && x1 > first) {
      first = x1;
    } else if (x1 >= end && x0 < end) {
      end = x0;
    }
  }
}

uint64_t RowSpans::area() const {
  uint64_t sum = 0;
  for (const auto& [first, end] : rows_) sum += end > first ? end - first : 0;
  return sum;
}

std::optional<std::vector<Rect>> changed_bands(std::string_view previous, std::string_view current, uint32_t width,
                                               uint32_t height, const RowSpans* maybe) {
  const uint64_t stride = uint64_t{width} * 4;
  if (stride == 0 || !holds(previous, stride, height) || !holds(current, stride, height)) return std::nullopt;
  if (maybe && !maybe->fits(width, height)) maybe = nullptr;
  const double most = static_cast<double>(height) * 0.6;

  struct Row {
    uint32_t y;
    uint32_t left, right;
  };
  std::vector<Row> rows;
  for (uint32_t y = 0; y < height; ++y) {
    if (same_row(previous.data(), current.data(), stride, y, width, maybe)) continue;
    // Past 60 % of the rows the answer is already "nothing": stop reading.
    if (static_cast<double>(rows.size() + 1) > most) return std::nullopt;
    // Outside the span the row is the same, so its first and last differing pixels lie in it.
    const auto [first, end] = columns_to_read(maybe, y, width);
    const uint64_t at = y * stride + uint64_t{first} * 4, n = uint64_t{end - first} * 4;
    const char* a = previous.data() + at;
    const char* b = current.data() + at;
    rows.push_back(Row{y, first + static_cast<uint32_t>(first_differing_pixel(a, b, n)),
                       first + static_cast<uint32_t>(last_differing_pixel(a, b, n))});
  }

  std::vector<Rect> bands;
  for (size_t i = 0; i < rows.size();) {
    uint32_t left = rows[i].left, right = rows[i].right;
    const uint32_t first = rows[i].y;
    size_t j = i + 1;
    for (; j < rows.size() && rows[j].y == rows[j - 1].y + 1; ++j) {
      left = std::min(left, rows[j].left);
      right = std::max(right, rows[j].right);
    }
    bands.push_back(Rect{left, first, right - left + 1, rows[j - 1].y - first + 1});
    i = j;
  }
  return bands;
}

namespace {

// Sums of one 8-pixel group over one strip of 8 rows.
struct Group {
  uint32_t sum[3] = {0, 0, 0};  // channel differences
  uint32_t count = 0;           // pixels seen (identical rows included)
  uint32_t strong = 0;          // pixels whose largest channel difference is above 40
};

constexpr uint32_t kTile = 16;
constexpr uint32_t kGroup = 8;
constexpr uint32_t kStrip = 8;
constexpr int kStrong = 40;          // a pixel differing by more is a strong change
constexpr uint32_t kMeanLimit = 12;  // a window whose mean channel difference exceeds this fires
constexpr uint32_t kStrongLimit = 8;
constexpr uint8_t kTileStrong = 96;  // one pixel differing by more marks its tile
constexpr uint8_t kTileSharp = 16;   // ... or by more than this in a tile mostly unchanged

// The tile mask with the area its marks cover.
class TileMask {
 public:
  TileMask(uint32_t width, uint32_t height)
      : width_(width),
        height_(height),
        columns_(ceil_div(width, kTile)),
        rows_(ceil_div(height, kTile)),
        marks_(static_cast<size_t>(columns_) * rows_, 0) {}

  uint32_t columns() const { return columns_; }
  uint32_t rows() const { return rows_; }
  uint64_t area() const { return area_; }
  bool marked(uint32_t row, uint32_t column) const { return marks_[static_cast<size_t>(row) * columns_ + column]; }

  // Pixels of the tile, smaller at the right and bottom edges.
  uint32_t tile_width(uint32_t column) const { return std::min(kTile, width_ - column * kTile); }
  uint32_t tile_height(uint32_t row) const { return std::min(kTile, height_ - row * kTile); }

  void mark(uint32_t row, uint32_t column) {
    uint8_t& m = marks_[static_cast<size_t>(row) * columns_ + column];
    if (m) return;
    m = 1;
    area_ += uint64_t{tile_width(column)} * tile_height(row);
  }

 private:
  uint32_t width_, height_, columns_, rows_;
  std::vector<uint8_t> marks_;
  uint64_t area_ = 0;
};

// What one row of one group contributes.
struct GroupRow {
  uint32_t sum[3] = {0, 0, 0};
  uint32_t strong = 0, unchanged = 0;
  uint8_t largest = 0;
};

GroupRow diff_pixels(const unsigned char* pa, const unsigned char* pb, uint32_t n) {
  GroupRow out;
  int largest = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const int d0 = std::abs(int{pa[4 * k]} - int{pb[4 * k]});
    const int d1 = std::abs(int{pa[4 * k + 1]} - int{pb[4 * k + 1]});
    const int d2 = std::abs(int{pa[4 * k + 2]} - int{pb[4 * k + 2]});
    const int m = std::max(d0, std::max(d1, d2));
    out.sum[0] += static_cast<uint32_t>(d0);
    out.sum[1] += static_cast<uint32_t>(d1);
    out.sum[2] += static_cast<uint32_t>(d2);
    out.strong += m > kStrong ? 1u : 0u;
    out.unchanged += m == 0 ? 1u : 0u;
    largest = std::max(largest, m);
  }
  out.largest = static_cast<uint8_t>(largest);
  return out;
}

#if defined(__SSE2__)
// diff_pixels for a whole group of eight, four pixels a register: this is the inner loop of a
// picture where every row changed, and the scalar form costs several times as much.
GroupRow diff_eight(const unsigned char* pa, const unsigned char* pb) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
  const __m128i low = _mm_set1_epi32(0xFF);
  const __m128i strong_limit = _mm_set1_epi32(kStrong);
  // Per pixel, in its alpha byte: 1 when strong, 16 when unchanged (at most 8 of each a group).
  const __m128i strong_flag = _mm_set1_epi32(1 << 24), unchanged_flag = _mm_set1_epi32(16 << 24);
  __m128i sum01 = zero, sum2f = zero, largest = zero;
  for (int half = 0; half < 2; ++half) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + 16 * half));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + 16 * half));
    const __m128i d = _mm_and_si128(_mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va)), colour);
    const __m128i m = _mm_and_si128(_mm_max_epu8(_mm_max_epu8(d, _mm_srli_epi32(d, 8)), _mm_srli_epi32(d, 16)), low);
    largest = _mm_max_epu8(largest, m);
    const __m128i flags = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi32(m, strong_limit), strong_flag),
                                       _mm_and_si128(_mm_cmpeq_epi32(d, zero), unchanged_flag));
    // Each SAD sums one channel (or the flags) of two pixels per 64-bit half; two such sums share
    // a half, the second shifted up 32 bits.
    const __m128i c0 = _mm_sad_epu8(_mm_and_si128(d, low), zero);
    const __m128i c1 = _mm_sad_epu8(_mm_and_si128(_mm_srli_epi32(d, 8), low), zero);
    const __m128i c2 = _mm_sad_epu8(_mm_and_si128(_mm_srli_epi32(d, 16), low), zero);
    const __m128i f = _mm_sad_epu8(_mm_srli_epi32(flags, 24), zero);
    sum01 = _mm_add_epi64(sum01, _mm_or_si128(c0, _mm_slli_epi64(c1, 32)));
    sum2f = _mm_add_epi64(sum2f, _mm_or_si128(c2, _mm_slli_epi64(f, 32)));
  }
  sum01 = _mm_add_epi64(sum01, _mm_srli_si128(sum01, 8));
  sum2f = _mm_add_epi64(sum2f, _mm_srli_si128(sum2f, 8));
  largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 8));
  largest = _mm_max_epu8(largest, _mm_srli_si128(largest, 4));
  const uint64_t s01 = static_cast<uint64_t>(_mm_cvtsi128_si64(sum01));
  const uint64_t s2f = static_cast<uint64_t>(_mm_cvtsi128_si64(sum2f));
  GroupRow out;
  out.sum[0] = static_cast<uint32_t>(s01);
  out.sum[1] = static_cast<uint32_t>(s01 >> 32);
  out.sum[2] = static_cast<uint32_t>(s2f);
  const uint32_t flag_sum = static_cast<uint32_t>(s2f >> 32);
  out.strong = flag_sum & 15;
  out.unchanged = flag_sum >> 4;
  out.largest = static_cast<uint8_t>(_mm_cvtsi128_si32(largest));
  return out;
}
#endif

// Adds one changed row's pixel differences to the strip's groups and the tile row's columns.
void add_changed_row(const unsigned char* a, const unsigned char* b, uint32_t width, std::vector<Group>& groups,
                     std::vector<uint8_t>& tile_largest, std::vector<uint32_t>& tile_unchanged) {
  const uint32_t group_count = static_cast<uint32_t>(groups.size());
  for (uint32_t g = 0; g < group_count; ++g) {
    const uint32_t x0 = g * kGroup;
    const uint32_t n = std::min(kGroup, width - x0);
    const unsigned char* pa = a + uint64_t{x0} * 4;
    const unsigned char* pb = b + uint64_t{x0} * 4;
#if defined(__SSE2__)
    const GroupRow row = n == kGroup ? diff_eight(pa, pb) : diff_pixels(pa, pb, n);
#else
    const GroupRow row = diff_pixels(pa, pb, n);
#endif
    Group& acc = groups[g];
    acc.sum[0] += row.sum[0];
    acc.sum[1] += row.sum[1];
    acc.sum[2] += row.sum[2];
    acc.count += n;
    acc.strong += row.strong;
    const uint32_t t = g / 2;
    tile_largest[t] = std::max(tile_largest[t], row.largest);
    tile_unchanged[t] += row.unchanged;
  }
}

}  // namespace

std::optional<std::vector<Rect>> changed_blocks(std::string_view previous, std::string_view current, uint32_t width,
                                                uint32_t height, const RowSpans* maybe) {
  const uint64_t stride = uint64_t{width} * 4;
  if (stride == 0 || height == 0 || !holds(previous, stride, height) || !holds(current, stride, height)) {
    return std::nullopt;
  }
  if (maybe && !maybe->fits(width, height)) maybe = nullptr;
  TileMask mask(width, height);
  const uint32_t group_count = ceil_div(width, kGroup);
  const uint32_t strips = ceil_div(height, kStrip);
  const double limit = 0.6 * static_cast<double>(width) * static_cast<double>(height);

  std::vector<Group> strip(group_count), last_strip(group_count);
  std::vector<uint8_t> tile_largest(mask.columns());
  std::vector<uint32_t> tile_unchanged(mask.columns());
  bool last_strip_changed = false;

  // Windows 16 pixels wide, one every 8 pixels; an odd last group gets a window of its own.
  // One window fires when its pixels differ strongly in enough places, or on average.
  auto evaluate = [&](uint32_t first_strip, uint32_t last, bool both) {
    auto fires = [&](uint32_t i, uint32_t j) {
      uint64_t sum[3] = {0, 0, 0}, count = 0, strong = 0;
      for (uint32_t g = i; g <= j; ++g) {
        for (const Group* acc : {&strip[g], both ? &last_strip[g] : nullptr}) {
          if (!acc) continue;
          for (int c = 0; c < 3; ++c) sum[c] += acc->sum[c];
          count += acc->count;
          strong += acc->strong;
        }
      }
      if (count == 0) return false;
      return strong >= kStrongLimit || sum[0] > kMeanLimit * count || sum[1] > kMeanLimit * count ||
             sum[2] > kMeanLimit * count;
    };
    auto mark = [&](uint32_t i, uint32_t j) {
      for (uint32_t r = first_strip / 2; r <= last / 2; ++r) {
        for (uint32_t c = i / 2; c <= j / 2; ++c) mask.mark(r, c);
      }
    };
    for (uint32_t i = 0; i + 1 < group_count; ++i) {
      if (fires(i, i + 1)) mark(i, i + 1);
    }
    if (group_count % 2 == 1 && fires(group_count - 1, group_count - 1)) mark(group_count - 1, group_count - 1);
  };

  for (uint32_t s = 0; s < strips; ++s) {
    std::fill(strip.begin(), strip.end(), Group{});
    if (s % 2 == 0) {
      std::fill(tile_largest.begin(), tile_largest.end(), 0);
      std::fill(tile_unchanged.begin(), tile_unchanged.end(), 0);
    }
    bool changed = false;
    const uint32_t row_end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{s} * kStrip + kStrip, height));
    for (uint32_t y = s * kStrip; y < row_end; ++y) {
      const auto* a = reinterpret_cast<const unsigned char*>(previous.data()) + y * stride;
      const auto* b = reinterpret_cast<const unsigned char*>(current.data()) + y * stride;
      if (same_row(previous.data(), current.data(), stride, y, width, maybe)) {
        for (uint32_t g = 0; g < group_count; ++g) strip[g].count += std::min(kGroup, width - g * kGroup);
        for (uint32_t t = 0; t < mask.columns(); ++t) tile_unchanged[t] += mask.tile_width(t);
        continue;
      }
      changed = true;
      add_changed_row(a, b, width, strip, tile_largest, tile_unchanged);
    }

    if (changed || last_strip_changed) {
      if (s > 0) evaluate(s - 1, s, true);
      if (s == strips - 1 && s % 2 == 0) evaluate(s, s, false);
    }

    if (s % 2 == 1 || s == strips - 1) {
      const uint32_t r = s / 2;
      for (uint32_t t = 0; t < mask.columns(); ++t) {
        const uint8_t d = tile_largest[t];
        const uint32_t area = mask.tile_width(t) * mask.tile_height(r);
        if (d > kTileStrong || (d > kTileSharp && 4 * tile_unchanged[t] >= 3 * area)) mask.mark(r, t);
      }
    }

    if (static_cast<double>(mask.area()) > limit) return std::nullopt;
    std::swap(strip, last_strip);
    last_strip_changed = changed;
  }

  // Runs of marked tiles per tile row (a gap of one tile is bridged), continued downwards while
  // the next row has a run with the same ends.
  struct Block {
    uint32_t c0, c1, r0, r1;
  };
  std::vector<Block> finished, open, next;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  for (uint32_t r = 0; r < mask.rows(); ++r) {
    runs.clear();
    for (uint32_t c = 0; c < mask.columns(); ++c) {
      if (!mask.marked(r, c)) continue;
      if (!runs.empty() && c <= runs.back().second + 2) {
        runs.back().second = c;
      } else {
        runs.emplace_back(c, c);
      }
    }
    next.clear();
    for (const auto& [c0, c1] : runs) {
      auto it = std::find_if(open.begin(), open.end(),
                             [&](const Block& b) { return b.c0 == c0 && b.c1 == c1 && b.r1 + 1 == r; });
      if (it != open.end()) {
        Block b = *it;
        *it = open.back();
        open.pop_back();
        b.r1 = r;
        next.push_back(b);
      } else {
        next.push_back(Block{c0, c1, r, r});
      }
    }
    finished.insert(finished.end(), open.begin(), open.end());
    std::swap(open, next);
  }
  finished.insert(finished.end(), open.begin(), open.end());
  std::stable_sort(finished.begin(), finished.end(),
                   [](const Block& a, const Block& b) { return std::tie(a.r0, a.c0) < std::tie(b.r0, b.c0); });
  if (finished.size() > kMaxRegions) return std::nullopt;

  std::vector<Rect> rects;
  rects.reserve(finished.size());
  uint64_t area = 0;
  for (const Block& b : finished) {
    const uint64_t x = uint64_t{kTile} * b.c0, y = uint64_t{kTile} * b.r0;
    const uint64_t w = std::min<uint64_t>(width, uint64_t{kTile} * b.c1 + kTile) - x;
    const uint64_t h = std::min<uint64_t>(height, uint64_t{kTile} * b.r1 + kTile) - y;
    rects.push_back(
        Rect{static_cast<uint32_t>(x), static_cast<uint32_t>(y), static_cast<uint32_t>(w), static_cast<uint32_t>(h)});
    area += w * h;
  }
  if (static_cast<double>(area) > limit) return std::nullopt;
  return rects;
}

Measured measure(std::string_view baseline, uint64_t baseline_width, uint64_t baseline_height, std::string_view current,
                 uint32_t width, uint32_t height, const RowSpans* maybe) {
  if (baseline.empty() || baseline_width != width || baseline_height != height) return Measured{};
  if (auto bands = changed_bands(baseline, current, width, height, maybe)) {
    return Measured{Measured::Kind::Bands, std::move(bands)};
  }
  return Measured{Measured::Kind::Blocks, changed_blocks(baseline, current, width, height, maybe)};
}

std::vector<Rect> clamp_damage(const std::vector<Rect>& rects, int32_t width, int32_t height) {
  auto as_signed = [](uint32_t v) { return static_cast<int32_t>(v); };
  auto wrapping_add = [](uint32_t a, uint32_t b) { return static_cast<int32_t>(a + b); };
  std::vector<Rect> out;
  for (const Rect& r : rects) {
    const int32_t x0 = std::max(as_signed(r.x), 0);
    const int32_t y0 = std::max(as_signed(r.y), 0);
    const int32_t x1 = std::min(wrapping_add(r.x, r.width), width);
    const int32_t y1 = std::min(wrapping_add(r.y, r.height), height);
    if (x1 > x0 && y1 > y0) {
      out.push_back(Rect{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1 - x0),
                         static_cast<uint32_t>(y1 - y0)});
    }
  }
  return out;
}

namespace {

constexpr uint64_t kPieceCost = 1400;
constexpr uint64_t kPieceStep = 16;
constexpr uint64_t kMaxSplitRows = 8192;

// The piece width that stacks `rects` cheapest, with its cost; none when no width keeps the
// stack within 8192 rows and 512 pieces.
std::optional<std::pair<uint64_t, uint64_t>> cheapest_piece_width(const std::vector<Rect>& rects, uint64_t widest) {
  uint64_t heights = 0;
  for (const Rect& r : rects) heights += r.height;
  // Every rectangle is at least one piece of its full height.
  if (rects.size() > kMaxRegions || heights > kMaxSplitRows) return std::nullopt;

  // Widths below widest / 512 cut the widest rectangle alone into more than 512 pieces.
  uint64_t o = std::max(kPieceStep, (widest + kMaxRegions - 1) / kMaxRegions);
  o = (o + kPieceStep - 1) / kPieceStep * kPieceStep;
  std::optional<std::pair<uint64_t, uint64_t>> best;
  while (o < widest) {
    uint64_t pieces = 0, stacked = 0;
    // While no rectangle's piece count changes the cost only grows with the width, so the next
    // width worth trying is the first where some rectangle needs one piece fewer.
    uint64_t next = std::numeric_limits<uint64_t>::max();
    for (const Rect& r : rects) {
      const uint64_t k = (uint64_t{r.width} + o - 1) / o;
      pieces += k;
      stacked += uint64_t{r.height} * k;
      if (k > 1) next = std::min(next, (uint64_t{r.width} + k - 2) / (k - 1));
    }
    if (stacked <= kMaxSplitRows && pieces <= kMaxRegions) {
      const uint64_t cost = pieces * kPieceCost + o * stacked;
      if (!best || cost < best->second) best = std::pair(o, cost);
    }
    // No wider piece can cost less than this floor.
    if (best && rects.size() * kPieceCost + o * heights >= best->second) break;
    if (next == std::numeric_limits<uint64_t>::max()) break;
    o = std::max(o + kPieceStep, (next + kPieceStep - 1) / kPieceStep * kPieceStep);
  }
  return best;
}

}  // namespace

FramePlan FramePlan::make(const std::optional<std::vector<Rect>>& rects, const std::optional<Rect>& extra, bool whole,
                          int32_t width, int32_t height) {
  if (!rects || whole) return whole_picture();
  if (rects->empty() && !extra) return nothing();
  std::vector<Rect> list = *rects;
  if (extra) list.push_back(*extra);
  list = clamp_damage(list, width, height);
  if (list.empty()) return whole_picture();

  const int64_t picture = int64_t{width} * int64_t{height};
  if (picture < 1) return whole_picture();
  const double most = 0.6 * static_cast<double>(picture);
  uint64_t area = 0;
  uint64_t widest = 0;
  for (const Rect& r : list) {
    // Checked as it grows: the sum stays far below overflow.
    area += uint64_t{r.width} * r.height;
    if (static_cast<double>(area) > most) return whole_picture();
    widest = std::max<uint64_t>(widest, r.width);
  }

  std::vector<Rect> regions;
  std::optional<std::pair<uint64_t, uint64_t>> best;
  if (list.size() > 1 && widest > kPieceStep) best = cheapest_piece_width(list, widest);
  if (best) {
    uint64_t heights = 0;
    for (const Rect& r : list) heights += r.height;
    const uint64_t unsplit = list.size() * kPieceCost + heights * widest;
    // Splitting must save at least a quarter.
    if (3 * unsplit < 4 * best->second) best.reset();
  }
  if (best) {
    const uint64_t o = best->first;
    for (const Rect& r : list) {
      for (uint64_t at = 0; at < r.width; at += o) {
        regions.push_back(Rect{static_cast<uint32_t>(r.x + at), r.y,
                               static_cast<uint32_t>(std::min<uint64_t>(o, r.width - at)), r.height});
      }
    }
  } else {
    regions = std::move(list);
  }

  if (regions.size() > kMaxRegions) return whole_picture();
  uint64_t stacked = 0;
  for (const Rect& r : regions) stacked += r.height;
  // The encoder takes no taller picture; the whole one is the only thing that can go out.
  if (stacked > static_cast<uint64_t>(kMaxStackedRows)) return whole_picture();
  return FramePlan{Kind::Regions, std::move(regions)};
}

}  // namespace korvan::screen::capture
