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
  if (--completing_ == 0) completions_done_.notify_all();
}

void WaitService::shutdown() {
  // A completion on another thread that began before this point posts its handler to the
  // context, which still runs its scheduler; wait until it has let go of it.
  {
    std::unique_lock lock(mu_);
    shut_down_ = true;
    completions_done_.wait(lock, [this] { return completing_ == 0; });
  }
  // Destroying a suspended coroutine can release handles whose destructors wake (complete) other
  // waiters; those post to the stopped context and are destroyed with it. Repeat until no
  // waiter is left.
  for (;;) {
    std::vector<std::shared_ptr<Waiter>> pending;
    {
      std::lock_guard lock(mu_);
      shut_down_ = true;
      for (auto& [key, weak] : live_) {
        if (auto w = weak.lock()) pending.push_back(std::move(w));
      }
      live_.clear();
    }
    if (pending.empty()) return;
    for (auto& w : pending) w->abandon();
  }
}

}  // namespace korvan::async::detail
