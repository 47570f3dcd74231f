// The service's two process-wide switches. Each is a cheap handle: copies share one value,
// which lives as long as any handle does. The service body creates them and hands copies to
// the tasks that need them; every member may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "async/runtime.h"
#include "async/sync.h"
#include "base/clock.h"

namespace korvan {

// Set once when a stop signal arrives and never cleared. Read without a lock by every loop
// that must stop on shutdown; awaited (wait) by every wait and call that must end on it, so that
// no wait or hanging call delays the orderly end.
class ShutdownFlag {
 public:
  ShutdownFlag() : state_(std::make_shared<State>()) {}
  // A sequentially consistent exchange, so the interrupt task's write is seen in one order by
  // every reader; then every task in wait() wakes.
  void set() const {
    state_->value.exchange(true, std::memory_order_seq_cst);
    state_->raised.set(true);
  }
  bool is_set() const { return state_->value.load(std::memory_order_relaxed); }
  // Returns once the flag is set (at once when it already is). Cancellable, so it can be raced
  // against a call (async::unless_set).
  async::Task<void> wait() const {
    auto state = state_;
    co_await state->raised.wait_for(true);
  }
  // Returns true once the flag is set, false when `clock` reaches `deadline` first: one wait
  // that either ends (async::sleep_unless).
  async::Task<bool> wait_until(Clock& clock, Clock::SteadyPoint deadline) const {
    auto state = state_;
    co_return co_await state->raised.wait_for_until(true, clock, deadline);
  }
  // The flag as a watched value (true once set), for one wait on it and on something else
  // (async::WatchedBool::first_true_until).
  const async::WatchedBool& watched() const { return state_->raised; }

 private:
  struct State {
    std::atomic<bool> value{false};
    async::WatchedBool raised;
  };
  std::shared_ptr<State> state_;
};

// Set by the update loop when a staged release needs this process to restart; taken (read and
// cleared in one atomic exchange) only by the service body.
class UpdateRestartFlag {
 public:
  UpdateRestartFlag() : value_(std::make_shared<std::atomic<bool>>(false)) {}
  // Sequentially consistent: the update loop's one write, seen in one order by every reader.
  void set() const { value_->store(true, std::memory_order_seq_cst); }
  bool is_set() const { return value_->load(std::memory_order_relaxed); }
  // Clears the flag and returns whether it was set.
  bool take() const { return value_->exchange(false, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> value_;
};

}  // namespace korvan
