// A value shared between the window's threads behind one mutex that remembers a holder that
// failed: when code running under the lock throws, the value may be half changed, so the holder
// counts as poisoned from then on and every later use gets nothing.
//
//   Guarded<Poll> poll;
//   poll.with([&](Poll& p) { p.refresh = true; });          // false when poisoned
//   std::optional<bool> r = poll.with([](Poll& p) { return p.refresh; });
//
// The lock is held only while `fn` runs; `fn` must not block (no requests, no drawing).
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace korvan::host_ui {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(value) under the lock. Returns whether it ran (void `fn`) or its result; nothing when
  // the holder is poisoned. An exception from `fn` poisons the holder and is passed on.
  template <class F>
  auto with(F&& fn) {
    using R = std::invoke_result_t<F, T&>;
    std::lock_guard lock(mu_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_) return false;
      try {
        std::forward<F>(fn)(value_);
      } catch (...) {
        poisoned_ = true;
        throw;
      }
      return true;
    } else {
      if (poisoned_) return std::optional<R>();
      try {
        return std::optional<R>(std::forward<F>(fn)(value_));
      } catch (...) {
        poisoned_ = true;
        throw;
      }
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mu_);
    return poisoned_;
  }
  // Marks the holder as failed, as a holder that threw would have.
  void poison() {
    std::lock_guard lock(mu_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mu_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace korvan::host_ui
