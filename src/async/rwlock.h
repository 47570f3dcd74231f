// A fair read-write lock for tasks: readers share it, a writer holds it alone, and it is granted
// in the order of asking, so a stream of readers never keeps a writer waiting for ever (and a
// stream of writers never starves the readers). Consecutive readers at the head of the line are
// let in together.
//
//   async::RwLock sessions_lock;
//   { auto r = co_await sessions_lock.read();  ... }   // shared with other readers
//   { auto w = co_await sessions_lock.write(); ... }   // alone
//
// Guards may be held across co_await. A cancelled wait leaves the line at once and holds
// nothing. The lock must outlive its guards. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "async/detail/wait.h"
#include "async/runtime.h"

namespace korvan::async {

class RwLock {
 public:
  template <bool Writer>
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->release(Writer);
    }

   private:
    friend class RwLock;
    explicit Guard(RwLock* lock) : lock_(lock) {}
    RwLock* lock_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  Task<ReadGuard> read();
  Task<WriteGuard> write();

  // Readers holding it now, and whether a writer does (for tests).
  size_t readers() const;
  bool written() const;

 private:
  struct Ticket {
    uint64_t number;
    bool writer;
  };

  // Under mu_.
  uint64_t enqueue(bool writer);
  bool grantable(uint64_t number) const;
  bool try_grant(uint64_t number);
  void withdraw(uint64_t number);
  void release(bool writer);

  mutable std::mutex mu_;
  detail::WaitList waiters_;
  std::deque<Ticket> line_;
  uint64_t next_ = 0;
  size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace korvan::async
