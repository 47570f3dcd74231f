#include "watchdog/task.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "async/task.h"
#include "base/log.h"

#include "support/clock/manual_clock.h"
#include "support/log/capture.h"

namespace korvan::watchdog {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Sets or clears the two variables for one test and puts back what was there.
class WatchdogEnv {
 public:
  WatchdogEnv(const char* usec, const char* pid) {
    save("WATCHDOG_USEC", saved_usec_);
    save("WATCHDOG_PID", saved_pid_);
    put("WATCHDOG_USEC", usec);
    put("WATCHDOG_PID", pid);
  }
  ~WatchdogEnv() {
    put("WATCHDOG_USEC", saved_usec_ ? saved_usec_->c_str() : nullptr);
    put("WATCHDOG_PID", saved_pid_ ? saved_pid_->c_str() : nullptr);
  }

 private:
  static void save(const char* name, std::optional<std::string>& into) {
    if (const char* v = std::getenv(name)) into = v;
  }
  static void put(const char* name, const char* value) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  std::optional<std::string> saved_usec_, saved_pid_;
};

std::string stale_line(int limit) {
  return "agent loop has not run for over " + std::to_string(limit) +
         "s; withholding the watchdog ping so systemd restarts this process";
}

class WatchdogTask : public ::testing::Test {
 protected:
  ManualClock clock;  // outlives the runtime and the task on it
  async::Runtime rt{async::Runtime::Options{.threads = 2}};
  log::Capture capture;
};

TEST_F(WatchdogTask, ArmsFromTheEnvironmentAndReportsAStaleLoopAtEachTick) {
  WatchdogEnv env("1500000", nullptr);  // period 750 ms, limit 3 s
  Liveness liveness(clock);
  spawn(rt.executor(), liveness, clock);
  ASSERT_TRUE(clock.wait_for_deadlines(1));  // first tick done, asleep until the next
  EXPECT_EQ(capture.lines(), (std::vector<log::Line>{{"INFO", "systemd watchdog armed (1s); pinging every 0s"}}));

  // Ticks at 0.75 ... 3.75 s see at most 3 whole seconds: nothing to report.
  for (int tick = 1; tick <= 5; ++tick) {
    clock.advance(milliseconds(750));
    ASSERT_TRUE(clock.wait_for_deadlines(1));
  }
  EXPECT_EQ(capture.count(stale_line(3)), 0u);

  clock.advance(milliseconds(750));  // 4.5 s: over the limit
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(capture.count(stale_line(3)), 1u);
  clock.advance(milliseconds(750));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(capture.count(stale_line(3)), 2u);  // repeats while the loop stays stale

  liveness.stamp(clock);
  clock.advance(milliseconds(750));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(capture.count(stale_line(3)), 2u);
  EXPECT_EQ(capture.lines().back().level, "ERROR");
}

TEST_F(WatchdogTask, MissedTicksCatchUpOneAfterAnother) {
  Settings settings = *settings_from("1500000", std::nullopt, 1);
  Liveness liveness(clock);
  (void)async::spawn(rt.executor(), watch(liveness, settings, clock));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  // One jump of 4.5 s: the six ticks due (0.75 ... 4.5 s) all run at once, each seeing the
  // loop 4 s stale.
  clock.advance(milliseconds(4500));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(capture.count(stale_line(3)), 6u);
}

// The largest announcement gives a period of about 292 years: the tick after the first must not
// wrap round into the past (which would tick at once, over and over; UBSan stops on the
// overflow itself).
TEST_F(WatchdogTask, AHugePeriodNeverWrapsTheNextTick) {
  Settings settings = *settings_from("18446744073709551615", std::nullopt, 1);
  Liveness liveness(clock);
  (void)async::spawn(rt.executor(), watch(liveness, settings, clock));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(std::chrono::hours(24 * 365 * 10));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(capture.count(stale_line(static_cast<int>(settings.limit_seconds))), 0u);

  const auto now = clock.steady_now();
  EXPECT_EQ(next_tick(now, std::chrono::nanoseconds::max()), Clock::SteadyPoint::max());
  EXPECT_EQ(next_tick(Clock::SteadyPoint::max(), seconds(1)), Clock::SteadyPoint::max());
  EXPECT_EQ(next_tick(now, seconds(15)), now + seconds(15));
}

// A long wait of the service loop stamps the liveness value at every step, so a healthy loop
// waiting longer than the watchdog's limit is never reported; the ShutdownFlag ends it at once.
TEST_F(WatchdogTask, AStampedWaitKeepsTheLoopFreshAndEndsOnShutdown) {
  WatchdogEnv env("1500000", nullptr);  // limit 3 s
  Liveness liveness(clock);
  spawn(rt.executor(), liveness, clock);
  ShutdownFlag shutdown;
  auto waiting = async::spawn(rt.executor(), stamped_sleep(clock, liveness, shutdown, seconds(120)));
  ASSERT_TRUE(clock.wait_for_deadlines(2));  // the watchdog and the wait are asleep
  for (int i = 0; i < 100 * 4; ++i) {
    clock.advance(milliseconds(250));
    ASSERT_TRUE(clock.wait_for_deadlines(2));
  }
  EXPECT_EQ(capture.count(stale_line(3)), 0u);
  EXPECT_GE(liveness.last_stamp() + 1,
            static_cast<uint64_t>(std::chrono::duration_cast<seconds>(clock.system_now().time_since_epoch()).count()));

  shutdown.set();  // no clock advance: the flag alone ends the wait
  auto done = rt.block_on(waiting.join());
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

// The wait is measured on the clock: a step that wakes late counts for the time that passed.
TEST_F(WatchdogTask, AStampedWaitEndsWhenItsTimeHasPassedHoweverLateItsStepsWake) {
  Liveness liveness(clock);
  ShutdownFlag shutdown;
  auto waiting = async::spawn(rt.executor(), stamped_sleep(clock, liveness, shutdown, seconds(120)));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(seconds(119));  // one step wakes, 119 s late
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  clock.advance(seconds(1));
  auto done = rt.block_on(waiting.join());
  ASSERT_TRUE(done);
  EXPECT_TRUE(*done);
}

// A clock that counts the timers started on it: each one is a wake-up of the waiting task.
class CountingClock : public ManualClock {
 public:
  std::unique_ptr<Timer> start_timer(const asio::any_io_executor& ex, SteadyPoint deadline,
                                     std::function<void()> fire) override {
    ++started;
    return ManualClock::start_timer(ex, deadline, std::move(fire));
  }
  std::atomic<int> started{0};
};

// A wait stamps only as often as the armed watchdog needs, and not at all in between while
// none is armed: an idle agent must not wake every second for a value nobody reads. Advanced a
// second at a time, the wait shows every step it takes.
TEST(StampedWait, StepsFollowTheWatchdogsLimit) {
  struct Case {
    std::optional<uint64_t> limit_seconds;  // nullopt: no watchdog armed
    int steps;                              // timers the 120 s wait starts
    uint64_t longest_gap;                   // between stamps, in whole seconds
  };
  const Case cases[] = {
      {std::nullopt, 1, 120},
      {60, 8, 15},  // WATCHDOG_USEC=30000000: a stamp every 15 s
      {3, 120, 1},  // WATCHDOG_USEC=1500000: a quarter would round to nothing, so every second
      {0, 120, 1},
      {UINT64_MAX, 1, 120},  // a limit of centuries: one step, no overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit_seconds ? std::to_string(*c.limit_seconds) : "unarmed");
    CountingClock clock;
    async::Runtime rt{async::Runtime::Options{.threads = 1}};
    Liveness liveness(clock);
    if (c.limit_seconds) liveness.watched(*c.limit_seconds);
    ShutdownFlag shutdown;
    auto waiting =
        async::spawn(rt.executor(), stamped_sleep(clock, liveness, shutdown, seconds(120), liveness.stamp_step()));
    uint64_t last = liveness.last_stamp();
    uint64_t longest = 0;
    for (int i = 0; i < 120; ++i) {
      ASSERT_TRUE(clock.wait_for_deadlines(1)) << i;
      clock.advance(seconds(1));
      // The step that fired has stamped by the time it sleeps again (or the wait has ended).
      if (i < 119) ASSERT_TRUE(clock.wait_for_deadlines(1)) << i;
      const uint64_t now = liveness.last_stamp();
      if (now != last) {
        longest = std::max(longest, now - last);
        last = now;
      }
    }
    auto done = rt.block_on(waiting.join());
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    longest = std::max(longest, liveness.last_stamp() - last);
    EXPECT_EQ(clock.started.load(), c.steps);
    EXPECT_LE(longest, c.longest_gap);
  }
}

TEST(StampedWait, TheStepIsAQuarterOfTheLimitAndAtLeastASecond) {
  const std::pair<uint64_t, int64_t> cases[] = {
      {0, 1}, {1, 1}, {7, 1}, {8, 2}, {60, 15}, {61, 15}, {3600, 900},
  };
  for (auto [limit, step] : cases) EXPECT_EQ(stamp_step_for(limit), seconds(step)) << limit;
  EXPECT_GT(stamp_step_for(UINT64_MAX), std::chrono::hours(24 * 365 * 100));
  EXPECT_EQ(Liveness().stamp_step(), std::chrono::nanoseconds::max());
}

TEST_F(WatchdogTask, ArmingLineShowsWholeSeconds) {
  WatchdogEnv env("+30000000", std::to_string(::getpid()).c_str());
  Liveness liveness(clock);
  spawn(rt.executor(), liveness, clock);
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_TRUE(capture.contains("INFO", "systemd watchdog armed (30s); pinging every 15s"));
  clock.advance(seconds(60));  // four ticks, the last exactly 60 s after the stamp
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(capture.count(stale_line(60)), 0u);
  clock.advance(seconds(15));
  ASSERT_TRUE(clock.wait_for_deadlines(1));
  EXPECT_EQ(capture.count(stale_line(60)), 1u);
}

TEST_F(WatchdogTask, StaysOffWithoutAValidAnnouncement) {
  for (auto [usec, pid] : std::initializer_list<std::pair<const char*, const char*>>{
           {nullptr, nullptr}, {"0", nullptr}, {"12ms", nullptr}, {"30000000", "1"}}) {
    WatchdogEnv env(usec, pid);
    spawn(rt.executor(), Liveness(clock), clock);
  }
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(clock.pending_deadlines(), 0u);
}

}  // namespace
}  // namespace korvan::watchdog
