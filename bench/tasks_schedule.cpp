// Scheduled tasks: the cost of working out a cron expression's next time (typical expressions,
// and ones whose answer lies years away or never comes), one scheduler cycle over 1,000 cron
// tasks, and one run whose command prints 1 GiB (read to its end, 64 KiB kept; the resident
// memory growth is reported).
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include "async/runtime.h"
#include "policy/host_policy.h"
#include "process/runner.h"
#include "tasks/cron.h"
#include "tasks/results.h"
#include "tasks/schedule.h"
#include "tasks/scheduler.h"

namespace {

using namespace korvan;
using namespace std::chrono;

const tasks::schedule::UtcTime kNow =
    tasks::schedule::UtcTime(sys_days(year(2026) / 12 / 14)) + hours(10) + microseconds(250'000);

void cron_next(benchmark::State& state, const char* expression) {
  for (auto _ : state) {
    auto next = tasks::schedule::next_run(expression, kNow);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK_CAPTURE(cron_next, every_5_minutes, "*/5 * * * *");
BENCHMARK_CAPTURE(cron_next, weekdays_at_9, "0 9 * * mon-fri");
BENCHMARK_CAPTURE(cron_next, with_seconds_and_lists, "0,30 */15 8-18 * jan-jun,sep mon,wed,fri");
BENCHMARK_CAPTURE(cron_next, nearest_weekday, "0 0 15W * *");
BENCHMARK_CAPTURE(cron_next, last_friday, "0 0 * * 5L");
// The worst cases: 29 February on a Sunday (years away), and an expression that never matches
// (the whole 400-year search).
BENCHMARK_CAPTURE(cron_next, leap_sunday, "0 0 */28 2 0#5");
BENCHMARK_CAPTURE(cron_next, never, "0 0 30 2 *");
BENCHMARK_CAPTURE(cron_next, never_every_second, "* * * 31 4,6,9,11 *");

void cycle_1000_cron_tasks(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  async::Runtime rt;
  auto results = std::make_shared<tasks::results::ResultQueue>();
  auto scheduler = tasks::scheduler::TaskScheduler::create("bench", results);
  const char* schedules[] = {"*/5 * * * *", "0 9 * * mon-fri", "0 0 1 * *", "30 2 * * 0", "0 0 15W * *",
                             "0 0 * * 5L", "0 */2 * * *", "15 10 L * *"};
  for (int i = 0; i < 1000; ++i) {
    tasks::scheduler::ScheduledTask t;
    t.task_id = "t" + std::to_string(i);
    t.name = t.task_id;
    t.command = "true";
    t.schedule = schedules[i % std::size(schedules)];
    t.enabled = true;
    scheduler->put(t);
  }
  // Tasks that fall due are refused rather than run, so the figure is the scan's alone.
  auto policy = std::make_shared<policy::LockedPolicy>();
  policy::HostPolicy off;
  off.commands = false;
  policy->replace(off);
  scheduler->set_policy(policy);
  for (auto _ : state) rt.block_on(scheduler->check_and_execute_due_tasks());
  state.counters["tasks"] = 1000;
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(cycle_1000_cron_tasks)->Unit(benchmark::kMillisecond);

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    std::getline(status, key);
  }
  return 0;
}

void task_printing_1_gib(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  async::Runtime rt;
  auto runner = std::make_shared<process::SystemRunner>();
  tasks::scheduler::TaskExecutor executor("bench", runner, real_clock());
  tasks::scheduler::ScheduledTask t;
  t.task_id = "big";
  t.name = "big";
  t.command = "head -c 1073741824 /dev/zero";
  t.timeout_seconds = 120;
  // One warm-up run, so that the runtime's threads and buffers are counted before.
  (void)rt.block_on(executor.execute_task(t, "warm"));
  const long before = resident_kib();
  for (auto _ : state) {
    auto r = rt.block_on(executor.execute_task(t, "x"));
    if (r.stdout_text.size() != tasks::scheduler::kOutputCap + tasks::scheduler::kTruncatedNote.size()) {
      state.SkipWithError("unexpected output size");
    }
  }
  state.counters["rss_growth_kib"] = static_cast<double>(resident_kib() - before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
  spdlog::set_level(spdlog::level::info);
}
BENCHMARK(task_printing_1_gib)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
