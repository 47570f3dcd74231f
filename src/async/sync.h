// Coordination between tasks: one-shot channels, Notify, an async Mutex and WatchedBool.
// Everything here is thread-safe; every wait is cancellable and a cancelled wait changes no
// state (it takes no value, no permit, no lock).
//
//   auto [tx, rx] = async::oneshot<Answer>();
//   spawn(ex, ask(std::move(tx)));
//   std::optional<Answer> a = co_await rx.receive();   // nullopt: the sender was dropped
//
//   async::Mutex launching;
//   auto guard = co_await launching.lock();            // may be held across co_await
//   if (auto g = launching.try_lock()) { ... }
//
//   async::WatchedBool cancelled;                      // copies share one flag
//   auto token = cancelled;
//   token.set(true);                                   // wakes every waiter
//   co_await cancelled.wait_for(true);                 // at once when it already is
//   bool set = co_await cancelled.wait_for_until(true, clock, deadline);  // false: time ran out
//
//   async::Notify changed;
//   changed.notify_one();                              // stored as a permit when nobody waits
//   co_await changed.notified();
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <exception>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "async/detail/wait.h"
#include "async/queue.h"
#include "async/runtime.h"
#include "base/clock.h"

namespace korvan::async {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};

}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers `value` and gives up the sender. False (value dropped) when the receiver is gone.
  bool send(T value) {
    auto st = std::move(st_);
    if (!st) return false;
    detail::Wakes wakes;
    std::lock_guard lock(st->mu);
    st->sender_gone = true;
    if (st->receiver_gone) {
      st->waiters.wake_all_later(wakes);
      return false;
    }
    st->value.emplace(std::move(value));
    st->waiters.wake_all_later(wakes);
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

 private:
  void release() {
    // Taken out first: when the receiver is already gone this is the last reference, and the
    // state (with the mutex locked here) must outlive the lock.
    auto st = std::move(st_);
    if (!st) return;
    detail::Wakes wakes;
    std::lock_guard lock(st->mu);
    st->sender_gone = true;
    st->waiters.wake_all_later(wakes);
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { close(); }

  // The value; nullopt when the sender was dropped without sending (or it was already taken).
  Task<std::optional<T>> receive() {
    auto st = st_;
    co_await detail::wait_on(st->mu, st->waiters,
                             [s = st.get()] { return s->value.has_value() || s->sender_gone; });
    std::lock_guard lock(st->mu);
    co_return std::exchange(st->value, std::nullopt);
  }

  std::expected<T, ReceiveError> try_receive() {
    std::lock_guard lock(st_->mu);
    if (st_->value) return *std::exchange(st_->value, std::nullopt);
    return std::unexpected(st_->sender_gone ? ReceiveError::Closed : ReceiveError::Empty);
  }

  // Tells the sender nobody listens any more.
  void close() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// Wakes tasks. notify_one wakes one waiting task, or leaves one permit for the next notified()
// when none waits (permits do not add up); notify_all wakes every task waiting now. A wake-up
// handed to a wait that then loses a race (race(), with_timeout) is used up: pair Notify with
// state the woken task looks at, or use WatchedBool.
class Notify {
 public:
  void notify_one();
  void notify_all();
  Task<void> notified();
  // Tasks waiting in notified() right now.
  size_t waiting();

 private:
  std::mutex mu_;
  detail::WaitList waiters_;
  bool permit_ = false;
  uint64_t epoch_ = 0;
};

// An async mutex; its Guard may be held across co_await. Waiters retry when it is unlocked, so
// a cancelled lock() never holds or loses the lock. The mutex must outlive its guards.
class Mutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : mu_(std::exchange(o.mu_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        mu_ = std::exchange(o.mu_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (mu_ != nullptr) std::exchange(mu_, nullptr)->unlock();
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* mu) : mu_(mu) {}
    Mutex* mu_;
  };

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mu_;
  detail::WaitList waiters_;
  bool locked_ = false;
};

// A shared boolean that tasks can wait on. Copies share the same flag.
class WatchedBool {
 public:
  explicit WatchedBool(bool initial = false);

  // Sets the value; waiters for the new value wake.
  void set(bool value);
  bool get() const;
  // Returns once the value is `value` (at once when it already is).
  Task<void> wait_for(bool value) const;
  // The same, for at most until `clock` reaches `deadline`: true once the value is `value`,
  // false when the deadline came first (the value is looked at first, so true when both hold).
  Task<bool> wait_for_until(bool value, Clock& clock, Clock::SteadyPoint deadline) const;
  // Returns once `a` or `b` is true, or when `clock` reaches `deadline`, in one wait: 0 when `a`
  // is true, 1 when `b` is (`a` is looked at first), -1 when the deadline came first. Nothing is
  // raced or cancelled, so a loop that waits this way for an answer, a stop and a time limit
  // costs one wake-up for whichever comes.
  static Task<int> first_true_until(const WatchedBool& a, const WatchedBool& b, Clock& clock,
                                    Clock::SteadyPoint deadline);
  // Whether `other` is a copy of this flag (shares its state), not merely equal in value.
  bool same(const WatchedBool& other) const { return st_ == other.st_; }

 private:
  struct State {
    mutable std::mutex mu;
    bool value;
    detail::WaitList waiters;
  };
  // The index of the first of `states` that holds `value`, waiting on all of them and on the
  // clock at once; -1 when `deadline` came first.
  static Task<int> first_until(std::vector<std::shared_ptr<State>> states, bool value, Clock& clock,
                               Clock::SteadyPoint deadline);
  std::shared_ptr<State> st_;
};

// A blocking job started without waiting for it (start_blocking): `ended` turns true once the
// job has returned, thrown, or been dropped by a pool shutting down; take() then gives its value
// or rethrows its exception. For a task that waits for the job and for other things in one wait
// (WatchedBool::first_true_until), so that nothing has to be cancelled when the job ends first.
template <class R>
class StartedJob {
 public:
  WatchedBool ended;

  // Call once `ended` is true.
  R take() {
    std::lock_guard lock(mu_);
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }
  // The job's end: the first one counts.
  void end(std::optional<R> value, std::exception_ptr error) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      value_ = std::move(value);
      error_ = error;
    }
    ended.set(true);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::optional<R> value_;
  std::exception_ptr error_;
};

// Starts `fn` on the blocking pool of the runtime running `ex` (at once on this thread when there
// is none, a bare io_context) and returns without waiting for it.
template <class F>
  requires(!std::is_void_v<std::invoke_result_t<F>>)
std::shared_ptr<StartedJob<std::invoke_result_t<F>>> start_blocking(const Executor& ex, F fn) {
  using R = std::invoke_result_t<F>;
  // Ends the job as dropped when the pool destroys it unrun.
  struct Guard {
    std::shared_ptr<StartedJob<R>> started;
    explicit Guard(std::shared_ptr<StartedJob<R>> s) : started(std::move(s)) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (started) started->end(std::nullopt, std::make_exception_ptr(std::runtime_error("the blocking job was dropped")));
    }
  };
  auto started = std::make_shared<StartedJob<R>>();
  detail::Job job([guard = Guard(started), fn = std::move(fn)]() mutable {
    auto s = std::move(guard.started);
    try {
      s->end(fn(), nullptr);
    } catch (...) {
      s->end(std::nullopt, std::current_exception());
    }
  });
  if (BlockingPool* pool = blocking_pool_of(ex)) {
    pool->post(std::move(job));
  } else {
    job();
  }
  return started;
}

}  // namespace korvan::async
