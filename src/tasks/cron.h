// Cron expressions, evaluated in UTC.
//
// Grammar (whitespace-separated fields, surrounding white space ignored):
//   - five fields: minute, hour, day of month, month, day of week (the second is 0);
//     six fields: the second first;
//   - or one nickname for the whole expression, in any letter case: "@yearly" / "@annually"
//     (1 January 00:00), "@monthly" (the 1st at 00:00), "@weekly" (Sundays 00:00), "@daily"
//     (00:00), "@hourly" (minute 0);
//   - each field is a comma-separated list of items: "*", a value, a range "a-b", a step "*/n",
//     "a-b/n" or "a/n" (a to the field's end); "?" stands for "*";
//   - months also take jan..dec, days of week sun..sat (any letter case); day of week 0 and 7
//     are both Sunday;
//   - day of month also takes "L" (the month's last day) and "nW" (the weekday, Monday to
//     Friday, nearest day n within the same month; no match in a month shorter than n);
//   - day of week also takes "nL" (the month's last weekday n) and "n#k" (the k-th weekday n of
//     the month, k 1 to 5; no match in a month that has fewer).
// A day field is restricted when its text does not begin with "*" or "?". When both day fields
// are restricted a day matches when either matches; otherwise when both do (an unrestricted
// field such as "*" matches every day, so only the other one restricts).
//
// Pure values; no state, no logging. parse() errors are short lower-case reasons.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace korvan::tasks::cron {

// A UTC instant with microseconds: wide enough for every date the schedules can name.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

class Schedule {
 public:
  static Result<Schedule> parse(std::string_view expression);

  // The first whole second strictly after `now` that the schedule matches, or nullopt when
  // there is none. The Gregorian calendar repeats every 400 years (a whole number of weeks), so
  // the search stops after 400 years: an expression such as "0 0 30 2 *" answers nullopt at once.
  std::optional<UtcTime> next_after(UtcTime now) const;

  // Whether the day y-m-d (a valid date) matches both day fields under the rule above.
  bool day_matches(std::chrono::year_month_day day) const;

 private:
  Schedule() = default;
  // day_matches for day `d` of a month of `last` days, `wd` its weekday (0 Sunday).
  bool day_matches(int d, int wd, int last) const;
  // The first time of day at or after `from` (seconds since midnight) that the second, minute
  // and hour sets allow.
  std::optional<int> first_time_from(int from) const;

  uint64_t seconds_ = 0;  // bit n: second n
  uint64_t minutes_ = 0;
  uint32_t hours_ = 0;
  uint32_t days_ = 0;      // bit n: day of month n (1..31)
  bool last_day_ = false;  // "L" in day of month
  uint32_t nearest_weekday_ = 0;  // bit n: "nW"
  uint16_t months_ = 0;    // bit n: month n (1..12)
  uint8_t weekdays_ = 0;   // bit n: weekday n (0 Sunday .. 6 Saturday)
  uint8_t last_weekdays_ = 0;  // bit n: "nL"
  std::array<uint8_t, 7> nth_weekdays_{};  // [weekday] bit k: "weekday#k"
  bool days_restricted_ = false;
  bool weekdays_restricted_ = false;
};

}  // namespace korvan::tasks::cron
