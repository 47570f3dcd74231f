// An io_context that the test's own thread runs, for tests that must rule something out: once
// settle() has returned, every handler that was ready, and every one those made ready, has run,
// so a task that has not moved on by then is waiting for something that did not happen yet.
// Tasks are spawned on executor() with async::spawn as usual.
//
//   korvan::testing::Stepped ctx;
//   auto writer = async::spawn(ctx.executor(), lock.write());
//   ctx.settle();
//   EXPECT_FALSE(writer.is_finished());   // it waits for the readers, not for a thread to run
#pragma once

#include <chrono>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "async/runtime.h"

namespace korvan::testing {

class Stepped {
 public:
  Stepped() = default;
  Stepped(const Stepped&) = delete;
  Stepped& operator=(const Stepped&) = delete;

  async::Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Runs every ready handler, and those they make ready, then returns.
  void settle() { ctx_.poll(); }

  // Runs handlers as they become ready (waiting for I/O and signals) until `done()` holds, then
  // settles. False when it did not hold within `limit` of real time.
  template <class F>
  bool run_until(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      ctx_.run_one_for(deadline - now);
    }
    settle();
    return true;
  }

 private:
  asio::io_context ctx_{1};
  // Keeps run_one_for waiting while every task is suspended on something other than asio I/O.
  asio::executor_work_guard<asio::io_context::executor_type> work_{ctx_.get_executor()};
};

}  // namespace korvan::testing
