// Arming the watchdog and its task on the async runtime. Kept apart from watchdog.h so that
// code that only stamps the liveness value does not pull in the async headers.
#pragma once

#include <chrono>
#include <cstdint>

#include "async/flags.h"
#include "async/runtime.h"
#include "base/clock.h"
#include "watchdog/watchdog.h"

namespace korvan::watchdog {

// Decides from WATCHDOG_USEC and WATCHDOG_PID whether to arm (settings_from with this
// process's id). When it arms, logs "systemd watchdog armed ({U}s); pinging every {P}s" and
// starts the watchdog task on `ex`, detached, for the rest of the process. Never fails: anything
// that prevents arming leaves the watchdog off without a line.
void spawn(const async::Executor& ex, const Liveness& liveness, Clock& clock = real_clock());

// The watchdog task: checks the liveness value at once and then every period on `clock`
// (which must outlive the task); a tick missed while the task could not run is delivered at
// once, one after another, to catch up. Never ends by itself and never stops the process.
async::Task<void> watch(Liveness liveness, Settings settings, Clock& clock);

// The tick after `tick`, `period` later; the latest instant the clock can hold when that would
// lie beyond it (a huge announced interval must not wrap round into the past).
Clock::SteadyPoint next_tick(Clock::SteadyPoint tick, std::chrono::nanoseconds period);

// A wait of the service loop that is working as meant: `total` on `clock` (measured from the
// start, so late wake-ups do not add up) in steps of at most `step`, stamping `liveness` before
// each step so that the watchdog does not take a long wait for a stuck loop. A wait that has
// nothing else to do between steps passes the liveness value's stamp_step(), which makes it a
// single step while no watchdog is armed. True when the whole time passed; false the moment
// `stop` is set (at once when it already is).
async::Task<bool> stamped_sleep(Clock& clock, const Liveness& liveness, const ShutdownFlag& stop,
                                std::chrono::nanoseconds total,
                                std::chrono::nanoseconds step = std::chrono::seconds(1));

}  // namespace korvan::watchdog
