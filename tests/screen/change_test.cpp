#include "screen/change.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

#include "rgba.h"
#include "screen/picture.h"

namespace korvan::screen::capture {
namespace {

using testing::flat;
using testing::nudge;
using testing::pattern;
using Rects = std::vector<Rect>;

uint32_t neg(int32_t v) { return static_cast<uint32_t>(v); }

TEST(ChangedBands, Table) {
  struct Case {
    const char* name;
    uint32_t width, height;
    std::function<void(std::string& previous, std::string& current)> edit;
    std::optional<Rects> want;
  };
  const uint32_t w = 16, h = 10;
  auto rows = [](std::vector<uint32_t> ys) {
    return [ys](std::string&, std::string& cur) {
      for (uint32_t y : ys) nudge(cur, 16, 4, y, 1);
    };
  };
  const Case cases[] = {
      {"identical", w, h, [](std::string&, std::string&) {}, Rects{}},
      {"every row", w, h, rows(std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), std::nullopt},
      {"seven of ten rows", w, h, rows(std::vector<uint32_t>{0, 2, 3, 4, 6, 8, 9}), std::nullopt},
      {"exactly six of ten rows", w, h, rows(std::vector<uint32_t>{0, 2, 3, 4, 6, 8}),
       Rects{{4, 0, 1, 1}, {4, 2, 1, 3}, {4, 6, 1, 1}, {4, 8, 1, 1}}},
      {"rows 5 and 6, columns 3 and 9", w, h,
       [](std::string&, std::string& cur) {
         nudge(cur, 16, 3, 5, 1);
         nudge(cur, 16, 9, 6, 1);
       },
       Rects{{3, 5, 7, 2}}},
      {"rows 5 and 7", w, h,
       [](std::string&, std::string& cur) {
         nudge(cur, 16, 3, 5, 1);
         nudge(cur, 16, 9, 7, 1);
       },
       Rects{{3, 5, 1, 1}, {9, 7, 1, 1}}},
      {"first and last pixel of a row", w, h,
       [](std::string&, std::string& cur) {
         nudge(cur, 16, 0, 9, 1);
         nudge(cur, 16, 15, 9, 1);
       },
       Rects{{0, 9, 16, 1}}},
      {"only the alpha byte", w, h, [](std::string&, std::string& cur) { cur[(2 * 16 + 7) * 4 + 3] = 0; },
       Rects{{7, 2, 1, 1}}},
      {"odd width, change in the last column", 7, 3, [](std::string&, std::string& cur) { nudge(cur, 7, 6, 1, 1); },
       Rects{{6, 1, 1, 1}}},
      {"width 0", 0, h, [](std::string&, std::string&) {}, std::nullopt},
      {"height 0", w, 0, [](std::string&, std::string&) {}, Rects{}},
      {"previous one byte short", w, h, [](std::string& prev, std::string&) { prev.pop_back(); }, std::nullopt},
      {"current one byte short", w, h, [](std::string&, std::string& cur) { cur.pop_back(); }, std::nullopt},
      {"bytes past the picture are not read", w, h,
       [](std::string& prev, std::string& cur) {
         prev += "abcd";
         cur += "wxyz";
       },
       Rects{}},
  };
  for (const Case& c : cases) {
    std::string previous = pattern(c.width, c.height), current = previous;
    c.edit(previous, current);
    EXPECT_EQ(changed_bands(previous, current, c.width, c.height), c.want) << c.name;
  }
}

TEST(ChangedBands, EdgesOfTheChangeAtEveryColumn) {
  // 37 pixels: rows are not a whole number of the 16-byte steps the row scan may take.
  const uint32_t w = 37, h = 4;
  const std::string base = pattern(w, h);
  for (uint32_t x = 0; x < w; ++x) {
    std::string one = base;
    nudge(one, w, x, 1, 1);
    EXPECT_EQ(changed_bands(base, one, w, h), (Rects{{x, 1, 1, 1}})) << x;
    std::string two = base;
    nudge(two, w, x, 1, 1);
    nudge(two, w, w - 1 - x, 2, 1);
    const uint32_t left = std::min(x, w - 1 - x), right = std::max(x, w - 1 - x);
    EXPECT_EQ(changed_bands(base, two, w, h), (Rects{{left, 1, right - left + 1, 2}})) << x;
  }
}

TEST(ChangedBands, HugeWidthDoesNotOverflowTheLengthCheck) {
  // width x 4 x height wraps a 64-bit product; the slices are tiny.
  const std::string tiny(64, 'x');
  EXPECT_EQ(changed_bands(tiny, tiny, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()),
            std::nullopt);
  EXPECT_EQ(changed_blocks(tiny, tiny, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max()),
            std::nullopt);
}

TEST(ChangedBlocks, Table) {
  struct Case {
    const char* name;
    uint32_t width, height;
    std::function<void(std::string& current, uint32_t width, uint32_t height)> edit;
    std::optional<Rects> want;
  };
  auto every_pixel = [](int delta) {
    return [delta](std::string& cur, uint32_t w, uint32_t h) {
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) nudge(cur, w, x, y, delta);
    };
  };
  auto block = [](uint32_t x0, uint32_t y0, uint32_t bw, uint32_t bh, int delta) {
    return [=](std::string& cur, uint32_t w, uint32_t) {
      for (uint32_t y = y0; y < y0 + bh; ++y)
        for (uint32_t x = x0; x < x0 + bw; ++x) nudge(cur, w, x, y, delta);
    };
  };
  auto pixels = [](std::vector<std::pair<uint32_t, uint32_t>> at, int delta) {
    return [=](std::string& cur, uint32_t w, uint32_t) {
      for (auto [x, y] : at) nudge(cur, w, x, y, delta);
    };
  };
  auto both = [](auto a, auto b) {
    return [=](std::string& cur, uint32_t w, uint32_t h) {
      a(cur, w, h);
      b(cur, w, h);
    };
  };
  // Eight strong pixels in one row of group 2, strip 2, over faint noise everywhere.
  std::vector<std::pair<uint32_t, uint32_t>> eight, seven;
  for (uint32_t x = 16; x < 24; ++x) eight.emplace_back(x, 20);
  seven.assign(eight.begin(), eight.end() - 1);

  const Case cases[] = {
      {"identical", 64, 48, [](std::string&, uint32_t, uint32_t) {}, Rects{}},
      {"every channel moved by 10", 200, 120, every_pixel(10), Rects{}},
      {"every channel moved by 10 at 1080p", 1920, 1080, every_pixel(10), Rects{}},
      {"one pixel moved by 120", 64, 48, pixels({{20, 20}}, 120), Rects{{16, 16, 16, 16}}},
      {"one pixel moved by 120 at the clipped corner", 40, 37, pixels({{39, 36}}, 120), Rects{{32, 32, 8, 5}}},
      {"one pixel moved by 17 in a still tile", 64, 48, pixels({{20, 20}}, 17), Rects{{16, 16, 16, 16}}},
      {"one pixel moved by 16 in a still tile", 64, 48, pixels({{20, 20}}, 16), Rects{}},
      {"tile columns 2 and 4 join", 128, 16, pixels({{40, 3}, {70, 3}}, 120), Rects{{32, 0, 48, 16}}},
      {"tile columns 2 and 5 stay apart", 128, 16, pixels({{40, 3}, {85, 3}}, 120),
       Rects{{32, 0, 16, 16}, {80, 0, 16, 16}}},
      {"a run continues down while its ends match", 128, 64,
       pixels({{40, 3}, {70, 3}, {40, 20}, {70, 20}, {40, 40}}, 120), Rects{{32, 0, 48, 32}, {32, 32, 16, 16}}},
      {"a dense change of 20 fires the windows", 128, 128, block(32, 32, 32, 32, 20), Rects{{32, 32, 32, 32}}},
      {"a mean difference of exactly 12 does not", 128, 128, block(32, 32, 32, 32, 12), Rects{}},
      {"eight strong pixels in a window over noise", 64, 64, both(every_pixel(5), pixels(eight, 41)),
       Rects{{0, 0, 32, 32}}},
      {"seven strong pixels over noise", 64, 64, both(every_pixel(5), pixels(seven, 41)), Rects{}},
      {"a lone odd last group and strip is judged alone", 33, 33, pixels({{32, 32}}, 30), Rects{{32, 32, 1, 1}}},
      {"a changed tile over 60 % of a tiny picture", 9, 9, pixels({{8, 8}}, 120), std::nullopt},
      {"everything moved strongly", 64, 48, every_pixel(120), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string previous = flat(c.width, c.height, 100, 110, 120);
    std::string current = previous;
    c.edit(current, c.width, c.height);
    EXPECT_EQ(changed_blocks(previous, current, c.width, c.height), c.want) << c.name;
  }
}

TEST(ChangedBlocks, RefusesWhatItCannotMeasure) {
  const std::string p = flat(32, 32, 1, 2, 3);
  EXPECT_EQ(changed_blocks(p, p, 0, 32), std::nullopt);
  EXPECT_EQ(changed_blocks(p, p, 32, 0), std::nullopt);
  EXPECT_EQ(changed_blocks(p.substr(1), p, 32, 32), std::nullopt);
  EXPECT_EQ(changed_blocks(p, p.substr(1), 32, 32), std::nullopt);
}

TEST(ChangedBlocks, MoreThan512ScatteredTilesGiveTheWholePicture) {
  // One strong pixel in every third tile column of every other tile row: 40 x 34 isolated tiles
  // (a sixth of the area), too many rectangles to be worth a delta.
  const uint32_t w = 1920, h = 1080;
  const std::string previous = flat(w, h, 50, 50, 50);
  std::string current = previous;
  for (uint32_t ty = 0; ty * 16 < h; ty += 2)
    for (uint32_t tx = 0; tx * 16 < w; tx += 3) nudge(current, w, tx * 16 + 5, ty * 16 + 5, 120);
  EXPECT_EQ(changed_blocks(previous, current, w, h), std::nullopt);

  // Keeping only the first 512 of them stays a list.
  current = previous;
  int left = 512;
  for (uint32_t ty = 0; ty * 16 < h && left > 0; ty += 2)
    for (uint32_t tx = 0; tx * 16 < w && left > 0; tx += 3, --left) nudge(current, w, tx * 16 + 5, ty * 16 + 5, 120);
  auto rects = changed_blocks(previous, current, w, h);
  ASSERT_TRUE(rects.has_value());
  EXPECT_EQ(rects->size(), 512u);
}

TEST(Measure, PicksTheMeasurement) {
  const uint32_t w = 32, h = 20;
  const std::string base = flat(w, h, 10, 20, 30);
  std::string one_row = base;
  nudge(one_row, w, 3, 4, 50);
  std::string all_rows = base;
  for (uint32_t y = 0; y < h; ++y) nudge(all_rows, w, 0, y, 120);

  EXPECT_EQ(measure("", 0, 0, base, w, h), Measured{});
  EXPECT_EQ(measure(base, w + 1, h, base, w, h), Measured{});
  EXPECT_EQ(measure(base, w, h - 1, base, w, h), Measured{});
  EXPECT_EQ(measure(base, w, h, base, w, h), (Measured{Measured::Kind::Bands, Rects{}}));
  EXPECT_EQ(measure(base, w, h, one_row, w, h), (Measured{Measured::Kind::Bands, Rects{{3, 4, 1, 1}}}));
  EXPECT_EQ(measure(base, w, h, all_rows, w, h), (Measured{Measured::Kind::Blocks, Rects{{0, 0, 16, 20}}}));
  EXPECT_EQ(Measured{}.plan_rects(), std::nullopt);
  EXPECT_EQ((Measured{Measured::Kind::Blocks, std::nullopt}.plan_rects()), std::nullopt);
  EXPECT_EQ((Measured{Measured::Kind::Bands, Rects{}}.plan_rects()), Rects{});
}

TEST(ClampDamage, Table) {
  struct Case {
    const char* name;
    Rect in;
    int32_t width, height;
    std::optional<Rect> want;
  };
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const Case cases[] = {
      {"inside", {1, 2, 3, 4}, 10, 10, Rect{1, 2, 3, 4}},
      {"over the right and bottom edges", {8, 9, 5, 5}, 10, 10, Rect{8, 9, 2, 1}},
      {"left of and above the picture", {neg(-5), neg(-3), 8, 5}, 10, 10, Rect{0, 0, 3, 2}},
      {"fully outside", {10, 0, 5, 5}, 10, 10, std::nullopt},
      {"fully left", {neg(-9), 0, 9, 5}, 10, 10, std::nullopt},
      {"empty", {1, 1, 0, 3}, 10, 10, std::nullopt},
      {"negative width", {5, 1, neg(-2), 3}, 10, 10, std::nullopt},
      {"end overflows and wraps", {10, 0, static_cast<uint32_t>(kMax), 5}, 100, 100, std::nullopt},
      {"from the most negative column across the plane",
       {neg(std::numeric_limits<int32_t>::min()), 0, neg(-1), 5},
       100,
       100,
       Rect{0, 0, 100, 5}},
      {"a picture of width 0", {0, 0, 5, 5}, 0, 10, std::nullopt},
      {"a picture of negative height", {0, 0, 5, 5}, 10, -10, std::nullopt},
      {"the largest picture",
       {0, 0, static_cast<uint32_t>(kMax), static_cast<uint32_t>(kMax)},
       kMax,
       kMax,
       Rect{0, 0, static_cast<uint32_t>(kMax), static_cast<uint32_t>(kMax)}},
  };
  for (const Case& c : cases) {
    const Rects got = clamp_damage({c.in}, c.width, c.height);
    EXPECT_EQ(got, c.want ? Rects{*c.want} : Rects{}) << c.name;
  }
  // Order is kept and dropped ones leave no gap.
  EXPECT_EQ(clamp_damage({{5, 5, 1, 1}, {50, 50, 1, 1}, {0, 0, 2, 2}}, 10, 10), (Rects{{5, 5, 1, 1}, {0, 0, 2, 2}}));
  EXPECT_EQ(clamp_damage({}, 10, 10), Rects{});
}

FramePlan regions(Rects r) { return FramePlan{FramePlan::Kind::Regions, std::move(r)}; }

TEST(FramePlan, Table) {
  struct Case {
    const char* name;
    std::optional<Rects> rects;
    std::optional<Rect> extra;
    bool whole;
    int32_t width, height;
    FramePlan want;
  };
  const Rect band{0, 108, 1920, 108};
  const Case cases[] = {
      {"absent list, even with a band", std::nullopt, band, false, 1920, 1080, FramePlan::whole_picture()},
      {"forced whole", Rects{{0, 0, 10, 10}}, std::nullopt, true, 1920, 1080, FramePlan::whole_picture()},
      {"empty list, no band", Rects{}, std::nullopt, false, 1920, 1080, FramePlan::nothing()},
      {"empty list with a band", Rects{}, band, false, 1920, 1080, regions({band})},
      {"empty list with a band hanging off the bottom", Rects{}, Rect{0, 1000, 1920, 108}, false, 1920, 1080,
       regions({{0, 1000, 1920, 80}})},
      {"the band comes after the regions", Rects{{5, 5, 10, 10}}, Rect{0, 0, 4, 4}, false, 1920, 1080,
       regions({{5, 5, 10, 10}, {0, 0, 4, 4}})},
      {"everything outside", Rects{{2000, 0, 10, 10}}, std::nullopt, false, 1920, 1080, FramePlan::whole_picture()},
      {"a band outside and no regions", Rects{}, Rect{0, 2000, 10, 10}, false, 1920, 1080, FramePlan::whole_picture()},
      {"exactly 60 % of the picture", Rects{{0, 0, 6, 10}}, std::nullopt, false, 10, 10, regions({{0, 0, 6, 10}})},
      {"more than 60 %", Rects{{0, 0, 6, 10}, {6, 0, 1, 1}}, std::nullopt, false, 10, 10, FramePlan::whole_picture()},
      {"overlaps count twice", Rects{{0, 0, 4, 10}, {0, 0, 3, 10}}, std::nullopt, false, 10, 10,
       FramePlan::whole_picture()},
      {"a picture of no pixels", Rects{{0, 0, 1, 1}}, std::nullopt, false, 0, 0, FramePlan::whole_picture()},
      {"one wide region is never split", Rects{{0, 0, 1900, 100}}, std::nullopt, false, 1920, 1080,
       regions({{0, 0, 1900, 100}})},
      {"narrow regions are never split", Rects{{0, 0, 16, 500}, {100, 0, 16, 500}}, std::nullopt, false, 1920, 1080,
       regions({{0, 0, 16, 500}, {100, 0, 16, 500}})},
      {"two regions of one shape do not split", Rects{{0, 0, 300, 20}, {0, 40, 300, 20}}, std::nullopt, false, 1920,
       1080, regions({{0, 0, 300, 20}, {0, 40, 300, 20}})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FramePlan::make(c.rects, c.extra, c.whole, c.width, c.height), c.want) << c.name;
  }
}

TEST(FramePlan, AWideAndATallRegionSplitIntoPiecesOf48) {
  const FramePlan plan = FramePlan::make(Rects{{0, 0, 1000, 10}, {0, 20, 10, 500}}, std::nullopt, false, 1920, 1080);
  ASSERT_EQ(plan.kind, FramePlan::Kind::Regions);
  Rects want;
  for (uint32_t k = 0; k < 20; ++k) want.push_back(Rect{48 * k, 0, 48, 10});
  want.push_back(Rect{960, 0, 40, 10});
  want.push_back(Rect{0, 20, 10, 500});
  EXPECT_EQ(plan.regions, want);
}

TEST(FramePlan, RegionCountAndStackHeightLimits) {
  // 512 one-pixel regions are a delta; 513 are the whole picture.
  Rects many;
  for (uint32_t i = 0; i < 513; ++i) many.push_back(Rect{i % 100, i / 100, 1, 1});
  EXPECT_EQ(FramePlan::make(many, std::nullopt, false, 1000, 1000).kind, FramePlan::Kind::Whole);
  many.pop_back();
  EXPECT_EQ(FramePlan::make(many, std::nullopt, false, 1000, 1000), regions(many));

  // Narrow, tall regions that stay unsplit: up to 65500 stacked rows they go out as regions; one
  // more row and the encoder could not take them.
  Rects tall{{0, 0, 10, 30000}, {20, 0, 10, 30000}, {40, 0, 10, 5500}};
  EXPECT_EQ(FramePlan::make(tall, std::nullopt, false, 1000, 30000), regions(tall));
  tall.back().height = 5501;
  EXPECT_EQ(FramePlan::make(tall, std::nullopt, false, 1000, 30000).kind, FramePlan::Kind::Whole);
  // The refresh band counts too.
  tall.back().height = 5500;
  EXPECT_EQ(FramePlan::make(tall, Rect{100, 0, 10, 1}, false, 1000, 30000).kind, FramePlan::Kind::Whole);
}

TEST(FramePlan, AHugePictureStillPlansPiecesWithinTheLimits) {
  // The widest region would need millions of candidate widths tried one by one.
  const int32_t kMax = std::numeric_limits<int32_t>::max();
  const FramePlan plan = FramePlan::make(Rects{{0, 0, 1'000'000'000, 1}, {0, 1, 16, 1}}, std::nullopt, false, kMax, 2);
  ASSERT_EQ(plan.kind, FramePlan::Kind::Regions);
  ASSERT_LE(plan.regions.size(), 512u);
  uint64_t covered = 0;
  for (const Rect& r : plan.regions) covered += uint64_t{r.width} * r.height;
  EXPECT_EQ(covered, 1'000'000'000u + 16u);
  EXPECT_EQ(plan.regions.back(), (Rect{0, 1, 16, 1}));
}

// Steps 6 to 8 of the plan written out plainly, every candidate width tried, to check the
// search that skips widths against.
Rects plainly_split(const Rects& list) {
  uint64_t widest = 0, heights = 0;
  for (const Rect& r : list) {
    widest = std::max<uint64_t>(widest, r.width);
    heights += r.height;
  }
  if (list.size() == 1 || widest <= 16) return list;
  std::optional<std::pair<uint64_t, uint64_t>> best;
  for (uint64_t o = 16; o < widest; o += 16) {
    uint64_t pieces = 0, stacked = 0;
    for (const Rect& r : list) {
      pieces += (r.width + o - 1) / o;
      stacked += r.height * ((r.width + o - 1) / o);
    }
    if (stacked > 8192 || pieces > 512) continue;
    const uint64_t cost = pieces * 1400 + o * stacked;
    if (!best || cost < best->second) best = std::pair(o, cost);
  }
  if (!best || 3 * (list.size() * 1400 + heights * widest) < 4 * best->second) return list;
  Rects out;
  for (const Rect& r : list)
    for (uint64_t k = 0; k * best->first < r.width; ++k)
      out.push_back(Rect{static_cast<uint32_t>(r.x + k * best->first), r.y,
                         static_cast<uint32_t>(std::min<uint64_t>(best->first, r.width - k * best->first)), r.height});
  return out;
}

TEST(FramePlan, SplitMatchesTryingEveryWidth) {
  // Ordinary displays, and a very wide picture where the search skips most widths.
  struct Size {
    int32_t width, height;
    int rounds, most_rects;
  };
  std::mt19937 random(37);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  for (const Size size : {Size{1920, 1080, 2000, 12}, Size{300'000, 3000, 150, 30}}) {
    const uint32_t pw = static_cast<uint32_t>(size.width), ph = static_cast<uint32_t>(size.height);
    for (int round = 0; round < size.rounds; ++round) {
      const uint32_t n = 1 + below(static_cast<uint32_t>(size.most_rects));
      Rects list;
      for (uint32_t i = 0; i < n; ++i) {
        const uint32_t w = 1 + below(below(3) == 0 ? pw : below(2) ? 1920 : 200);
        const uint32_t h = 1 + below(below(2) ? 40 : 400);
        list.push_back(Rect{below(pw - w + 1), below(ph - h + 1), w, h});
      }
      uint64_t area = 0;
      for (const Rect& r : list) area += uint64_t{r.width} * r.height;
      if (static_cast<double>(area) > 0.6 * size.width * size.height) continue;
      const Rects want = plainly_split(list);
      uint64_t stacked = 0;
      for (const Rect& r : want) stacked += r.height;
      const FramePlan got = FramePlan::make(list, std::nullopt, false, size.width, size.height);
      if (want.size() > 512 || stacked > 65500) {
        EXPECT_EQ(got.kind, FramePlan::Kind::Whole) << size.width << " round " << round;
      } else {
        EXPECT_EQ(got, regions(want)) << size.width << " round " << round;
      }
    }
  }
}

TEST(RowSpans, HoldOneSpanARowThatGrowsAndShrinksOnlyFromItsEnds) {
  RowSpans spans;
  spans.clear(100, 10);
  EXPECT_EQ(spans.area(), 0u);
  spans.add(Rect{10, 2, 20, 3});
  spans.add(Rect{50, 3, 10, 1});  // the same row again: one span over both
  spans.add(Rect{90, 9, 40, 5});  // cut to the picture
  EXPECT_EQ(spans.row(2), (std::pair<uint32_t, uint32_t>(10, 30)));
  EXPECT_EQ(spans.row(3), (std::pair<uint32_t, uint32_t>(10, 60)));
  EXPECT_EQ(spans.row(9), (std::pair<uint32_t, uint32_t>(90, 100)));
  EXPECT_EQ(spans.row(5).first, spans.row(5).second);
  spans.remove(Rect{0, 2, 30, 1});   // holds the span: gone
  spans.remove(Rect{0, 3, 20, 1});   // its left end
  spans.remove(Rect{20, 4, 80, 1});  // its right end
  spans.remove(Rect{85, 9, 5, 1});   // beside it: nothing
  spans.remove(Rect{95, 9, 1, 1});   // inside it: it stays whole
  EXPECT_EQ(spans.row(2).first, spans.row(2).second);
  EXPECT_EQ(spans.row(3), (std::pair<uint32_t, uint32_t>(20, 60)));
  EXPECT_EQ(spans.row(4), (std::pair<uint32_t, uint32_t>(10, 20)));
  EXPECT_EQ(spans.row(9), (std::pair<uint32_t, uint32_t>(90, 100)));
  EXPECT_EQ(spans.area(), 40u + 10u + 10u);
  spans.fill(100, 10);
  EXPECT_EQ(spans.area(), 1000u);
  EXPECT_TRUE(spans.fits(100, 10));
  EXPECT_FALSE(spans.fits(100, 11));
}

// A picture changed in some places, with the spans a capture source would hold for it: what it
// drew since the viewer's picture took it, less what was sent since. Measured through the
// spans, every measurement is the one that reads both pictures whole.
TEST(RowSpans, MeasuringOnlyWhereTheySayGivesTheWholePictureMeasure) {
  struct Change {
    Rect rect;
    int delta;
  };
  struct Case {
    const char* name;
    uint32_t width, height;
    std::vector<Change> changes;
    Rects more;  // also said to have changed, though nothing did (a superset)
    Rects sent;  // taken by the viewer's picture after the changes
  };
  const Case cases[] = {
      {"nothing", 200, 120, {}, {}, {}},
      {"nothing, with spans left over", 200, 120, {}, {{0, 0, 200, 120}, {30, 5, 10, 10}}, {}},
      {"one small strong change", 200, 120, {{{40, 30, 30, 10}, 90}}, {}, {}},
      {"two changes on the same rows", 200, 120, {{{5, 50, 10, 8}, 60}, {{170, 52, 20, 4}, -70}}, {}, {}},
      {"a faint change: nothing worth a tile", 200, 120, {{{0, 0, 200, 90}, 3}}, {}, {}},
      {"a strong change over most rows", 200, 120, {{{60, 0, 40, 100}, 120}}, {}, {}},
      {"everything", 200, 120, {{{0, 0, 200, 120}, 100}}, {}, {}},
      {"one pixel moved by 120", 200, 120, {{{77, 63, 1, 1}, 120}}, {}, {}},
      {"exactly 60 % of the rows", 200, 100, {{{10, 0, 5, 60}, 50}}, {}, {}},
      {"edges of an odd-sized picture", 203, 121, {{{195, 110, 8, 11}, 40}, {{0, 0, 3, 2}, -40}}, {}, {}},
      {"spans wider than the change", 203, 121, {{{100, 20, 10, 10}, 30}}, {{0, 15, 203, 30}}, {}},
      {"part of the change already sent", 200, 120, {{{20, 20, 100, 20}, 80}}, {}, {{0, 20, 60, 20}}},
      {"the whole change already sent", 200, 120, {{{20, 20, 100, 20}, 80}}, {}, {{20, 20, 100, 20}}},
      {"a send inside a span leaves it whole", 200, 120, {{{20, 20, 100, 20}, 80}}, {}, {{50, 25, 10, 5}}},
  };
  auto check = [](const std::string& name, const std::string& baseline, const std::string& current, uint32_t w,
                  uint32_t h, const RowSpans& spans) {
    SCOPED_TRACE(name);
    EXPECT_EQ(changed_bands(baseline, current, w, h, &spans), changed_bands(baseline, current, w, h));
    EXPECT_EQ(changed_blocks(baseline, current, w, h, &spans), changed_blocks(baseline, current, w, h));
    EXPECT_EQ(measure(baseline, w, h, current, w, h, &spans), measure(baseline, w, h, current, w, h));
    EXPECT_EQ(differing_tile_fraction(current, baseline, w, h, &spans),
              differing_tile_fraction(current, baseline, w, h));
  };
  for (const Case& c : cases) {
    std::string baseline = pattern(c.width, c.height);
    std::string current = baseline;
    RowSpans spans;
    spans.clear(c.width, c.height);
    for (const Change& change : c.changes) {
      for (uint32_t y = change.rect.y; y < change.rect.y + change.rect.height; ++y) {
        for (uint32_t x = change.rect.x; x < change.rect.x + change.rect.width; ++x) {
          nudge(current, c.width, x, y, change.delta);
        }
      }
      spans.add(change.rect);
    }
    for (const Rect& r : c.more) spans.add(r);
    for (const Rect& r : c.sent) {
      for (uint32_t y = r.y; y < r.y + r.height; ++y) {
        const size_t at = (size_t{y} * c.width + r.x) * 4;
        baseline.replace(at, size_t{r.width} * 4, current, at, size_t{r.width} * 4);
      }
      spans.remove(r);
    }
    check(c.name, baseline, current, c.width, c.height, spans);
    // Spans of another size are not used.
    RowSpans other;
    other.clear(c.width + 1, c.height);
    check(std::string(c.name) + ", spans of another size", baseline, current, c.width, c.height, other);
  }

  // Random changes, sends and leftovers.
  std::mt19937 random(91);
  auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  const uint32_t w = 97, h = 61;
  for (int round = 0; round < 300; ++round) {
    std::string baseline = pattern(w, h);
    std::string current = baseline;
    RowSpans spans;
    spans.clear(w, h);
    auto any_rect = [&] {
      const uint32_t rw = 1 + below(below(4) == 0 ? w : 20), rh = 1 + below(below(4) == 0 ? h : 12);
      return Rect{below(w - rw + 1), below(h - rh + 1), rw, rh};
    };
    for (uint32_t i = below(6); i > 0; --i) {
      const Rect r = any_rect();
      const int delta = static_cast<int>(below(200)) - 100;
      for (uint32_t y = r.y; y < r.y + r.height; ++y) {
        for (uint32_t x = r.x; x < r.x + r.width; ++x) nudge(current, w, x, y, delta);
      }
      spans.add(r);
    }
    for (uint32_t i = below(3); i > 0; --i) {
      const Rect r = any_rect();
      for (uint32_t y = r.y; y < r.y + r.height; ++y) {
        const size_t at = (size_t{y} * w + r.x) * 4;
        baseline.replace(at, size_t{r.width} * 4, current, at, size_t{r.width} * 4);
      }
      spans.remove(r);
    }
    check(fmt::format("round {}", round), baseline, current, w, h, spans);
  }
}

}  // namespace
}  // namespace korvan::screen::capture
