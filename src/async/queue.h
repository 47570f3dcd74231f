// Multi-producer, single-consumer queues, bounded and unbounded, and the random pick between
// two receivers.
//
// Closing works both ways: the receiver sees the queue closed once every sender is gone (after
// it has taken what is left), and senders see it closed once the receiver is gone or has called
// close(). Senders are copyable (each copy counts); the receiver is move-only. All handles are
// thread-safe and may be used from any task.
//
//   auto [tx, rx] = async::bounded<CommandResult>(64);
//   spawn(ex, [tx = tx]() mutable -> Task<> {
//     if (!co_await tx.send(result)) spdlog::warn("...");  // waits while full; false: closed
//   }());
//   while (auto r = co_await rx.receive()) handle(*r);        // nullopt: every sender gone
//
//   auto [utx, urx] = async::unbounded<Frame>();
//   utx.send(frame);                                           // never waits
//   while (auto f = urx.try_receive()) ...;                    // drain without waiting
//
// A cancelled receive or send takes or puts nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <utility>
#include <variant>


#include "async/detail/wait.h"
#include "async/runtime.h"
#include "async/time.h"

namespace korvan::async {

enum class SendError { Full, Closed };
enum class ReceiveError { Empty, Closed };

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> items;
  size_t capacity;  // 0: unbounded
  size_t senders = 1;
  bool receiver_gone = false;  // dropped or closed
  WaitList readable;           // the receiver: an item, or no sender left
  WaitList writable;           // senders: a free place, or no receiver
  // Senders of a bounded queue waiting for a place, by ticket, oldest first. A freed place goes
  // to the oldest: a sender that keeps sending (a busy forwarder) cannot take every place as it
  // frees up and leave another sender's one item waiting behind all of its own.
  std::deque<uint64_t> line;
  uint64_t next_ticket = 0;

  bool full() const { return capacity != 0 && items.size() >= capacity; }
  bool turn_of(uint64_t ticket) const { return !full() && !line.empty() && line.front() == ticket; }

  // Under mu. A new item, behind those already waiting in line.
  std::expected<void, SendError> try_put(T&& v, Wakes& wakes) {
    if (receiver_gone) return std::unexpected(SendError::Closed);
    if (full() || !line.empty()) return std::unexpected(SendError::Full);
    put(std::move(v), wakes);
    return {};
  }

  // Under mu, with a free place.
  void put(T&& v, Wakes& wakes) {
    items.push_back(std::move(v));
    readable.wake_all_later(wakes);
  }

  // Under mu. `ticket` leaves the line; the next in line may have a place now.
  void leave_line(uint64_t ticket, Wakes& wakes) {
    const bool was_first = !line.empty() && line.front() == ticket;
    std::erase(line, ticket);
    if (was_first && !line.empty()) writable.wake_all_later(wakes);
  }

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void drop_sender() {
    Wakes wakes;
    std::lock_guard lock(mu);
    if (--senders == 0) readable.wake_all_later(wakes);
  }
  void drop_receiver() {
    std::deque<T> dropped;
    Wakes wakes;
    std::lock_guard lock(mu);
    receiver_gone = true;
    dropped.swap(items);
    writable.wake_all_later(wakes);
  }
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<QueueState<T>> st) : st_(std::move(st)) {}
  SenderBase(const SenderBase& o) : st_(o.st_) {
    if (st_) st_->add_sender();
  }
  SenderBase(SenderBase&&) noexcept = default;
  SenderBase& operator=(const SenderBase& o) {
    if (this != &o) {
      SenderBase copy(o);
      std::swap(st_, copy.st_);
    }
    return *this;
  }
  SenderBase& operator=(SenderBase&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~SenderBase() { release(); }

  // Puts `value` in without waiting. On failure `value` is left with the caller, unmoved.
  std::expected<void, SendError> try_send(T&& value) {
    Wakes wakes;
    std::lock_guard lock(st_->mu);
    return st_->try_put(std::move(value), wakes);
  }

  // True once the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(st_->mu);
    return st_->receiver_gone;
  }

 protected:
  void release() {
    if (st_) {
      st_->drop_sender();
      st_.reset();
    }
  }
  std::shared_ptr<QueueState<T>> st_;
};

}  // namespace detail

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      if (st_) st_->drop_receiver();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() {
    if (st_) st_->drop_receiver();
  }

  // The next item, waiting for one; nullopt once the queue is closed and empty.
  Task<std::optional<T>> receive() {
    for (;;) {
      auto r = try_receive();
      if (r) co_return std::move(*r);
      if (r.error() == ReceiveError::Closed) co_return std::nullopt;
      co_await wait_ready();
    }
  }

  // The next item without waiting; Empty, or Closed once every sender is gone (or the receiver
  // closed) and nothing is left.
  std::expected<T, ReceiveError> try_receive() {
    detail::Wakes wakes;
    std::lock_guard lock(st_->mu);
    if (!st_->items.empty()) {
      T v = std::move(st_->items.front());
      st_->items.pop_front();
      st_->writable.wake_all_later(wakes);
      return v;
    }
    if (st_->senders == 0 || st_->receiver_gone) return std::unexpected(ReceiveError::Closed);
    return std::unexpected(ReceiveError::Empty);
  }

  // Waits until an item is waiting or the queue is closed. Takes nothing.
  Task<void> wait_ready() {
    auto* st = st_.get();
    co_await detail::wait_on(st->mu, st->readable, [st] {
      return !st->items.empty() || st->senders == 0 || st->receiver_gone;
    });
  }

  // Refuses further sends (senders see the queue closed); the items already in it can still be
  // received.
  void close() {
    detail::Wakes wakes;
    std::lock_guard lock(st_->mu);
    st_->receiver_gone = true;
    st_->writable.wake_all_later(wakes);
    st_->readable.wake_all_later(wakes);
  }

  size_t size() const {
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> st_;
};

// The sending end of a bounded queue.
template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Puts `value` in, waiting while the queue is full. False (value dropped) when the queue is
  // closed. A cancelled send has put nothing in.
  // Waiting senders are served in the order they started to wait.
  Task<bool> send(T value) {
    auto st = this->st_;
    uint64_t ticket = 0;
    {
      detail::Wakes wakes;
      std::lock_guard lock(st->mu);
      auto r = st->try_put(std::move(value), wakes);
      if (r) co_return true;
      if (r.error() == SendError::Closed) co_return false;
      ticket = st->next_ticket++;
      st->line.push_back(ticket);
    }
    // A send that ends without its place (closed, cancelled, or destroyed with the runtime)
    // leaves the line, so that those behind it are not held up.
    struct InLine {
      detail::QueueState<T>* st;
      uint64_t ticket;
      bool served = false;
      ~InLine() {
        if (served) return;
        detail::Wakes wakes;
        std::lock_guard lock(st->mu);
        st->leave_line(ticket, wakes);
      }
    } in_line{st.get(), ticket};
    for (;;) {
      co_await detail::wait_on(st->mu, st->writable, [s = st.get(), ticket] {
        return s->receiver_gone || s->turn_of(ticket);
      });
      detail::Wakes wakes;
      std::lock_guard lock(st->mu);
      if (st->receiver_gone) co_return false;
      if (!st->turn_of(ticket)) continue;
      st->line.pop_front();
      in_line.served = true;
      st->put(std::move(value), wakes);
      if (!st->full() && !st->line.empty()) st->writable.wake_all_later(wakes);
      co_return true;
    }
  }
};

// The sending end of an unbounded queue.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Puts `value` in; never waits. False (value dropped) when the queue is closed.
  bool send(T value) { return this->try_send(std::move(value)).has_value(); }
};

// A queue holding at most `capacity` (at least 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded() {
  auto st = std::make_shared<detail::QueueState<T>>(0);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

// What pick() took: index 0 from `a`, 1 from `b`; an empty optional means that queue is closed.
template <class A, class B>
using Picked = std::variant<std::optional<A>, std::optional<B>>;

// Waits until `a` or `b` has an item or is closed. Each round looks at the two in a random order
// (equal odds); the first found ready is taken from, and the other keeps its item for a later
// call. Nothing is ever taken and then dropped, also when the pick is cancelled.
template <class A, class B, class Rng>
Task<Picked<A, B>> pick(Receiver<A>& a, Receiver<B>& b, Rng& rng) {
  std::bernoulli_distribution coin(0.5);
  for (;;) {
    bool a_first = coin(rng);
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == a_first) {
        auto r = a.try_receive();
        if (r) co_return Picked<A, B>(std::in_place_index<0>, std::move(*r));
        if (r.error() == ReceiveError::Closed) co_return Picked<A, B>(std::in_place_index<0>);
      } else {
        auto r = b.try_receive();
        if (r) co_return Picked<A, B>(std::in_place_index<1>, std::move(*r));
        if (r.error() == ReceiveError::Closed) co_return Picked<A, B>(std::in_place_index<1>);
      }
    }
    co_await race(a.wait_ready(), b.wait_ready());
  }
}

// pick() with a generator of the calling thread.
template <class A, class B>
Task<Picked<A, B>> pick(Receiver<A>& a, Receiver<B>& b) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::mt19937_64 local(rng());
  co_return co_await pick(a, b, local);
}

}  // namespace korvan::async
