// An optional shared handle on one object, behind a mutex, that several owners can replace and
// read. Copies of the slot share one state.
#pragma once

#include <memory>
#include <mutex>

namespace korvan {

// The lock is held only to read or replace the handle, never across a wait; a handle the slot
// lets go of is dropped after the lock is released, so a last reference never runs its
// destructor under the lock.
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

}  // namespace korvan
