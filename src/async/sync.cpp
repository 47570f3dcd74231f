#include "async/sync.h"

#include <asio/this_coro.hpp>

namespace korvan::async {

void Notify::notify_one() {
  std::lock_guard lock(mu_);
  if (!waiters_.wake_one()) permit_ = true;
}

void Notify::notify_all() {
  std::lock_guard lock(mu_);
  ++epoch_;
  waiters_.wake_all();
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
  std::lock_guard lock(mu_);
  locked_ = false;
  waiters_.wake_all();
}

WatchedBool::WatchedBool(bool initial) : st_(std::make_shared<State>()) { st_->value = initial; }

void WatchedBool::set(bool value) {
  std::lock_guard lock(st_->mu);
  if (st_->value == value) return;
  st_->value = value;
  st_->waiters.wake_all();
}

Task<bool> WatchedBool::wait_for_until(bool value, Clock& clock, Clock::SteadyPoint deadline) const {
  auto st = st_;
  const Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(st->mu);
      if (st->value == value) co_return true;
    }
    if (clock.steady_now() >= deadline) co_return false;
    std::unique_ptr<Clock::Timer> timer;
    co_await detail::wait_on_until(st->mu, st->waiters, [&] { return st->value == value; }, &clock, &ex, deadline,
                                   &timer);
    // Ended by the value, the clock's wake-up is not wanted any more (a clock moved by hand keeps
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
