// Internal machinery of the async kit: a pending wait that another thread completes.
//
// Every wait of the kit (queues, oneshot, notify, mutex, watched flags, manual-clock sleeps,
// task joins, blocking jobs) is a Waiter: the suspended coroutine's completion handler, kept
// until someone wakes it (success) or its cancellation slot fires (operation_aborted). The
// handler always resumes through its own executor (the task's strand), never inline on the
// waking thread. Waits carry no value: the woken task looks at the shared state again under
// its lock, so a wake-up that races with a cancellation never loses an item.
//
// Pending waiters are registered with a service of the execution context, so that destroying
// the runtime destroys coroutines still suspended on a queue (as asio does for its timers)
// instead of leaking them in a cycle. A wake-up from another thread (a gRPC completion, a
// blocking job) may race with that end, and so may the last release of a waiter on such a
// thread: the service's shutdown waits for a completion or a release already under way, and one
// that comes later finds the waiter abandoned, so neither touches the context once it is gone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#if defined(KORVAN_IO_GUARD)
#include "async/io_guard.h"
#endif

namespace korvan::async::detail {

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  virtual ~Waiter() = default;
  // Resumes the waiting task with `ec`. False when the wait had already been completed.
  virtual bool complete(std::error_code ec) = 0;
  // Destroys the handler without resuming it (the runtime is going away).
  virtual void abandon() = 0;
  virtual bool done() const = 0;
};

// Tracks every pending waiter of one execution context; destroys them at its shutdown.
class WaitService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<Waiter>& w);
  // Forgets a waiter released while still pending, once its handler has been destroyed.
  void remove(const Waiter* w);

  // A completion of `w` about to post its handler: false once the service is shutting down (the
  // shutdown then abandons the waiter). After true, the completer calls finish_completion(w)
  // once it has posted and let go of the context's work; the shutdown waits for that.
  bool begin_completion();
  void finish_completion(const Waiter* w);

 private:
  void shutdown() override;

  std::mutex mu_;
  std::condition_variable idle_;  // completing_ fell to 0, or a waiter was removed
  bool shut_down_ = false;
  int completing_ = 0;  // completions between begin_completion and finish_completion
  // Pending waiters. An entry whose waiter has expired is one being released on another thread:
  // its destructor removes it.
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> live_;
};

template <class Handler>
class WaiterImpl final : public Waiter {
 public:
  using Executor = asio::associated_executor_t<Handler>;
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<Executor>(), asio::execution::outstanding_work.tracked))>;

  explicit WaiterImpl(Handler&& h) {
    auto work = asio::prefer(asio::get_associated_executor(h),
                             asio::execution::outstanding_work.tracked);
    service_ = &asio::use_service<WaitService>(asio::query(work, asio::execution::context));
    pending_.emplace(Pending{std::move(h), std::move(work)});
  }

  ~WaiterImpl() override {
    if (pending_) {
      // Released while pending: the handler goes first, while the service (which waits for this
      // removal before its context goes) keeps the context whole.
      pending_.reset();
      service_->remove(this);
    }
  }

  bool complete(std::error_code ec) override {
    std::optional<Pending> p;
    {
      std::lock_guard lock(mu_);
      if (!pending_) return false;
      // The context is going away: its service abandons this waiter.
      if (!service_->begin_completion()) return false;
      p.emplace(std::move(*pending_));
      pending_.reset();
    }
#if defined(KORVAN_IO_GUARD)
    // The resumption stands for the waiting task, not for whoever wakes it.
    io_guard::PlaceScope scope(place_);
#endif
    asio::post(p->work, [h = std::move(p->handler), ec]() mutable {
      asio::get_associated_cancellation_slot(h).clear();
      std::move(h)(ec);
    });
    p.reset();  // the tracked work goes while the context surely exists
    service_->finish_completion(this);
    return true;
  }

  // Called by the service, which has already forgotten this waiter.
  void abandon() override {
    std::optional<Pending> p;
    {
      std::lock_guard lock(mu_);
      if (!pending_) return;
      p.emplace(std::move(*pending_));
      pending_.reset();
    }
    // The handler (and the coroutine frames it owns) is destroyed here, outside the lock, while
    // its execution context still exists.
  }

  bool done() const override {
    std::lock_guard lock(mu_);
    return !pending_.has_value();
  }

  WaitService* service() const { return service_; }

  // Makes a cancellation of the waiting task complete this wait with operation_aborted, then
  // runs `on_cancel` (which may drop registrations elsewhere). Must run on the handler's
  // executor, which is where the handler's slot is used.
  template <class OnCancel>
  void arm(asio::cancellation_slot slot, OnCancel on_cancel) {
    if (!slot.is_connected()) return;
    std::weak_ptr<Waiter> weak = weak_from_this();
    slot.assign([weak, on_cancel = std::move(on_cancel)](asio::cancellation_type type) mutable {
      if (type == asio::cancellation_type::none) return;
      if (auto w = weak.lock()) {
        if (w->complete(asio::error::operation_aborted)) on_cancel();
      }
    });
  }

 private:
  struct Pending {
    Handler handler;
    WorkExecutor work;
  };

  mutable std::mutex mu_;
  WaitService* service_ = nullptr;
  std::optional<Pending> pending_;
#if defined(KORVAN_IO_GUARD)
  io_guard::Place place_ = io_guard::t_place;  // what the waiting step stands for
#endif
};

// Makes a waiter for `handler` and registers it with its context's WaitService.
template <class Handler>
std::shared_ptr<WaiterImpl<Handler>> make_waiter(Handler&& handler) {
  auto w = std::make_shared<WaiterImpl<Handler>>(std::move(handler));
  w->service()->add(w);
  return w;
}

// Waiters taken from a list under its owner's lock, woken when this goes: declared before the
// lock's guard, that is once the lock has been given back. A wake-up posts to the waiter's
// executor (the scheduler's lock, an eventfd write); a thread that does that while holding the
// owner's lock keeps everyone who wants the lock waiting for as long as it is preempted, and the
// io thread is one of them. A waiter woken late only looks at the state again.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    for (auto& w : waiters_) w->complete({});
  }

  void add(std::vector<std::shared_ptr<Waiter>> waiters) {
    if (waiters_.empty()) {
      waiters_ = std::move(waiters);
    } else {
      for (auto& w : waiters) waiters_.push_back(std::move(w));
    }
  }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The waiters of one condition. Not locked itself: its owner's mutex guards it.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still pending when the owner goes away are resumed with operation_aborted.
  ~WaitList() { wake_all(asio::error::operation_aborted); }

  void add(std::shared_ptr<Waiter> w) {
    std::erase_if(waiters_, [](const auto& x) { return x->done(); });
    waiters_.push_back(std::move(w));
  }

  // Waiters still pending.
  size_t pending() const {
    size_t n = 0;
    for (const auto& w : waiters_) n += w->done() ? 0 : 1;
    return n;
  }

  // Wakes every waiter. Returns how many were still pending.
  size_t wake_all(std::error_code ec = {}) {
    auto list = std::exchange(waiters_, {});
    size_t n = 0;
    for (auto& w : list) n += w->complete(ec) ? 1 : 0;
    return n;
  }

  // Every waiter, to be woken by `wakes` once the owner's lock is given back.
  void wake_all_later(Wakes& wakes) { wakes.add(std::exchange(waiters_, {})); }

  // Wakes the oldest waiter still pending; false when there was none.
  bool wake_one() {
    while (!waiters_.empty()) {
      auto w = std::move(waiters_.front());
      waiters_.erase(waiters_.begin());
      if (w->complete({})) return true;
    }
    return false;
  }

  bool empty() const {
    for (const auto& w : waiters_) {
      if (!w->done()) return false;
    }
    return true;
  }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Suspends the calling task until `ready()` holds or the list is woken. `ready` is evaluated
// under `mu`, and the waiter joins `list` under the same lock, so a wake-up between the check
// and the registration is not lost. Throws asio::system_error(operation_aborted) when the task
// is cancelled. Callers check their state again after it returns (wake-ups may be spurious).
template <class Ready>
auto wait_on(std::mutex& mu, WaitList& list, Ready ready) {
  static_assert(std::is_trivially_destructible_v<Ready>,
                "capture raw pointers or references only (see the note in runtime.h)");
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&mu, &list, ready = std::move(ready)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = make_waiter(std::move(handler));
        {
          std::unique_lock lock(mu);
          if (!ready()) {
            list.add(w);
            lock.unlock();
            w->arm(slot, [] {});
            return;
          }
        }
        w->complete({});
      },
      asio::use_awaitable);
}

}  // namespace korvan::async::detail
