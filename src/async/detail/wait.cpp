#include "async/detail/wait.h"

namespace korvan::async::detail {

void WaitService::add(const std::shared_ptr<Waiter>& w) {
  {
    std::lock_guard lock(mu_);
    if (!shut_down_) {
      live_.emplace(w.get(), w);
      return;
    }
  }
  w->abandon();
}

void WaitService::remove(const Waiter* w) {
  std::lock_guard lock(mu_);
  live_.erase(w);
  if (shut_down_) idle_.notify_all();
}

bool WaitService::begin_completion() {
  std::lock_guard lock(mu_);
  if (shut_down_) return false;
  ++completing_;
  return true;
}

void WaitService::finish_completion(const Waiter* w) {
  std::lock_guard lock(mu_);
  live_.erase(w);
  if (--completing_ == 0) idle_.notify_all();
}

void WaitService::shutdown() {
  // Destroying a suspended coroutine can release handles whose destructors wake (complete) other
  // waiters; those are abandoned in a later round. Repeat until no waiter is left.
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> pending;
    {
      std::unique_lock lock(mu_);
      shut_down_ = true;
      for (auto it = live_.begin(); it != live_.end();) {
        if (auto w = it->second.lock()) {
          pending.push_back(std::move(w));
          it = live_.erase(it);
        } else {
          ++it;  // being released on another thread: its destructor removes it
        }
      }
      // A completion on another thread that began before this point posts its handler to the
      // context, which still runs its scheduler, and a release destroys its handler: wait until
      // both are over.
      idle_.wait(lock, [this] { return completing_ == 0 && live_.empty(); });
    }
    if (pending.empty()) return;
    for (auto& w : pending) w->abandon();
  }
}

}  // namespace korvan::async::detail
