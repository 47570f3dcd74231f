// A value shared between the window's threads behind one mutex that remembers a holder that
// failed: when code running under the lock throws, the value may be half changed, so the holder
// counts as poisoned from then on and every later use gets nothing.
//
//   Guarded<Poll> poll;
//   poll.with([&](Poll& p) { p.refresh = true; });          // false when poisoned
//   std::optional<bool> r = poll.with([](Poll& p) { return p.refresh; });
//   poll.wait_for(2s, [](Poll& p) { return p.refresh; });     // another thread's change wakes it
//
// The lock is held only while `fn` runs; `fn` must not block (no requests, no drawing).
#pragma once

#include <chrono>
#include <condition_variable>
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

  // Runs fn(value) under the lock, then wakes every `wait_for`. Returns whether it ran (void
  // `fn`) or its result; nothing when the holder is poisoned. An exception from `fn` poisons the
  // holder and is passed on.
  template <class F>
  auto with(F&& fn) {
    struct Wake {
      std::condition_variable& changed;
      ~Wake() { changed.notify_all(); }
    } wake{changed_};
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

  // Sleeps until pred(value) holds, checked under the lock at first and after each `with` or
  // `wake`, or until `timeout` has passed; gives pred's last answer, nothing when poisoned. A
  // thread that waits this way wakes for a change only, never to look.
  template <class Rep, class Period, class Pred>
  std::optional<bool> wait_for(std::chrono::duration<Rep, Period> timeout, Pred&& pred) {
    std::unique_lock lock(mu_);
    const bool held = changed_.wait_for(lock, timeout, [&] { return poisoned_ || pred(value_); });
    if (poisoned_) return std::nullopt;
    return held;
  }

  // Wakes every `wait_for` to check again: for a change its predicate sees outside the value.
  // Taking the lock first means a waiter that has just found the predicate false is asleep by now.
  void wake() {
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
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
  std::condition_variable changed_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace korvan::host_ui
