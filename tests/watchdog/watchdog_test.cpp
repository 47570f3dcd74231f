#include "watchdog/watchdog.h"

#include <gtest/gtest.h>

#include "base/log.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::watchdog {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr uint32_t kOwnPid = 4242;

struct EnvCase {
  const char* name;
  std::optional<std::string_view> usec;
  std::optional<std::string_view> pid;
  std::optional<Settings> want;
};

class Environment : public ::testing::TestWithParam<EnvCase> {};

TEST_P(Environment, ArmsOrStaysOff) {
  const EnvCase& c = GetParam();
  EXPECT_EQ(settings_from(c.usec, c.pid, kOwnPid), c.want);
}

Settings armed(uint64_t usec, int64_t period_ns, uint64_t limit) { return Settings{usec, nanoseconds(period_ns), limit}; }

INSTANTIATE_TEST_SUITE_P(
    Table, Environment,
    ::testing::Values(
        EnvCase{"thirty_seconds_no_pid", "30000000", std::nullopt, armed(30'000'000, 15'000'000'000, 60)},
        EnvCase{"one_and_a_half_seconds", "1500000", std::nullopt, armed(1'500'000, 750'000'000, 3)},
        EnvCase{"leading_plus", "+20000000", std::nullopt, armed(20'000'000, 10'000'000'000, 40)},
        EnvCase{"one_microsecond", "1", std::nullopt, armed(1, 500, 0)},
        EnvCase{"odd_microseconds_exact_period", "3", std::nullopt, armed(3, 1'500, 0)},
        EnvCase{"limit_rounds_down", "999999", std::nullopt, armed(999'999, 499'999'500, 1)},
        EnvCase{"own_pid", "30000000", "4242", armed(30'000'000, 15'000'000'000, 60)},
        EnvCase{"own_pid_with_plus", "30000000", "+4242", armed(30'000'000, 15'000'000'000, 60)},
        EnvCase{"largest_interval", "18446744073709551615", std::nullopt,
                armed(UINT64_MAX, INT64_MAX, 36'893'488'147'419)},
        EnvCase{"unset", std::nullopt, std::nullopt, std::nullopt},
        EnvCase{"zero", "0", std::nullopt, std::nullopt},
        EnvCase{"plus_zero", "+0", std::nullopt, std::nullopt},
        EnvCase{"negative", "-5", std::nullopt, std::nullopt},
        EnvCase{"lone_plus", "+", std::nullopt, std::nullopt},
        EnvCase{"empty", "", std::nullopt, std::nullopt},
        EnvCase{"unit_suffix", "12ms", std::nullopt, std::nullopt},
        EnvCase{"spaces", " 30000000", std::nullopt, std::nullopt},
        EnvCase{"double_plus", "++30000000", std::nullopt, std::nullopt},
        EnvCase{"overflow", "18446744073709551616", std::nullopt, std::nullopt},
        EnvCase{"not_utf8", "3\xff", std::nullopt, std::nullopt},
        EnvCase{"other_pid", "30000000", "1", std::nullopt},
        EnvCase{"pid_not_a_number", "30000000", "abc", std::nullopt},
        EnvCase{"pid_empty", "30000000", "", std::nullopt},
        EnvCase{"pid_over_32_bits", "30000000", "4294971538", std::nullopt},  // 2^32 + 4242
        EnvCase{"pid_bad_usec_bad", "0", "4242", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseNumber, StopsAtTheGivenMaximum) {
  EXPECT_EQ(parse_number("4294967295", UINT32_MAX), 4294967295u);
  EXPECT_EQ(parse_number("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(parse_number("00000000000000000000000042", UINT32_MAX), 42u);
}

class Staleness : public ::testing::Test {
 protected:
  ManualClock clock;
  log::Capture capture;
  const std::string error_60 =
      "agent loop has not run for over 60s; withholding the watchdog ping so systemd restarts this process";
};

TEST_F(Staleness, ReportsOnlyStrictlyOverTheLimitAndAtEveryTickWhileStale) {
  Liveness liveness(clock);
  clock.advance(seconds(60));
  EXPECT_FALSE(check(liveness, clock, 60));  // exactly 60 s ago
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(check(liveness, clock, 60));  // still 60 whole seconds
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(check(liveness, clock, 60));  // 61 s ago
  clock.advance(seconds(15));
  EXPECT_TRUE(check(liveness, clock, 60));
  liveness.stamp(clock);
  EXPECT_FALSE(check(liveness, clock, 60));
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"ERROR", error_60}, {"ERROR", error_60}}));
}

TEST_F(Staleness, StampInTheFutureCountsAsFresh) {
  Liveness liveness(clock);
  clock.set_system(clock.system_now() - seconds(3600));
  EXPECT_FALSE(check(liveness, clock, 0));
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Staleness, ClockBefore1970SkipsTheTickAndStampsZero) {
  clock.set_system(Clock::SystemPoint(-seconds(10)));
  Liveness liveness(clock);
  EXPECT_EQ(liveness.last_stamp(), 0u);
  EXPECT_FALSE(check(liveness, clock, 0));
  clock.set_system(Clock::SystemPoint(seconds(100)));
  EXPECT_TRUE(check(liveness, clock, 60));  // stamped 0, now 100
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(LivenessHandle, CopiesShareTheStamp) {
  ManualClock clock;
  Liveness kept(clock);
  Liveness given = kept;
  uint64_t first = kept.last_stamp();
  clock.advance(seconds(5));
  kept.stamp(clock);
  EXPECT_EQ(given.last_stamp(), first + 5);
}

}  // namespace
}  // namespace korvan::watchdog
