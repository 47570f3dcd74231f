#include "command/slots.h"

#include <algorithm>

namespace korvan::command {

CommandSlots::CommandSlots(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

size_t CommandSlots::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

size_t CommandSlots::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<CommandSlots::Slot> CommandSlots::try_acquire() {
  std::lock_guard lock(mu_);
  if (!queue_.empty() || running_ >= capacity_) return std::nullopt;
  ++running_;
  return Slot(this);
}

async::Task<CommandSlots::Slot> CommandSlots::acquire() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() && running_ < capacity_) {
      ++running_;
      co_return Slot(this);
    }
    w = std::make_shared<Waiter>();
    queue_.push_back(w);
  }
  // Runs when the wait is cancelled: the frame unwinds through it.
  struct Leave {
    CommandSlots* slots;
    std::shared_ptr<Waiter> w;
    bool taken = false;
    ~Leave() {
      if (!taken) slots->abandon(w);
    }
  } leave{this, w};
  co_await w->granted.wait_for(true);
  leave.taken = true;
  co_return Slot(this);
}

std::shared_ptr<CommandSlots::Waiter> CommandSlots::next_locked() {
  if (queue_.empty()) {
    --running_;
    return nullptr;
  }
  auto w = std::move(queue_.front());
  queue_.pop_front();
  w->given = true;  // the slot passes on: running_ stays
  return w;
}

void CommandSlots::hand_on() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    next = next_locked();
  }
  if (next) next->granted.set(true);  // outside mu_: waking may run the waiter at once
}

void CommandSlots::abandon(const std::shared_ptr<Waiter>& w) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (!w->given) {
      queue_.erase(std::remove(queue_.begin(), queue_.end(), w), queue_.end());
      return;
    }
    next = next_locked();
  }
  if (next) next->granted.set(true);
}

}  // namespace korvan::command
