// The service's two process-wide switches. Each is a cheap handle: copies share one value,
// which lives as long as any handle does. The service body creates them and hands copies to
// the tasks that need them; every member may be called from any thread.
#pragma once

#include <atomic>
#include <memory>

namespace korvan {

// Set once when a stop signal arrives and never cleared. Read without a lock by every loop
// that must stop on shutdown.
class ShutdownFlag {
 public:
  ShutdownFlag() : value_(std::make_shared<std::atomic<bool>>(false)) {}
  // A sequentially consistent exchange, so the interrupt task's write is seen in one order by
  // every reader.
  void set() const { value_->exchange(true, std::memory_order_seq_cst); }
  bool is_set() const { return value_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> value_;
};

// Set by the update loop when a staged release needs this process to restart; taken (read and
// cleared in one atomic exchange) only by the service body.
class UpdateRestartFlag {
 public:
  UpdateRestartFlag() : value_(std::make_shared<std::atomic<bool>>(false)) {}
  void set() const { value_->store(true, std::memory_order_relaxed); }
  bool is_set() const { return value_->load(std::memory_order_relaxed); }
  // Clears the flag and returns whether it was set.
  bool take() const { return value_->exchange(false, std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<bool>> value_;
};

}  // namespace korvan
