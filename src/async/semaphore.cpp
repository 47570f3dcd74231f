#include "async/semaphore.h"

#include <algorithm>

namespace korvan::async {

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  if (permits_ == 0 || !line_.empty()) return std::nullopt;
  --permits_;
  return Permit(this);
}

Task<Semaphore::Permit> Semaphore::acquire() {
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    if (permits_ > 0 && line_.empty()) {
      --permits_;
      co_return Permit(this);
    }
    ticket = next_ticket_++;
    line_.push_back(ticket);
  }
  // Leaves the line when the wait is cancelled (or its frame destroyed) before it was served, and
  // lets the next in line look again.
  struct Place {
    Semaphore* sem;
    uint64_t ticket;
    bool served = false;
    ~Place() {
      if (served) return;
      detail::Wakes wakes;
      std::lock_guard lock(sem->mu_);
      std::erase(sem->line_, ticket);
      sem->waiters_.wake_all_later(wakes);
    }
  } place{this, ticket};
  for (;;) {
    co_await detail::wait_on(mu_, waiters_, [this, ticket] { return ready_for(ticket); });
    detail::Wakes wakes;
    std::lock_guard lock(mu_);
    if (ready_for(ticket)) {
      line_.pop_front();
      --permits_;
      place.served = true;
      // The next in line may have a permit too (more than one was free).
      waiters_.wake_all_later(wakes);
      co_return Permit(this);
    }
  }
}

void Semaphore::give_back() {
  detail::Wakes wakes;
  std::lock_guard lock(mu_);
  ++permits_;
  waiters_.wake_all_later(wakes);
}

size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return permits_;
}

size_t Semaphore::waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

}  // namespace korvan::async

namespace korvan::async {
std::optional<Executor> runtime_executor() { return detail::thread_home(); }
}  // namespace korvan::async
