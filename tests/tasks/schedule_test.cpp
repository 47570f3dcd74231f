#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "support/log/capture.h"
#include "tasks/cron.h"
#include "tasks/schedule.h"

namespace korvan::tasks::schedule {
namespace {

using namespace std::chrono;

// "YYYY-MM-DD hh:mm:ss" (optionally ".ffffff") as a UTC instant.
UtcTime at(const std::string& text) {
  int y, mo, d, h, mi, s;
  long micros = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%ld", &y, &mo, &d, &h, &mi, &s, &micros) < 6) {
    ADD_FAILURE() << "bad time " << text;
  }
  return UtcTime(sys_days(year(y) / mo / d)) + hours(h) + minutes(mi) + seconds(s) + microseconds(micros);
}

// Monday 14 December 2026, a quarter of a second past 10:00.
const UtcTime kNow = at("2026-12-14 10:00:00.250000");

struct IntervalCase {
  std::string rest;
  std::optional<uint64_t> seconds;
};

TEST(IntervalSchedule, ReadsPartsExactlyAndRefusesWhatItCannotRead) {
  const IntervalCase cases[] = {
      {"90s", 90},
      {"1h30m", 5'400},
      {"1.5h", 5'400},
      {" 2d ", 172'800},
      {"\t2d\n", 172'800},
      {"5m30", 300},  // digits left at the end are ignored
      {"4.35h", 15'660},  // a double would give 15,659.999...
      {"0.1h", 360},
      {"1.m", 60},
      {".5m", 30},
      {"1.5s", 1},  // the fraction of a second is dropped
      {"1.99999999999999999999999999999999999m", 119},
      {"0.00000000000000000000000000000000001d1s", 1},
      {"1d1d", 172'800},
      {"9223372036854775s", kMaxIntervalSeconds},
      {"300", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0s", std::nullopt},
      {"0.5s", std::nullopt},  // cut to 0 s: a total of 0
      {"1H", std::nullopt},
      {"5m 30s", std::nullopt},
      {"1..5m", std::nullopt},
      {".s", std::nullopt},
      {"s", std::nullopt},
      {"5w", std::nullopt},
      {"-5m", std::nullopt},
      {"+5m", std::nullopt},
      {"1e3s", std::nullopt},
      {std::string("5m\0", 3), std::nullopt},
      {"5m\xff", std::nullopt},
      {"5\xc3\xa9", std::nullopt},
      {"9223372036854776s", std::nullopt},
      {"106751991167301d", std::nullopt},
      {"99999999999999999999999999999999999999999999d", std::nullopt},  // saturates, never wraps
      {"18446744073709551616s", std::nullopt},  // 2^64 would wrap to 0
      {"18446744073709551617s", std::nullopt},  // and this to 1
      {"9223372036854775s1s", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(interval_seconds(c.rest), c.seconds) << '"' << c.rest << '"';
  }
}

TEST(IntervalSchedule, NextRunIsNowPlusTheIntervalWithItsFraction) {
  EXPECT_EQ(next_run("interval:90s", kNow), kNow + seconds(90));
  EXPECT_EQ(next_run("interval: 2d", kNow), kNow + hours(48));
  // Only lower-case "interval:" makes an interval; anything else is read as cron.
  log::Capture capture;
  EXPECT_EQ(next_run("Interval:5m", kNow), std::nullopt);
  EXPECT_EQ(capture.count("Failed to parse cron expression 'Interval:5m': expected 5 or 6 fields, found 1"), 1u);
  EXPECT_EQ(next_run("interval:", kNow), std::nullopt);
  EXPECT_EQ(capture.lines().size(), 1u);  // an invalid interval writes nothing
}

TEST(IntervalSchedule, ANextRunPastTheLastNameableDateIsNone) {
  EXPECT_EQ(next_run("interval:9223372036854775s", kNow), std::nullopt);
  EXPECT_EQ(next_run("interval:12000000d", kNow), std::nullopt);  // about the year 34,880
  auto far = next_run("interval:11000000d", kNow);                 // about the year 32,143
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, kNow + days(11'000'000));
  EXPECT_EQ(next_run("interval:1s", latest()), std::nullopt);
  EXPECT_TRUE(representable(unix_seconds(*far)));
  EXPECT_FALSE(representable(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(representable(std::numeric_limits<int64_t>::min()));
}

struct CronCase {
  std::string expression;
  std::string now;
  std::optional<std::string> next;  // utc_text form
};

TEST(CronSchedule, NextTimeIsTheFirstMatchingSecondStrictlyAfterNow) {
  const std::string now = "2026-12-14 10:00:00.250000";  // a Monday
  const CronCase cases[] = {
      {"*/5 * * * *", now, "2026-12-14 10:05:00 UTC"},
      {"30 */5 * * * *", now, "2026-12-14 10:00:30 UTC"},
      {"0 9 * * mon-fri", now, "2026-12-15 09:00:00 UTC"},
      {"0 9 * * MON-FRI", "2026-12-18 09:00:00", "2026-12-21 09:00:00 UTC"},  // Friday to Monday
      {"*/5 * * * *", "2026-12-14 10:05:00", "2026-12-14 10:10:00 UTC"},      // never now itself
      {"* * * * * *", "2026-12-31 23:59:59.999999", "2027-01-01 00:00:00 UTC"},
      {"1,2-4/2,*/30 * * * * *", now, "2026-12-14 10:00:01 UTC"},
      {"  \t*/5   *\t* * *  ", now, "2026-12-14 10:05:00 UTC"},
      {"0 0 * * 0", now, "2026-12-20 00:00:00 UTC"},
      {"0 0 * * 7", now, "2026-12-20 00:00:00 UTC"},  // 7 is Sunday too
      {"0 0 * * 5-7", now, "2026-12-18 00:00:00 UTC"},
      {"0 0 ? * SUN", now, "2026-12-20 00:00:00 UTC"},
      {"0 0 * dec,Jan sat", now, "2026-12-19 00:00:00 UTC"},
      {"0 0 1/10 * *", now, "2026-12-21 00:00:00 UTC"},
      // Leap years and short months.
      {"0 0 29 2 *", now, "2028-02-29 00:00:00 UTC"},
      {"0 0 31 * *", "2027-01-31 12:00:00", "2027-03-31 00:00:00 UTC"},
      {"0 0 L * *", now, "2026-12-31 00:00:00 UTC"},
      {"0 0 L * *", "2027-02-01 00:00:00", "2027-02-28 00:00:00 UTC"},
      {"0 0 L * *", "2028-02-01 00:00:00", "2028-02-29 00:00:00 UTC"},
      {"0 0 L 2 *", "2100-01-01 00:00:00", "2100-02-28 00:00:00 UTC"},  // 2100 is no leap year
      {"0 0 29 2 *", "2096-03-01 00:00:00", "2104-02-29 00:00:00 UTC"},
      // The nearest weekday stays inside its month.
      {"0 0 1W * *", "2027-04-20 00:00:00", "2027-05-03 00:00:00 UTC"},   // 1 May is a Saturday
      {"0 0 15W * *", "2027-05-01 00:00:00", "2027-05-14 00:00:00 UTC"},  // a Saturday: Friday
      {"0 0 15W * *", "2027-08-01 00:00:00", "2027-08-16 00:00:00 UTC"},  // a Sunday: Monday
      {"0 0 31W * *", "2027-01-20 00:00:00", "2027-01-29 00:00:00 UTC"},  // last day, a Sunday
      {"0 0 31W * *", "2027-02-01 00:00:00", "2027-03-31 00:00:00 UTC"},  // no 31st in February
      {"0 0 15w * *", "2027-08-01 00:00:00", "2027-08-16 00:00:00 UTC"},
      // The last and the n-th weekday of a month.
      {"0 0 * * 5L", now, "2026-12-25 00:00:00 UTC"},
      {"0 0 * * friL", now, "2026-12-25 00:00:00 UTC"},
      {"0 0 * * 1#5", now, "2027-03-29 00:00:00 UTC"},  // December 2026 has four Mondays
      {"0 0 * * 1#2", now, "2027-01-11 00:00:00 UTC"},
      {"0 0 * * 7#1", now, "2027-01-03 00:00:00 UTC"},
      // Both day fields restricted: either one matches.
      {"0 0 13 * fri", now, "2026-12-18 00:00:00 UTC"},
      {"0 0 15 * fri", now, "2026-12-15 00:00:00 UTC"},
      {"0 0 L * 1#1", now, "2026-12-31 00:00:00 UTC"},
      // A day field beginning with "*" or "?" does not count as restricted: both must match.
      {"0 0 */2 * 5", now, "2026-12-25 00:00:00 UTC"},
      {"0 0 ?/2 * 5", now, "2026-12-25 00:00:00 UTC"},
      {"0 0 13 * *", now, "2027-01-13 00:00:00 UTC"},
      {"0 0 * * */3", now, "2026-12-16 00:00:00 UTC"},  // Sunday, Wednesday, Saturday
      // The longest gap a satisfiable expression can have: 29 February on a Sunday.
      {"0 0 */28 2 0#5", now, "2032-02-29 00:00:00 UTC"},
      // Nicknames.
      {"@yearly", now, "2027-01-01 00:00:00 UTC"},
      {"@ANNUALLY", now, "2027-01-01 00:00:00 UTC"},
      {"@monthly", now, "2027-01-01 00:00:00 UTC"},
      {"@Weekly", now, "2026-12-20 00:00:00 UTC"},
      {"@daily", now, "2026-12-15 00:00:00 UTC"},
      {" @hourly ", now, "2026-12-14 11:00:00 UTC"},
      // Parsed, but no time ever matches.
      {"0 0 30 2 *", now, std::nullopt},
      {"0 0 31 4,6,9,11 *", now, std::nullopt},
      {"0 0 31W 2 *", now, std::nullopt},
      {"0 0 */30 2 2#5", now, std::nullopt},  // 1 February is never its month's fifth Tuesday
  };
  for (const auto& c : cases) {
    auto parsed = cron::Schedule::parse(c.expression);
    ASSERT_TRUE(parsed) << c.expression << ": " << parsed.error().full();
    auto next = parsed->next_after(at(c.now));
    if (!c.next) {
      EXPECT_EQ(next, std::nullopt) << c.expression << " gave " << utc_text(*next);
      continue;
    }
    ASSERT_TRUE(next) << c.expression << " from " << c.now;
    EXPECT_EQ(utc_text(*next), *c.next) << c.expression << " from " << c.now;
  }
}

TEST(CronSchedule, RefusesWhatItCannotRead) {
  const std::string bad[] = {
      "", "   ", "* * * *", "* * * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *", "* * 32 * *",
      "* * * 13 *", "* * * 0 *", "* * * * 8", "*/0 * * * *", "*/61 * * * *", "99999999999999999999 * * * *",
      "*/99999999999999999999 * * * *", "5-1 * * * *", "0 0 * * fri-mon", "a * * * *", "* * * foo *",
      "* * * january *", "* * * * L", "* * * * 1#6", "* * * * 1#0", "* * * * 1#", "* * 1W-3 * *", "* * * * 1W",
      "* * 5#1 * *", "* * LW * *", "* * 0W * *", "* L * * *", "@reboot", "@", "@every 5m", "1,,2 * * * *",
      ",* * * * *", "*, * * * *", "*/ * * * *", "** * * * *", "\xff\xfe * * * *", "* * * * mon-", "-5 * * * *",
      "5- * * * *", "1/ * * * *", "1-2-3 * * * *", "1/2/3 * * * *", "* * * * 1#2#3", std::string("0\0 * * * *", 10),
      "0 0 * * 5LL", "@hourly *", "* * * * * *\xc2\xa0", "4294967297 * * * *", "-0 * * * *",
  };
  for (const auto& e : bad) {
    auto parsed = cron::Schedule::parse(e);
    EXPECT_FALSE(parsed) << '"' << e << '"';
    if (!parsed) {
      EXPECT_FALSE(parsed.error().message().empty());
    }
  }
}

TEST(CronSchedule, AnUnparsableExpressionWarnsEveryTimeItIsEvaluated) {
  log::Capture capture;
  EXPECT_EQ(next_run("61 * * * *", kNow), std::nullopt);
  EXPECT_EQ(next_run("61 * * * *", kNow), std::nullopt);
  EXPECT_EQ(capture.count("Failed to parse cron expression '61 * * * *': 61 is outside the minute field's 0-59"),
            2u);
  // A valid expression without a matching time writes nothing.
  EXPECT_EQ(next_run("0 0 30 2 *", kNow), std::nullopt);
  EXPECT_EQ(capture.lines().size(), 2u);
}

TEST(CronSchedule, EvaluatesInUtcWhateverTheLocalZone) {
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  ::tzset();
  auto next = next_run("0 9 * * mon-fri", kNow);
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(next);
  EXPECT_EQ(utc_text(*next), "2026-12-15 09:00:00 UTC");
}

TEST(CronSchedule, FarDatesAnswerNoneInsteadOfLeavingTheCalendar) {
  auto every = cron::Schedule::parse("* * * * *");
  ASSERT_TRUE(every);
  EXPECT_EQ(every->next_after(latest()), std::nullopt);
  EXPECT_EQ(every->next_after(UtcTime::max()), std::nullopt);
  EXPECT_EQ(every->next_after(UtcTime::min()), std::nullopt);
  EXPECT_EQ(every->next_after(earliest() - seconds(2)), std::nullopt);
}

}  // namespace
}  // namespace korvan::tasks::schedule
