// What differs between the picture the viewer has and a new one, and what to send for it.
//
// Pictures are 8-bit RGBA, rows packed back to back (a row is width x 4 bytes), origin top left.
// Row comparisons look at all four bytes of a pixel; per-pixel differences at the three colour
// bytes only. A slice longer than width x height x 4 is fine (only the picture's bytes are
// read); a shorter one is never read past its end.
//
//   Measured m = measure(baseline, baseline_w, baseline_h, current, w, h);
//   FramePlan plan = FramePlan::make(m.plan_rects(), band, keyframe, w, h);
//   switch (plan.kind) { case FramePlan::Kind::Nothing: ... }
//
// Plain computation: no threads, no shared state, no logging.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "screen/capture.h"

namespace korvan::screen::capture {

// The largest number of rectangles a tile measurement or a frame plan hands on.
inline constexpr size_t kMaxRegions = 512;
// The tallest stack of regions a plan hands to the JPEG encoder (its largest picture side).
inline constexpr int64_t kMaxStackedRows = 65500;

// Where two pictures of one size may differ: per row one span of columns that holds every pixel
// of the row that may differ. A capture source keeps it for the picture it holds against the one
// the viewer has (what changed since the viewer's picture last took it), so that measuring reads
// only those places: outside the spans both pictures are known to be equal.
class RowSpans {
 public:
  // Nothing may differ in a width x height picture.
  void clear(uint32_t width, uint32_t height);
  // Everything may differ.
  void fill(uint32_t width, uint32_t height);
  // The rectangle may differ (cut to the picture).
  void add(const Rect& r);
  // The rectangle is now the same in both (cut to the picture): a span it holds goes, one it
  // overlaps at one end shrinks; one it splits stays whole.
  void remove(const Rect& r);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  // Columns [first, second) of row y that may differ; first == second when none does.
  std::pair<uint32_t, uint32_t> row(uint32_t y) const { return rows_[y]; }
  // Whether the spans speak of a width x height picture.
  bool fits(uint32_t width, uint32_t height) const { return width_ == width && height_ == height; }
  // Pixels the spans hold.
  uint64_t area() const;

 private:
  uint32_t width_ = 0, height_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> rows_;
};

// The changed row bands between two pictures of width x height, top to bottom: runs of adjacent
// changed rows, each as wide as the changed pixels of its rows. An empty list: the pictures are
// identical. Absent: more than 60 % of the rows changed (bands would cover almost everything),
// the width is 0, or a slice is shorter than the picture.
// With `maybe` spans of this picture's size, only the spans are read (the rest is known equal);
// the result is the one reading everything gives. Spans of another size are not used.
std::optional<std::vector<Rect>> changed_bands(std::string_view previous, std::string_view current, uint32_t width,
                                               uint32_t height, const RowSpans* maybe = nullptr);

// The changed 16 x 16 tiles, joined into rectangles in (tile row, tile column) order, when
// changed_bands gave nothing. Small differences spread over the picture (noise, a dimmed
// screen) mark no tile: a tile is marked by a strong or a dense local change only. Absent: more
// than 60 % of the area changed, more than 512 rectangles, a size of 0 or a short slice (send
// the whole picture). An empty list: only changes below the thresholds (nothing worth sending).
// `maybe` as for changed_bands.
std::optional<std::vector<Rect>> changed_blocks(std::string_view previous, std::string_view current, uint32_t width,
                                                uint32_t height, const RowSpans* maybe = nullptr);

// The outcome of measuring a new picture against the viewer's picture.
struct Measured {
  enum class Kind : uint8_t {
    NoBaseline,  // nothing to compare with: the viewer's picture is empty or of another size
    Bands,       // changed_bands succeeded; `rects` is present (empty: identical)
    Blocks,      // the tile measurement; `rects` absent: too much changed; empty: nothing worth it
  };
  Kind kind = Kind::NoBaseline;
  std::optional<std::vector<Rect>> rects;

  // The rectangles a frame plan takes: the list for Bands and Blocks, absent for NoBaseline
  // (the whole picture).
  std::optional<std::vector<Rect>> plan_rects() const { return kind == Kind::NoBaseline ? std::nullopt : rects; }
  bool operator==(const Measured&) const = default;
};

// The measuring rule: NoBaseline when the baseline is empty or its size differs from the
// current picture's; otherwise Bands when changed_bands gives a list; otherwise Blocks with
// what changed_blocks gives. `maybe` as for changed_bands.
Measured measure(std::string_view baseline, uint64_t baseline_width, uint64_t baseline_height, std::string_view current,
                 uint32_t width, uint32_t height, const RowSpans* maybe = nullptr);

// The rectangles clipped to a width x height picture, in input order; those with nothing left
// are dropped. The fields are read as signed 32-bit values, so that rectangles lying partly
// left of or above the picture clip too; x + width and y + height wrap in 32 bits (a rectangle
// whose end overflows is dropped).
std::vector<Rect> clamp_damage(const std::vector<Rect>& rects, int32_t width, int32_t height);

// What to send for one picture.
struct FramePlan {
  enum class Kind : uint8_t { Nothing, Whole, Regions };
  Kind kind = Kind::Nothing;
  // Regions: 1 to 512 rectangles inside the picture, stacking to at most 65500 rows.
  std::vector<Rect> regions;

  // `rects`: the measured changes, absent when the measurement asks for the whole picture;
  // `extra`: a rectangle to send as well (a rolling-refresh band); `whole` forces the whole
  // picture. Regions that cover more than 60 % of the picture, that are too many, or that would
  // stack taller than the encoder takes give Whole. Wide regions are cut into narrower pieces
  // of one width when that packs the stack at least a quarter cheaper (a piece costs a fixed
  // 1400 plus its pixels).
  static FramePlan make(const std::optional<std::vector<Rect>>& rects, const std::optional<Rect>& extra, bool whole,
                        int32_t width, int32_t height);

  static FramePlan nothing() { return FramePlan{Kind::Nothing, {}}; }
  static FramePlan whole_picture() { return FramePlan{Kind::Whole, {}}; }
  bool operator==(const FramePlan&) const = default;
};

}  // namespace korvan::screen::capture
