// A cap on the shell commands of one connection that run at once.
//
//   command::CommandSlots slots(32);
//   CommandSlots::Slot slot = co_await slots.acquire();   // waits while 32 are running
//   ... run the command ...                               // the slot is handed on when dropped
//
// Waiters are served in arrival order. A wait may be cancelled (a time-out raced against it):
// a cancelled wait holds no slot afterwards and leaves the queue, and a slot that was handed to
// it just before is handed on to the next waiter. Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/runtime.h"
#include "async/sync.h"

namespace korvan::command {

class CommandSlots {
 public:
  // `capacity` 0 counts as 1.
  explicit CommandSlots(size_t capacity);
  CommandSlots(const CommandSlots&) = delete;
  CommandSlots& operator=(const CommandSlots&) = delete;

  // One running command's place. Must not outlive the CommandSlots it came from.
  class [[nodiscard]] Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Slot() { release(); }
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->hand_on();
    }

   private:
    friend class CommandSlots;
    explicit Slot(CommandSlots* owner) : owner_(owner) {}
    CommandSlots* owner_;
  };

  // A slot, at once when one is free and nobody waits, else when the earlier arrivals have
  // been served and a slot is handed on.
  async::Task<Slot> acquire();
  // A slot when one is free and nobody waits.
  std::optional<Slot> try_acquire();

  size_t capacity() const { return capacity_; }
  size_t running() const;
  size_t waiting() const;

 private:
  struct Waiter {
    async::WatchedBool granted;
    bool given = false;  // under mu_: a slot was handed to this waiter
  };
  // A running command ended: its slot goes to the first waiter, else it is free.
  void hand_on();
  // A wait ended without taking its slot (cancelled).
  void abandon(const std::shared_ptr<Waiter>& w);
  // Under mu_: the waiter that gets the freed slot, or null (then the slot is free).
  std::shared_ptr<Waiter> next_locked();

  const size_t capacity_;
  mutable std::mutex mu_;
  size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace korvan::command
