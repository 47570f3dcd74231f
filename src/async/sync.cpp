#include "async/sync.h"

#include <asio/async_result.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvan::async {

void Notify::notify_one() {
  std::lock_guard lock(mu_);
  if (!waiters_.wake_one()) permit_ = true;
}

void Notify::notify_all() {
  detail::Wakes wakes;
  std::lock_guard lock(mu_);
  ++epoch_;
  waiters_.wake_all_later(wakes);
}

size_t Notify::waiting() {
  std::lock_guard lock(mu_);
  return waiters_.pending();
}

Task<void> Notify::notified() {
  uint64_t seen;
  {
    std::lock_guard lock(mu_);
    if (std::exchange(permit_, false)) co_return;
    seen = epoch_;
  }
  // Woken by notify_one (the permit is handed over directly) or notify_all (the epoch moves);
  // a permit left between the check above and the wait is taken by the predicate.
  co_await detail::wait_on(mu_, waiters_, [this, seen] {
    return std::exchange(permit_, false) || epoch_ != seen;
  });
}

Task<Mutex::Guard> Mutex::lock() {
  for (;;) {
    if (auto g = try_lock()) co_return std::move(*g);
    co_await detail::wait_on(mu_, waiters_, [this] { return !locked_; });
  }
}

std::optional<Mutex::Guard> Mutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void Mutex::unlock() {
  detail::Wakes wakes;
  std::lock_guard lock(mu_);
  locked_ = false;
  waiters_.wake_all_later(wakes);
}

WatchedBool::WatchedBool(bool initial) : st_(std::make_shared<State>()) { st_->value = initial; }

void WatchedBool::set(bool value) {
  detail::Wakes wakes;
  std::lock_guard lock(st_->mu);
  if (st_->value == value) return;
  st_->value = value;
  st_->waiters.wake_all_later(wakes);
}

Task<bool> WatchedBool::wait_for_until(bool value, Clock& clock, Clock::SteadyPoint deadline) const {
  std::vector<std::shared_ptr<State>> states{st_};
  co_return co_await first_until(std::move(states), value, clock, deadline) == 0;
}

Task<int> WatchedBool::first_true_until(const WatchedBool& a, const WatchedBool& b, Clock& clock,
                                        Clock::SteadyPoint deadline) {
  std::vector<std::shared_ptr<State>> states{a.st_, b.st_};
  co_return co_await first_until(std::move(states), true, clock, deadline);
}

Task<int> WatchedBool::first_until(std::vector<std::shared_ptr<State>> states, bool value, Clock& clock,
                                   Clock::SteadyPoint deadline) {
  const Executor ex = co_await asio::this_coro::executor;
  // Pointers only in the initiation (see the note in runtime.h).
  const std::vector<std::shared_ptr<State>>* watched = &states;
  Clock* c = &clock;
  const Executor* exp = &ex;
  for (;;) {
    for (size_t i = 0; i < states.size(); ++i) {
      std::lock_guard lock(states[i]->mu);
      if (states[i]->value == value) co_return static_cast<int>(i);
    }
    if (clock.steady_now() >= deadline) co_return -1;
    std::unique_ptr<Clock::Timer> timer;
    std::unique_ptr<Clock::Timer>* slot_of_timer = &timer;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [watched, value, c, exp, deadline, slot_of_timer](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto w = detail::make_waiter(std::move(handler));
          // Each list is joined under its lock after a last look, so a change between the look
          // above and the joining is not lost.
          for (const auto& st : *watched) {
            std::unique_lock lock(st->mu);
            if (st->value == value) {
              lock.unlock();
              w->complete({});
              return;
            }
            st->waiters.add(w);
          }
          // The waiter, not the frame, is what the clock may touch after the wait has ended.
          *slot_of_timer = c->start_timer(*exp, deadline, [w] { w->complete({}); });
          Clock::Timer* t = slot_of_timer->get();
          w->arm(slot, [t] { t->cancel(); });
        },
        asio::use_awaitable);
    // Ended by a value, the clock's wake-up is not wanted any more (a clock moved by hand keeps
    // it until it is cancelled).
    if (timer) timer->cancel();
  }
}

bool WatchedBool::get() const {
  std::lock_guard lock(st_->mu);
  return st_->value;
}

Task<void> WatchedBool::wait_for(bool value) const {
  auto st = st_;
  for (;;) {
    co_await detail::wait_on(st->mu, st->waiters, [&] { return st->value == value; });
    std::lock_guard lock(st->mu);
    if (st->value == value) co_return;
  }
}

}  // namespace korvan::async
