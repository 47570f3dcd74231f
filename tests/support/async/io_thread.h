// Checks on a runtime's one io thread: that it still serves while blocking work is held
// elsewhere, and that no handler held it past the guard's limit.
//
//   watch.wait_held(60s);                                  // the blocking work is caught
//   EXPECT_TRUE(korvan::testing::io_thread_serves(rt));    // a task posted now still runs
//   ...
//   korvan::testing::expect_io_thread_unheld(rt);          // in TearDown
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "async/runtime.h"

namespace korvan::testing {

// Whether a handler posted to `rt`'s io thread now runs within `limit`.
inline bool io_thread_serves(async::Runtime& rt, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  asio::post(rt.executor(), [ran] { ran->set_value(); });
  return done.wait_for(limit) == std::future_status::ready;
}

// Fails the test for every step the io thread's guard found holding `rt`'s io thread.
inline void expect_io_thread_unheld(async::Runtime& rt) {
  for (const auto& report : rt.io_guard_reports()) {
    ADD_FAILURE() << "the io thread was held for " << report.held.count() << " ms (" << report.cpu.count() << " ms of it on a CPU) by " << report.where;
  }
}

}  // namespace korvan::testing
