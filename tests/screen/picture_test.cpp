#include "screen/picture.h"

#include <gtest/gtest.h>

#include <limits>

#include "rgba.h"

namespace korvan::screen::capture {
namespace {

using testing::channel;
using testing::flat;
using testing::nudge;
using testing::pattern;

std::string error_of(const Result<Picture>& r) { return r ? "ok" : fmt::format("{:#}", r.error()); }

TEST(StackRegions, RegionsGoOneBelowTheOtherFromTheLeftEdge) {
  const uint32_t w = 300, h = 200;
  const std::string source = pattern(w, h);
  const Rect first{150, 20, 100, 10}, second{7, 100, 40, 20};
  auto stacked = stack_regions(source, w, h, {first, second});
  ASSERT_TRUE(stacked) << error_of(stacked);
  ASSERT_EQ(stacked->width, 100u);
  ASSERT_EQ(stacked->height, 30u);
  ASSERT_EQ(stacked->rgba.size(), 100u * 30 * 4);
  for (uint32_t y = 0; y < 30; ++y) {
    for (uint32_t x = 0; x < 100; ++x) {
      for (uint32_t c = 0; c < 4; ++c) {
        uint8_t want = 0;  // nothing covers the right of the second region
        if (y < 10) {
          want = channel(source, w, first.x + x, first.y + y, c);
        } else if (x < 40) {
          want = channel(source, w, second.x + x, second.y + y - 10, c);
        }
        ASSERT_EQ(channel(stacked->rgba, 100, x, y, c), want) << x << "," << y << " channel " << c;
      }
    }
  }
}


// A buffer reused from a larger stack holds only what stacking afresh gives (zero where no
// region reaches); a failure leaves it as it was.
TEST(StackRegions, IntoAReusedBufferGivesWhatAFreshStackGives) {
  const uint32_t w = 300, h = 200;
  const std::string source = pattern(w, h);
  Picture out;
  out.rgba.assign(size_t{w} * h * 4, '\xAB');  // leftovers of an earlier, larger stack
  const std::vector<std::vector<Rect>> lists = {
      {{0, 0, 300, 150}},
      {{150, 20, 100, 10}, {7, 100, 40, 20}},
      {{10, 10, 5, 5}},
      {{0, 190, 300, 10}, {299, 0, 1, 1}},
  };
  for (const auto& regions : lists) {
    ASSERT_TRUE(stack_regions_into(source, w, h, regions, out));
    auto fresh = stack_regions(source, w, h, regions);
    ASSERT_TRUE(fresh) << error_of(fresh);
    EXPECT_EQ(out, *fresh);
  }
  const Picture before = out;
  EXPECT_FALSE(stack_regions_into(source, w, h, {{0, 0, 301, 1}}, out));
  EXPECT_EQ(out, before);
}
TEST(StackRegions, RefusesWhatCannotBeStacked) {
  const std::string p = pattern(20, 10);
  struct Case {
    const char* name;
    std::string_view rgba;
    uint32_t width, height;
    std::vector<Rect> regions;
    std::string want;
  };
  const uint32_t kMax = std::numeric_limits<uint32_t>::max();
  const Case cases[] = {
      {"no regions", p, 20, 10, {}, "the regions to stack are empty"},
      {"only regions without rows", p, 20, 10, {{1, 1, 4, 0}, {0, 0, 7, 0}}, "the regions to stack are empty"},
      {"short slice",
       std::string_view(p).substr(1),
       20,
       10,
       {{0, 0, 1, 1}},
       "a 20x10 picture needs 800 bytes, not 799"},
      {"absurd size",
       p,
       kMax,
       kMax,
       {{0, 0, 1, 1}},
       "a 4294967295x4294967295 picture needs more than 18446744073709551615 bytes, not 800"},
      {"past the right edge", p, 20, 10, {{15, 0, 6, 1}}, "region 6x1@15,0 lies outside the 20x10 picture"},
      {"past the bottom edge", p, 20, 10, {{0, 9, 1, 2}}, "region 1x2@0,9 lies outside the 20x10 picture"},
      {"end overflows 32 bits",
       p,
       20,
       10,
       {{4294967295u, 0, 2, 1}},
       "region 2x1@4294967295,0 lies outside the 20x10 picture"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(stack_regions(c.rgba, c.width, c.height, c.regions)), c.want) << c.name;
  }

  // Taller than the encoder takes: one column of 40,000 rows, twice.
  const std::string column = flat(1, 40'000, 1, 2, 3);
  EXPECT_EQ(error_of(stack_regions(column, 1, 40'000, {{0, 0, 1, 40'000}, {0, 0, 1, 25'500}})), "ok");
  EXPECT_EQ(error_of(stack_regions(column, 1, 40'000, {{0, 0, 1, 40'000}, {0, 0, 1, 25'501}})),
            "the regions stack to a 1x65501 picture, more than the encoder's 65500 a side");
}

TEST(Downscale, MeansOverEachBlock) {
  const uint32_t w = 1920, h = 1080;
  const std::string source = pattern(w, h);
  auto small = downscale(source, w, h, 2);
  ASSERT_TRUE(small) << error_of(small);
  ASSERT_EQ(small->width, 960u);
  ASSERT_EQ(small->height, 540u);
  ASSERT_EQ(small->rgba.size(), 960u * 540 * 4);
  for (uint32_t y = 0; y < 540; ++y) {
    for (uint32_t x = 0; x < 960; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        const unsigned sum = channel(source, w, 2 * x, 2 * y, c) + channel(source, w, 2 * x + 1, 2 * y, c) +
                             channel(source, w, 2 * x, 2 * y + 1, c) + channel(source, w, 2 * x + 1, 2 * y + 1, c);
        ASSERT_EQ(channel(small->rgba, 960, x, y, c), sum / 4) << x << "," << y;
      }
      ASSERT_EQ(channel(small->rgba, 960, x, y, 3), 255);
    }
  }
}

TEST(Downscale, OddAndTinySizes) {
  // 5 x 3 at 2: 2 x 1, the last column and row are not part of any output pixel.
  std::string p = flat(5, 3, 0, 0, 0);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 5; ++x) nudge(p, 5, x, y, static_cast<int>(10 * x + y));
  auto small = downscale(p, 5, 3, 2);
  ASSERT_TRUE(small) << error_of(small);
  EXPECT_EQ(small->width, 2u);
  EXPECT_EQ(small->height, 1u);
  EXPECT_EQ(channel(small->rgba, 2, 0, 0, 0), (0 + 10 + 1 + 11) / 4);
  EXPECT_EQ(channel(small->rgba, 2, 1, 0, 0), (20 + 30 + 21 + 31) / 4);

  // Smaller than the divisor: one pixel, the mean of those inside.
  auto one = downscale(p, 5, 3, 7);
  ASSERT_TRUE(one) << error_of(one);
  EXPECT_EQ(one->width, 1u);
  EXPECT_EQ(one->height, 1u);
  EXPECT_EQ(channel(one->rgba, 1, 0, 0, 0),
            (0 + 10 + 20 + 30 + 40 + 1 + 11 + 21 + 31 + 41 + 2 + 12 + 22 + 32 + 42) / 15);

  // 1920 x 1080 at 3 is 640 x 360; a divisor of 1 or 0 keeps the picture.
  const std::string big = pattern(1920, 1080);
  auto third = downscale(big, 1920, 1080, 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->width, 640u);
  EXPECT_EQ(third->height, 360u);
  for (uint32_t s : {0u, 1u}) {
    auto same = downscale(big + "tail", 1920, 1080, s);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (Picture{big, 1920, 1080}));
  }
  // Nothing to average: one black pixel.
  auto none = downscale("", 0, 0, 2);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (Picture{std::string("\0\0\0\xff", 4), 1, 1}));

  EXPECT_EQ(error_of(downscale(std::string_view(big).substr(4), 1920, 1080, 2)),
            "a 1920x1080 picture needs 8294400 bytes, not 8294396");
}

TEST(DifferingTiles, FractionOfTilesWhoseMeansMoved) {
  const uint32_t w = 100, h = 40;  // 7 x 3 tiles, the last column 4 wide and the last row 8 high
  const std::string base = flat(w, h, 100, 100, 100);
  EXPECT_EQ(differing_tile_fraction(base, base, w, h), 0.0);

  auto with_block = [&](uint32_t x0, uint32_t y0, uint32_t bw, uint32_t bh, int delta) {
    std::string p = base;
    for (uint32_t y = y0; y < y0 + bh; ++y)
      for (uint32_t x = x0; x < x0 + bw; ++x) nudge(p, w, x, y, delta);
    return p;
  };
  // A whole tile moved by 17 differs; by 16 it does not.
  EXPECT_DOUBLE_EQ(differing_tile_fraction(base, with_block(16, 0, 16, 16, 17), w, h), 1.0 / 21);
  EXPECT_EQ(differing_tile_fraction(base, with_block(16, 0, 16, 16, 16), w, h), 0.0);
  EXPECT_EQ(differing_tile_fraction(base, with_block(16, 0, 16, 16, -16), w, h), 0.0);
  // One bright pixel hardly moves its tile's mean.
  EXPECT_EQ(differing_tile_fraction(base, with_block(20, 20, 1, 1, 150), w, h), 0.0);
  // The small corner tile (4 x 8) is judged on its own pixels.
  EXPECT_DOUBLE_EQ(differing_tile_fraction(base, with_block(96, 32, 4, 8, -50), w, h), 1.0 / 21);
  // One channel is enough.
  std::string blue = base;
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 16; ++x) blue[(y * w + x) * 4 + 2] = 0;
  EXPECT_DOUBLE_EQ(differing_tile_fraction(base, blue, w, h), 1.0 / 21);
  // Alpha is not a colour.
  std::string clear = base;
  for (size_t i = 3; i < clear.size(); i += 4) clear[i] = 0;
  EXPECT_EQ(differing_tile_fraction(base, clear, w, h), 0.0);

  // What cannot be compared differs everywhere.
  EXPECT_EQ(differing_tile_fraction(base, std::string_view(base).substr(1), w, h), 1.0);
  EXPECT_EQ(differing_tile_fraction(std::string_view(base).substr(1), base, w, h), 1.0);
  EXPECT_EQ(differing_tile_fraction("", "", 0, 0), 1.0);
  EXPECT_EQ(differing_tile_fraction(base, base, 0, h), 1.0);
}

}  // namespace
}  // namespace korvan::screen::capture
