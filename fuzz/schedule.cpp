// Task schedules and task records over any bytes: the first byte picks the reader. A schedule's
// next time, when there is one, lies strictly after now and within the nameable dates, and a
// cron answer falls on a day the expression matches; the JSON readers only ever answer.
#include <chrono>
#include <cstdint>

#include "fuzz/check.h"
#include "tasks/cron.h"
#include "tasks/schedule.h"
#include "tasks/scheduler.h"

using namespace std::chrono;
namespace schedule = korvan::tasks::schedule;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string_view text = korvan::fuzz::bytes_of(data + 1, size - 1);
  const schedule::UtcTime now = schedule::UtcTime(sys_days(year(2026) / 12 / 14)) + hours(10) + microseconds(250'000);
  switch (pick % 4) {
    case 0: {
      if (auto next = schedule::next_run(text, now)) {
        KORVAN_FUZZ_CHECK(*next > now);
        KORVAN_FUZZ_CHECK(*next <= schedule::latest());
      }
      break;
    }
    case 1: {
      auto parsed = korvan::tasks::cron::Schedule::parse(text);
      if (!parsed) break;
      if (auto next = parsed->next_after(now)) {
        KORVAN_FUZZ_CHECK(*next > now);
        KORVAN_FUZZ_CHECK(floor<seconds>(*next) == *next);
        KORVAN_FUZZ_CHECK(parsed->day_matches(year_month_day(floor<days>(*next))));
        // Nothing matches between now and the answer: asking again from just before it gives it.
        KORVAN_FUZZ_CHECK(parsed->next_after(*next - seconds(1)) == next);
      }
      break;
    }
    case 2: (void)korvan::tasks::scheduler::ScheduledTask::parse(text); break;
    case 3: (void)korvan::tasks::scheduler::SyncPayload::parse(text); break;
  }
  return 0;
}
