#include "screen/stream_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvan::screen::capture {
namespace {

TEST(LatencyHistogram, Percentiles) {
  LatencyHistogram empty;
  EXPECT_EQ(empty.percentile(50), std::nullopt);

  LatencyHistogram one;
  one.record(120);
  EXPECT_EQ(one.percentile(50), 120u);  // bucket of 125, never above the largest seen
  EXPECT_EQ(one.percentile(90), 120u);

  LatencyHistogram two;
  two.record(5);
  two.record(30);
  EXPECT_EQ(two.percentile(50), 10u);  // the bound of the first bucket
  EXPECT_EQ(two.percentile(90), 30u);

  // Past the last bound: the largest seen.
  LatencyHistogram slow;
  slow.record(4);
  slow.record(6000);
  slow.record(9000);
  EXPECT_EQ(slow.percentile(34), 9000u);
  EXPECT_EQ(slow.percentile(33), 10u);
  EXPECT_EQ(slow.buckets()[24], 2u);
  EXPECT_EQ(slow.largest(), 9000u);

  // Ranks are kept within 1 and the count, whatever the percentage.
  for (double p : {0.0, -5.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(slow.percentile(p), 10u) << p;
  }
  for (double p : {100.0, 250.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(slow.percentile(p), 9000u) << p;
  }
}

TEST(LatencyHistogram, BucketBoundsAreInclusive) {
  LatencyHistogram h;
  for (uint64_t ms : {0u, 10u, 11u, 100u, 101u, 5000u, 5001u}) h.record(ms);
  const auto& b = h.buckets();
  EXPECT_EQ(b[0], 2u);   // 0 and 10
  EXPECT_EQ(b[1], 1u);   // 11
  EXPECT_EQ(b[9], 1u);   // 100
  EXPECT_EQ(b[10], 1u);  // 101
  EXPECT_EQ(b[23], 1u);  // 5000
  EXPECT_EQ(b[24], 1u);  // 5001
  h.record(std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(h.largest(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(h.percentile(100), std::numeric_limits<uint64_t>::max());
}

TEST(AmbientHold, Measured) {
  const Measured bands{Measured::Kind::Bands, std::vector<Rect>{}};
  const Measured blocks{Measured::Kind::Blocks, std::nullopt};
  const Measured none{};
  struct Case {
    const char* name;
    AmbientHold before;
    uint8_t mode;
    std::optional<Measured> measurement;
    uint8_t want;
    AmbientHold after;
  };
  const AmbientHold spell{4, 0, true, true};
  const Case cases[] = {
      {"bands, normal", {3, 0, false, false}, AmbientHold::kNormal, bands, AmbientHold::kNormal, {0, 0, false, false}},
      {"bands end a spell", spell, AmbientHold::kSpellInForce, bands, AmbientHold::kEnded, {0, 0, false, false}},
      {"blocks, normal",
       {3, 0, false, false},
       AmbientHold::kNormal,
       blocks,
       AmbientHold::kNormal,
       {4, 0, false, false}},
      {"blocks keep a spell", spell, AmbientHold::kSpellInForce, blocks, AmbientHold::kAmbient, {5, 0, true, true}},
      {"the fourth blocks in a row make a spell's picture",
       {3, 0, true, false},
       AmbientHold::kSpellInForce,
       blocks,
       AmbientHold::kAmbient,
       {4, 0, true, false}},
      {"a short run ends a spell",
       {2, 0, true, true},
       AmbientHold::kSpellInForce,
       blocks,
       AmbientHold::kEnded,
       {3, 0, false, false}},
      {"no baseline leaves the run", spell, AmbientHold::kSpellInForce, none, AmbientHold::kAmbient, spell},
      {"a keyframe measures nothing",
       {2, 0, true, true},
       AmbientHold::kSpellInForce,
       std::nullopt,
       AmbientHold::kEnded,
       {2, 0, false, false}},
      {"the run saturates",
       {std::numeric_limits<uint32_t>::max(), 7, true, true},
       AmbientHold::kSpellInForce,
       blocks,
       AmbientHold::kAmbient,
       {std::numeric_limits<uint32_t>::max(), 7, true, true}},
  };
  for (const Case& c : cases) {
    AmbientHold hold = c.before;
    EXPECT_EQ(hold.measured(c.mode, c.measurement), c.want) << c.name;
    EXPECT_EQ(hold.wholesale_run, c.after.wholesale_run) << c.name;
    EXPECT_EQ(hold.still_polls, c.after.still_polls) << c.name;
    EXPECT_EQ(hold.ambient, c.after.ambient) << c.name;
    EXPECT_EQ(hold.held, c.after.held) << c.name;
  }
}

}  // namespace
}  // namespace korvan::screen::capture
