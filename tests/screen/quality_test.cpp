#include "screen/quality.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/log/capture.h"

namespace korvan::screen::capture {
namespace {

struct Step {
  uint8_t quality;
  uint32_t scale;
  uint64_t interval;
};

void expect(const AdaptiveQuality& q, Step want, const std::string& where) {
  EXPECT_EQ(q.quality, want.quality) << where;
  EXPECT_EQ(q.scale, want.scale) << where;
  EXPECT_EQ(q.interval, want.interval) << where;
}

TEST(AdaptiveQuality, StartsAtFullQualityAndTenPicturesASecond) {
  const AdaptiveQuality q;
  EXPECT_EQ(q.average_bytes, 0);
  EXPECT_EQ(q.budget, 2'000'000u);
  expect(q, {80, 1, 100}, "start");
  EXPECT_EQ(q.reported_interval, 100u);
  EXPECT_FALSE(q.saved.has_value());
  EXPECT_FALSE(q.restored);
  EXPECT_EQ(q.whole_run + q.delta_run + q.over_budget_run + q.frames_since_report + q.reports, 0u);
}

TEST(AdaptiveQuality, PicturesWithinTheBudgetKeepTheInterval) {
  AdaptiveQuality q;
  q.observe(100'000, false);  // 50 ms at the budget
  EXPECT_EQ(q.average_bytes, 100'000);
  expect(q, {80, 1, 100}, "first picture");
  q.observe(600'000, false);  // average 0.8 x 100,000 + 0.2 x 600,000 = 200,000: 100 ms
  EXPECT_DOUBLE_EQ(q.average_bytes, 200'000);
  expect(q, {80, 1, 100}, "second picture");
  q.observe(1'100'000, false);  // average 380,000: 190 ms
  expect(q, {80, 1, 190}, "third picture");
}

TEST(AdaptiveQuality, OverBudgetDeltasLowerQualityThenScale) {
  AdaptiveQuality q;
  const std::vector<Step> want = {
      {80, 1, 333}, {80, 1, 333}, {80, 1, 333},  // three pictures in a row are tolerated
      {75, 1, 333}, {70, 1, 333}, {65, 1, 333}, {60, 1, 333}, {55, 1, 333},
      {50, 1, 333}, {45, 1, 333}, {40, 1, 333}, {35, 1, 333},  // the floor
      {35, 2, 333}, {35, 3, 333},                              // then the divisor
      {35, 3, 333}, {35, 3, 333},                              // and nothing further
  };
  for (size_t i = 0; i < want.size(); ++i) {
    q.observe(1'000'000, false);  // 500 ms a picture
    expect(q, want[i], "picture " + std::to_string(i + 1));
  }
  EXPECT_EQ(q.over_budget_run, want.size());

  // Back within budget: the divisor comes back first, a step per picture, then the quality.
  AdaptiveQuality back = q;
  back.average_bytes = 0;
  back.observe(100'000, false);  // 50 ms: at 1/2 it would be 112.5
  EXPECT_EQ(back.over_budget_run, 0u);
  expect(back, {35, 2, 100}, "in budget 1");
  back.observe(100'000, false);  // at full size 200
  expect(back, {35, 1, 100}, "in budget 2");
  for (uint8_t quality : {40, 45, 50, 55, 60, 65, 70, 75, 80, 80}) {
    back.observe(100'000, false);
    expect(back, {quality, 1, 100}, "quality back to " + std::to_string(quality));
  }
}

TEST(AdaptiveQuality, QualityStepsUpToEightyFromAnyValue) {
  AdaptiveQuality q;
  q.quality = 77;
  q.observe(10'000, false);
  EXPECT_EQ(q.quality, 80);
  q.quality = 1;
  q.observe(10'000, false);
  EXPECT_EQ(q.quality, 6);
}

TEST(AdaptiveQuality, WholeRunsSaveAndRegionsOrStillPollsGiveBack) {
  for (bool by_still_polls : {false, true}) {
    const std::string how = by_still_polls ? "still polls" : "region pictures";
    AdaptiveQuality q;
    for (int i = 0; i < 3; ++i) q.observe(100'000, true);
    EXPECT_FALSE(q.saved.has_value()) << how;
    q.observe(100'000, true);
    ASSERT_TRUE(q.saved.has_value()) << how;
    EXPECT_EQ(*q.saved, (std::pair<uint8_t, uint32_t>(80, 1))) << how;
    EXPECT_EQ(q.whole_run, 4u);

    // The run lowered quality and raised the divisor meanwhile (as a slow link would).
    q.quality = 50;
    q.scale = 2;
    for (int i = 0; i < 3; ++i) {
      by_still_polls ? q.observe_still() : q.observe(1'000, false);
      EXPECT_TRUE(q.saved.has_value()) << how << " " << i;
      EXPECT_FALSE(q.restored) << how << " " << i;
    }
    EXPECT_EQ(q.whole_run, 0u);
    by_still_polls ? q.observe_still() : q.observe(1'000, false);
    EXPECT_FALSE(q.saved.has_value()) << how;
    EXPECT_TRUE(q.restored) << how;
    EXPECT_EQ(q.quality, 80) << how;
    EXPECT_EQ(q.scale, 1u) << how;
  }
}

TEST(AdaptiveQuality, GivingBackKeepsWhatIsBetterNow) {
  AdaptiveQuality q;
  q.saved = std::pair<uint8_t, uint32_t>(60, 3);
  q.quality = 70;
  q.scale = 2;
  q.delta_run = 3;
  q.observe_still();
  EXPECT_EQ(q.quality, 70);
  EXPECT_EQ(q.scale, 2u);
  EXPECT_TRUE(q.restored);
}

TEST(AdaptiveQuality, AWholeRunKeepsQualityAndGivesUpFrameRate) {
  AdaptiveQuality q;
  for (int i = 0; i < 3; ++i) q.observe(400'000, true);  // 200 ms
  expect(q, {80, 1, 200}, "before the run counts");
  q.observe(400'000, true);  // saved now: the cap is 150
  ASSERT_TRUE(q.saved.has_value());
  expect(q, {80, 1, 150}, "run of four");
  q.observe(400'000, true);
  q.observe(400'000, true);
  expect(q, {80, 1, 150}, "run of six");
  // The fourth over the cap lowers quality, down to 50 only.
  for (uint8_t quality : {75, 70, 65, 60, 55, 50}) {
    q.observe(400'000, true);
    EXPECT_EQ(q.quality, quality);
  }
  // At 50 the run no longer keeps quality: 200 ms is within 333, and 200 is not below 105, so
  // the quality stays.
  expect(q, {50, 1, 200}, "at 50");
  q.observe(400'000, true);
  expect(q, {50, 1, 200}, "after 50");
  EXPECT_EQ(q.over_budget_run, 0u);
}

TEST(AdaptiveQuality, CountersSaturate) {
  const uint32_t kMax = std::numeric_limits<uint32_t>::max();
  AdaptiveQuality q;
  q.whole_run = kMax;
  q.frames_since_report = kMax;
  q.observe(1'000, true);
  EXPECT_EQ(q.whole_run, kMax);
  EXPECT_TRUE(q.saved.has_value());  // still a run
  q.delta_run = kMax;
  q.reports = kMax;
  q.observe_still();
  EXPECT_EQ(q.delta_run, kMax);
  EXPECT_EQ(q.reports, kMax);  // the give-back was reported
  EXPECT_EQ(q.frames_since_report, 0u);
  q.over_budget_run = kMax;
  q.observe(100'000'000, false);
  EXPECT_EQ(q.over_budget_run, kMax);
  EXPECT_EQ(q.quality, 75);  // one step a picture while the run lasts
}

TEST(AdaptiveQuality, AZeroBudgetDoesNotBreakTheInterval) {
  AdaptiveQuality q;
  q.budget = 0;
  q.observe_still();  // 0 / 0: not a number
  EXPECT_EQ(q.interval, 100u);
  q.observe(1'000, false);  // infinite need
  EXPECT_EQ(q.interval, 333u);
  AdaptiveQuality huge;
  huge.observe(std::numeric_limits<uint64_t>::max(), false);
  EXPECT_EQ(huge.interval, 333u);
}

TEST(AdaptiveQuality, ReportLines) {
  log::Capture cap;
  AdaptiveQuality calm;
  calm.observe(100'000, false);
  EXPECT_TRUE(cap.lines().empty()) << "nothing changed";

  AdaptiveQuality q;
  for (int i = 0; i < 3; ++i) q.observe(1'000'000, false);
  EXPECT_TRUE(cap.lines().empty()) << "the interval moved, but only three pictures passed";
  q.observe(1'000'000, false);
  EXPECT_EQ(cap.lines(),
            (std::vector<log::Line>{{"INFO",
                                     "Frame budget: quality 80 -> 75, scale 1/1 -> 1/1, interval 100ms -> 333ms "
                                     "(last frame 1000000 bytes, average 1000000 bytes)"}}));
  EXPECT_EQ(q.reported_interval, 333u);
  EXPECT_EQ(q.frames_since_report, 0u);
  EXPECT_EQ(q.reports, 1u);

  // A run of whole pictures says so.
  cap.clear();
  AdaptiveQuality w;
  for (int i = 0; i < 4; ++i) w.observe(100'000, true);
  EXPECT_EQ(cap.lines(),
            (std::vector<log::Line>{{"INFO",
                                     "Frame budget: quality 80 -> 80, scale 1/1 -> 1/1, interval 100ms -> 100ms, "
                                     "whole frames in a row: quality before frame rate (last frame 100000 bytes, "
                                     "average 100000 bytes)"}}));
  cap.clear();
  for (int i = 0; i < 4; ++i) w.observe_still();
  EXPECT_EQ(cap.lines(),
            (std::vector<log::Line>{{"INFO",
                                     "Frame budget: quality 80 -> 80, scale 1/1 -> 1/1, interval 100ms -> 100ms "
                                     "(the screen is still, average 100000 bytes)"}}));
}

TEST(AdaptiveQuality, AnIntervalDriftIsReportedEveryFiftyPictures) {
  log::Capture cap;
  AdaptiveQuality q;
  for (int i = 0; i < 49; ++i) q.observe(300'000, false);  // 150 ms: 50 more than reported
  EXPECT_TRUE(cap.lines().empty());
  q.observe(300'000, false);
  EXPECT_EQ(cap.lines(),
            (std::vector<log::Line>{{"INFO",
                                     "Frame budget: quality 80 -> 80, scale 1/1 -> 1/1, interval 100ms -> 150ms "
                                     "(last frame 300000 bytes, average 300000 bytes)"}}));

  // A drift of exactly 24 ms is never worth a line.
  cap.clear();
  AdaptiveQuality small;
  for (int i = 0; i < 120; ++i) small.observe(248'000, false);  // 124 ms
  EXPECT_EQ(small.interval, 124u);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(small.frames_since_report, 120u);
}

}  // namespace
}  // namespace korvan::screen::capture
