// A first-come semaphore: permits are handed out strictly in the order they were asked for.
// Unlike Mutex, whose waiters all retry when it is unlocked (any one may win), a waiter here
// holds its place in line, so a wait that began first is served first.
//
//   static async::Semaphore launching(1);
//   async::Semaphore::Permit permit = co_await launching.acquire();  // returned when dropped
//   if (auto p = launching.try_acquire()) { ... }                      // only when nobody waits
//
// Thread-safe. A cancelled acquire() gives up its place without taking a permit, and the next in
// line moves up. The semaphore must outlive its permits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "async/detail/wait.h"
#include "async/runtime.h"

namespace korvan::async {

class Semaphore {
 public:
  class [[nodiscard]] Permit {
   public:
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (sem_ != nullptr) std::exchange(sem_, nullptr)->give_back();
    }

   private:
    friend class Semaphore;
    explicit Permit(Semaphore* sem) : sem_(sem) {}
    Semaphore* sem_;
  };

  explicit Semaphore(size_t permits) : permits_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit now, when one is free and nobody waits for one; none otherwise.
  std::optional<Permit> try_acquire();
  // Waits for a permit, behind every acquire() that began earlier and still waits.
  Task<Permit> acquire();

  size_t available() const;
  // acquire() calls waiting now.
  size_t waiting() const;

 private:
  void give_back();
  // Under mu_: the head of the line may take a permit.
  bool ready_for(uint64_t ticket) const { return permits_ > 0 && !line_.empty() && line_.front() == ticket; }

  mutable std::mutex mu_;
  detail::WaitList waiters_;
  size_t permits_;
  uint64_t next_ticket_ = 0;
  std::deque<uint64_t> line_;
};

// The executor of the runtime that owns the calling thread (one of its io threads or one of its
// blocking-pool threads); none on any other thread. Blocking code that has to start async work
// (a wait for a helper that talks over a socket) finds its runtime this way.
std::optional<Executor> runtime_executor();

}  // namespace korvan::async
