// When a scheduled task is next due: its schedule is an interval ("interval:1h30m") or a cron
// expression (tasks/cron.h), and the answer is a UTC instant or none.
//
// Interval grammar: the schedule's first nine bytes are exactly "interval:"; the rest, trimmed
// of white space, is read character by character. Digits and points collect in a buffer; any
// other character ends a part: the buffer is read as a decimal number (digits with at most one
// point: "1.5", "1.", ".5"), multiplied by the unit the character names (d 86,400, h 3,600,
// m 60, s 1; lower case only) and cut to whole seconds, and the buffer is emptied. Digits left
// at the end are ignored ("5m30" is 300 s). An empty buffer, two points, any other unit
// (white space included), a total of 0 or a total above kMaxIntervalSeconds makes the schedule
// invalid. The arithmetic is exact (scaled integers: "4.35h" is 15,660 s) and saturating, so
// no number of digits overflows.
//
// Pure functions apart from next_run's WARN line; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tasks/cron.h"

namespace korvan::tasks::schedule {

using cron::UtcTime;

inline constexpr std::string_view kIntervalPrefix = "interval:";
inline constexpr uint64_t kMaxIntervalSeconds = 9'223'372'036'854'775;

// The dates the schedules and the task table can name: the years -32767 to 32767.
UtcTime earliest();
UtcTime latest();
// Whether unix second `t` lies in that range.
bool representable(int64_t unix_seconds);

// The interval's total in seconds for the text after "interval:"; nullopt when it is invalid.
std::optional<uint64_t> interval_seconds(std::string_view rest);

// The next time `schedule` falls due after `now`: for an interval `now` plus the interval (its
// fraction of a second kept); for a cron expression the first matching second strictly after
// `now`. nullopt when the schedule is invalid, gives no further time, or the time lies beyond
// latest(). A cron expression that cannot be parsed also writes the WARN line
// "Failed to parse cron expression '{}': {}", every time it is evaluated.
std::optional<UtcTime> next_run(std::string_view schedule, UtcTime now);

// Whole unix seconds of `t`, rounded down.
int64_t unix_seconds(UtcTime t);
// "2026-12-14 10:00:00 UTC".
std::string utc_text(UtcTime t);

}  // namespace korvan::tasks::schedule
