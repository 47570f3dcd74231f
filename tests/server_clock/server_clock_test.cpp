#include "server_clock/server_clock.h"

#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "base/log.h"

#include "support/log/capture.h"

namespace korvan::server_clock {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Sample {
  const char* name;
  int64_t server;
  int64_t sent;
  int64_t arrived;
  std::optional<int64_t> offset;  // nullopt: ignored
};

class OffsetTable : public ::testing::TestWithParam<Sample> {};

TEST_P(OffsetTable, FirstSampleSetsOrLeavesTheEstimate) {
  const Sample& s = GetParam();
  ServerClock clock;
  clock.observe(s.server, s.sent, s.arrived);
  EXPECT_EQ(clock.offset_ms(), s.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Samples, OffsetTable,
    ::testing::Values(
        Sample{"instant_answer", 1'000'500, 1'000'000, 1'000'000, 500},
        Sample{"midpoint_rounds_down", 11'001, 1'000, 1'003, 10'000},
        Sample{"server_behind", 1'000, 5'000, 5'010, -4'005},
        Sample{"round_trip_exactly_5000_used", 10'000, 1'000, 6'000, 6'500},
        Sample{"round_trip_5001_ignored", 10'000, 1'000, 6'001, std::nullopt},
        Sample{"arrival_before_sending_ignored", 10'000, 1'000, 999, std::nullopt},
        Sample{"server_time_zero_ignored", 0, 1'000, 1'000, std::nullopt},
        Sample{"server_time_negative_ignored", -1, 1'000, 1'000, std::nullopt},
        Sample{"local_clock_before_1970", 1'700'000'000'000, 0, 0, 1'700'000'000'000},
        Sample{"round_trip_overflows", 1, kMin, kMax, std::nullopt},
        Sample{"round_trip_overflows_backwards", 1, kMax, kMin, std::nullopt},
        Sample{"offset_overflows", kMax, -2, -2, std::nullopt},
        Sample{"offset_just_fits", kMax, 0, 0, kMax},
        Sample{"extreme_sent_and_arrival", 1, kMin, kMin + 4'000, 1 - (kMin + 2'000)},
        Sample{"server_max_local_max", kMax, kMax, kMax, 0},
        Sample{"offset_of_smallest_magnitude", 1, kMax - 10, kMax, 1 - (kMax - 5)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerClock, UnusableSampleKeepsThePreviousEstimate) {
  ServerClock clock;
  clock.observe(2'000, 1'000, 1'000);
  clock.observe(9'000, 1'000, 6'001);  // round trip 5001
  clock.observe(9'000, 1'000, 999);    // arrival before sending
  clock.observe(0, 1'000, 1'000);
  EXPECT_EQ(clock.offset_ms(), 1'000);
  clock.observe(500, 1'000, 1'000);  // no averaging: the last usable sample wins
  EXPECT_EQ(clock.offset_ms(), -500);
}

TEST(ServerClock, SharedStartsUnknown) {
  // No code in this test program feeds SHARED.
  EXPECT_EQ(SHARED.offset_ms(), std::nullopt);
  EXPECT_FALSE(SHARED.skewed());
}

TEST(ServerClockLog, WarnsWhenSkewedAndOnceAgainWhenBack) {
  log::Capture capture;
  ServerClock clock;
  clock.observe(11'001, 1'000, 1'003);  // +10000 ms: exactly at the limit
  clock.observe(11'002, 1'000, 1'003);  // still skewed: no second line
  clock.observe(10'000, 1'000, 1'003);  // +8999 ms: back
  // A later sample with +9999 must log nothing: not skewed, and not coming back.
  clock.observe(11'000, 1'000, 1'003);
  std::vector<log::Line> want = {
      {"WARN",
       "This host's clock is behind the server's by 10.0s. Screen sessions allow for it, but the clock is not "
       "being kept, and the times in this log are out by as much"},
      {"INFO", "This host's clock is within 9.0s of the server's again"},
  };
  EXPECT_EQ(capture.lines(), want);
  EXPECT_TRUE(clock.offset_ms() == 9'999);
  EXPECT_FALSE(clock.skewed());
}

TEST(ServerClockLog, FiguresAndDirection) {
  log::Capture capture;
  ServerClock clock;
  clock.observe(100'000 - 12'345, 100'000, 100'000);  // ahead of the server
  clock.observe(100'000 + 9'999, 100'000, 100'000);
  clock.observe(100'000 + 3'600'000, 100'000, 100'000);
  std::vector<log::Line> want = {
      {"WARN",
       "This host's clock is ahead of the server's by 12.3s. Screen sessions allow for it, but the clock is not "
       "being kept, and the times in this log are out by as much"},
      {"INFO", "This host's clock is within 10.0s of the server's again"},
      {"WARN",
       "This host's clock is behind the server's by 3600.0s. Screen sessions allow for it, but the clock is not "
       "being kept, and the times in this log are out by as much"},
  };
  EXPECT_EQ(capture.lines(), want);
}

TEST(ServerClockLog, CalmFirstSampleAndUnusableSamplesLogNothing) {
  log::Capture capture;
  ServerClock clock;
  clock.observe(10'000, 1'000, 1'000);   // +9000: calm start
  clock.observe(99'000, 1'000, 6'001);   // would be skewed, but the round trip is too long
  clock.observe(0, 1'000, 1'000);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(clock.skewed());
}

}  // namespace
}  // namespace korvan::server_clock
