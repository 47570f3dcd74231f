#include "async/rwlock.h"

#include <exception>

namespace korvan::async {

uint64_t RwLock::enqueue(bool writer) {
  std::lock_guard lock(mu_);
  const uint64_t number = next_++;
  line_.push_back(Ticket{number, writer});
  return number;
}

bool RwLock::grantable(uint64_t number) const {
  if (writer_) return false;
  for (const Ticket& t : line_) {
    if (t.number == number) return !t.writer || readers_ == 0;
    // Someone asked earlier: a writer ahead blocks everyone; a reader ahead blocks a writer only.
    if (t.writer) return false;
  }
  return false;
}

bool RwLock::try_grant(uint64_t number) {
  std::lock_guard lock(mu_);
  if (!grantable(number)) return false;
  bool writer = false;
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (it->number == number) {
      writer = it->writer;
      // A writer is granted only at the head, so only readers ever leave from the middle.
      if (writer && it != line_.begin()) return false;
      line_.erase(it);
      break;
    }
  }
  if (writer) {
    writer_ = true;
  } else {
    ++readers_;
  }
  waiters_.wake_all();
  return true;
}

void RwLock::withdraw(uint64_t number) {
  std::lock_guard lock(mu_);
  for (auto it = line_.begin(); it != line_.end(); ++it) {
    if (it->number == number) {
      line_.erase(it);
      break;
    }
  }
  waiters_.wake_all();
}

void RwLock::release(bool writer) {
  std::lock_guard lock(mu_);
  if (writer) {
    writer_ = false;
  } else {
    --readers_;
  }
  waiters_.wake_all();
}

Task<RwLock::ReadGuard> RwLock::read() {
  const uint64_t number = enqueue(false);
  try {
    while (!try_grant(number)) {
      co_await detail::wait_on(mu_, waiters_, [this, number] { return grantable(number); });
    }
  } catch (...) {
    withdraw(number);
    throw;
  }
  co_return ReadGuard(this);
}

Task<RwLock::WriteGuard> RwLock::write() {
  const uint64_t number = enqueue(true);
  try {
    while (!try_grant(number)) {
      co_await detail::wait_on(mu_, waiters_, [this, number] { return grantable(number); });
    }
  } catch (...) {
    withdraw(number);
    throw;
  }
  co_return WriteGuard(this);
}

size_t RwLock::readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}

bool RwLock::written() const {
  std::lock_guard lock(mu_);
  return writer_;
}

}  // namespace korvan::async
