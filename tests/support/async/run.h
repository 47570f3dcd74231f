// Test helpers for the async kit: run a task to its end on a runtime, failing the test (instead
// of hanging) when it does not end within a real-time guard.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>

#include "async/runtime.h"
#include "async/task.h"
#include "async/time.h"
#include "base/clock.h"

namespace korvan::testing {

// Runs `task` on `rt` and returns its value; throws std::runtime_error("test task hung") when it
// has not ended after `guard` of real time (the task is then cancelled).
template <class T>
T run_task(async::Runtime& rt, async::Task<T> task,
           std::chrono::milliseconds guard = std::chrono::seconds(20)) {
  if constexpr (std::is_void_v<T>) {
    bool done = rt.block_on(async::with_timeout(real_clock(), guard, std::move(task)));
    if (!done) throw std::runtime_error("test task hung");
  } else {
    auto r = rt.block_on(async::with_timeout(real_clock(), guard, std::move(task)));
    if (!r) throw std::runtime_error("test task hung");
    return std::move(*r);
  }
}

}  // namespace korvan::testing
