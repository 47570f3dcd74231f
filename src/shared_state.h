// The service's shared state objects. Each is a cheap handle: copies share one value, which
// lives as long as any handle does. The service body creates them and hands copies to the
// tasks that need them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace korvan::screen::session {
// The screen manager of a per-connection runtime; defined by the screen session module.
class ScreenManager;
}  // namespace korvan::screen::session

namespace korvan {

// Set once when SIGINT arrives and never cleared. Read without a lock by every loop that must
// stop on shutdown.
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

// The agent secret of the latest registration, for the updater's credentials. Empty until the
// first registration. Written by the service body under the write lock, read under the read
// lock; the secret is never logged.
class AgentSecretCell {
 public:
  AgentSecretCell() : state_(std::make_shared<State>()) {}

  // Replaces the content (nullopt empties it).
  void replace(std::optional<std::string> secret) const {
    std::unique_lock lock(state_->mu);
    state_->secret = std::move(secret);
  }
  // A copy of the content.
  std::optional<std::string> get() const {
    std::shared_lock lock(state_->mu);
    return state_->secret;
  }

 private:
  struct State {
    std::shared_mutex mu;
    std::optional<std::string> secret;
  };
  std::shared_ptr<State> state_;
};

// An optional shared handle on one object, behind a mutex. The lock is held only to read or
// replace the handle, never across a wait; a handle the slot lets go of is dropped after the
// lock is released, so a last reference never runs its destructor under the lock.
template <class T>
class SharedSlot {
 public:
  using Handle = std::shared_ptr<T>;

  SharedSlot() : state_(std::make_shared<State>()) {}

  // Puts `value` in, replacing whatever the slot held.
  void put(Handle value) const {
    std::lock_guard lock(state_->mu);
    state_->value.swap(value);
  }
  // A copy of the handle; null when the slot is empty.
  Handle current() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  // Empties the slot when it holds `value` (the same object); returns whether it did.
  bool clear_if_holds(const T* value) const {
    Handle released;
    std::lock_guard lock(state_->mu);
    if (!state_->value || state_->value.get() != value) return false;
    released = std::move(state_->value);
    return true;
  }

 private:
  struct State {
    std::mutex mu;
    Handle value;
  };
  std::shared_ptr<State> state_;
};

// The screen manager of the current per-connection runtime, if one runs. The runtime puts its
// manager in when it starts and, when it ends, empties the slot only if the slot still holds
// that same manager (compared by identity). The policy-change callback reads it to stop every
// screen session when remote access or screen sharing is switched off.
using ScreenManagerSlot = SharedSlot<screen::session::ScreenManager>;

}  // namespace korvan
