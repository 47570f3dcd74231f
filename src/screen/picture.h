// Pictures a capture source builds from the one it holds before encoding them, and the check of
// the viewer's picture against a fresh screen grab.
//
// Pictures are 8-bit RGBA, rows packed back to back (a row is width x 4 bytes), origin top left.
// Plain computation: no threads, no shared state, no logging.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "screen/capture.h"

namespace korvan::screen::capture {

class RowSpans;

struct Picture {
  std::string rgba;  // width x height x 4 bytes
  uint32_t width = 0, height = 0;
  bool operator==(const Picture&) const = default;
};

// The regions of a width x height picture stacked top to bottom in list order, each starting at
// the left edge: as wide as the widest region and as tall as their heights together; what no
// region covers is zero. This is the picture a delta frame's payload holds.
// Fails with "the regions to stack are empty" when they give no pixel wide or no row high,
// "a {}x{} picture needs {} bytes, not {}" for a short slice, "region {}x{}@{},{} lies outside
// the {}x{} picture", and "{} regions stack {} rows, more than {}" past the encoder's 65500 rows.
Result<Picture> stack_regions(std::string_view rgba, uint32_t width, uint32_t height, const std::vector<Rect>& regions);
// As stack_regions, into `out`, whose buffer is reused (a source stacks a picture for every
// delta: a fresh buffer each time costs a page fault on every page of it). `out` is left as it
// was on failure.
Status stack_regions_into(std::string_view rgba, uint32_t width, uint32_t height, const std::vector<Rect>& regions,
                          Picture& out);

// The picture shrunk by `scale`: max(width / scale, 1) x max(height / scale, 1), each pixel the
// mean (rounded down) of each colour channel over the scale x scale pixels it stands for that
// lie inside the picture, alpha 255. A scale of 0 or 1 gives the picture unchanged.
// Fails with "a {}x{} picture needs {} bytes, not {}" for a short slice.
Result<Picture> downscale(std::string_view rgba, uint32_t width, uint32_t height, uint32_t scale);

// The fraction (0 to 1) of the 16 x 16 tiles (smaller at the right and bottom edges) in which
// two width x height pictures differ: a tile differs when, for any colour channel, the means of
// the two pictures over the tile (rounded down) are more than 16 apart. Pictures that cannot be
// compared (a size of 0, a slice shorter than the picture) differ everywhere: 1.
// With `maybe` spans of this picture's size (change.h), only the tiles the spans touch are read
// (the others are known equal); the result is the one reading everything gives.
double differing_tile_fraction(std::string_view a, std::string_view b, uint32_t width, uint32_t height,
                               const RowSpans* maybe = nullptr);

}  // namespace korvan::screen::capture
