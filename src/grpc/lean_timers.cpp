#include "grpc/lean_timers.h"

#if KORVAN_GRPC_LEAN_TIMERS

#include <grpc/support/time.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

// gRPC 1.51's timer table (src/core/lib/iomgr/timer.h), declared here because gRPC installs no
// internal headers. A deadline is a grpc_core::Timestamp: one 64-bit count of milliseconds after
// gRPC's process epoch on the monotonic clock, trivially copyable and so passed in a register
// like the struct below. The names keep gRPC's C++ linkage so that they bind to its symbols.
struct grpc_timer;
struct grpc_closure;
struct KorvanGrpcTimestamp {
  int64_t millis;
};
enum KorvanGrpcTimerCheck : int { kTimersNotChecked = 0, kTimersCheckedAndEmpty = 1, kTimersFired = 2 };
struct grpc_timer_vtable {
  void (*init)(grpc_timer* timer, KorvanGrpcTimestamp deadline, grpc_closure* closure);
  void (*cancel)(grpc_timer* timer);
  KorvanGrpcTimerCheck (*check)(KorvanGrpcTimestamp* next);
  void (*list_init)();
  void (*list_shutdown)();
  void (*consume_kick)();
};
extern grpc_timer_vtable grpc_generic_timer_vtable;
extern grpc_timer_vtable* grpc_timer_impl;
void grpc_set_timer_impl(grpc_timer_vtable* vtable);
bool grpc_have_determined_iomgr_platform();
void grpc_set_default_iomgr_platform();
void grpc_kick_poller();
// grpc_core::Timestamp::FromTimespecRoundDown: gRPC's own "now" from gpr_now's monotonic time.
KorvanGrpcTimestamp korvan_grpc_timestamp_round_down(gpr_timespec time) asm(
    "_ZN9grpc_core9Timestamp21FromTimespecRoundDownE12gpr_timespec");

namespace korvan::grpc {
namespace {

using Millis = int64_t;
constexpr Millis kInfFuture = std::numeric_limits<Millis>::max();
constexpr Millis kInfPast = std::numeric_limits<Millis>::min();

// A check fires a timer once gRPC's clock has reached its deadline, except that a shard holding
// only timers beyond its window reports its window's end plus one millisecond: a timer exactly at
// that end fires one millisecond later. So the thread is woken one millisecond after a deadline,
// and a timer counts as fired only when the list's next deadline is more than a millisecond past
// its own.
Millis just_after(Millis deadline) { return deadline == kInfFuture ? deadline : deadline + 1; }

struct Pending {
  Millis deadline;
  uint64_t added;  // order of addition, to tell timers added during a check from older ones
};

// The timers gRPC set and has not been seen to fire or cancel. Never destroyed: gRPC may set and
// cancel timers while the process exits.
struct Book {
  std::mutex mu;
  std::unordered_map<grpc_timer*, Pending> by_timer;             // under mu
  std::set<std::pair<Millis, grpc_timer*>> by_deadline;           // under mu
  uint64_t added = 0;                                             // under mu
  // The time by which some timer thread will check again, as last handed to one (kInfPast: a
  // check is coming anyway, as when the list has just started). A timer due before it wakes one.
  Millis armed = kInfPast;                                        // under mu
  std::atomic<uint64_t> timer_thread_checks{0};

  void forget(grpc_timer* timer) {
    auto it = by_timer.find(timer);
    if (it == by_timer.end()) return;
    by_deadline.erase({it->second.deadline, timer});
    by_timer.erase(it);
  }
  void remember(grpc_timer* timer, Millis deadline) {
    forget(timer);
    by_timer.emplace(timer, Pending{deadline, added++});
    by_deadline.emplace(deadline, timer);
  }
  void clear() {
    by_timer.clear();
    by_deadline.clear();
  }
  // After a check that started once `added_before` timers had been added and left no timer in the
  // list due before `list_next`: the timers added before it and due more than a millisecond
  // before `list_next` have fired.
  void drop_fired(Millis list_next, uint64_t added_before) {
    for (auto it = by_deadline.begin(); it != by_deadline.end() && just_after(it->first) < list_next;) {
      if (by_timer.at(it->second).added < added_before) {
        by_timer.erase(it->second);
        it = by_deadline.erase(it);
      } else {
        ++it;
      }
    }
  }
  Millis next_wake() const { return by_deadline.empty() ? kInfFuture : just_after(by_deadline.begin()->first); }
};

Book& book() {
  static Book* book = new Book;
  return *book;
}

const grpc_timer_vtable* g_list = nullptr;  // gRPC's timer list; set once, before gRPC starts

void lean_init(grpc_timer* timer, KorvanGrpcTimestamp deadline, grpc_closure* closure) {
  Book& b = book();
  bool wake = false;
  {
    // Held across the list's own init so that the book's order of additions is the list's: a
    // check that starts after a timer was noted finds it in the list, and a timer set again from
    // its own callback is never overwritten by its earlier setting.
    std::lock_guard lock(b.mu);
    g_list->init(timer, deadline, closure);
    b.remember(timer, deadline.millis);
    if (just_after(deadline.millis) < b.armed) {
      b.armed = just_after(deadline.millis);
      wake = true;
    }
  }
  if (wake) grpc_kick_poller();
}

void lean_cancel(grpc_timer* timer) {
  Book& b = book();
  std::lock_guard lock(b.mu);
  g_list->cancel(timer);
  b.forget(timer);
}

// `next` is given by gRPC's timer threads, which sleep until it (or until woken); other callers
// (gRPC's shutdown, grpc_timer_manager_tick) give none and only want the due timers fired.
KorvanGrpcTimerCheck lean_check(KorvanGrpcTimestamp* next) {
  Book& b = book();
  // The list first looks at this thread's copy of its earliest deadline, which may predate
  // timers added since; without it a check could skip a timer the book saw added.
  g_list->consume_kick();
  uint64_t added_before;
  {
    std::lock_guard lock(b.mu);
    added_before = b.added;
  }
  KorvanGrpcTimestamp list_next{kInfFuture};
  KorvanGrpcTimerCheck result = g_list->check(&list_next);
  bool wake = false;
  {
    std::lock_guard lock(b.mu);
    // Another thread was checking: nothing is known of what fired.
    if (result != kTimersNotChecked) b.drop_fired(list_next.millis, added_before);
    if (next != nullptr) {
      b.timer_thread_checks.fetch_add(1, std::memory_order_relaxed);
      next->millis = std::min(next->millis, b.next_wake());
      b.armed = next->millis;
      // A timer thread that could not check sleeps until woken; the thread that did check may
      // be one that does not sleep on the deadlines (a tick): wake a timer thread to check again.
      wake = result == kTimersNotChecked;
    }
  }
  if (wake) grpc_kick_poller();
  return result;
}

void lean_list_init() {
  Book& b = book();
  std::lock_guard lock(b.mu);
  b.clear();
  b.armed = kInfPast;
  g_list->list_init();
}

void lean_list_shutdown() {
  // The list fires every timer left, with an error.
  g_list->list_shutdown();
  Book& b = book();
  std::lock_guard lock(b.mu);
  b.clear();
  b.armed = kInfPast;
}

void lean_consume_kick() { g_list->consume_kick(); }

grpc_timer_vtable g_lean_timers{lean_init, lean_cancel, lean_check, lean_list_init, lean_list_shutdown,
                                lean_consume_kick};

}  // namespace

bool use_lean_timers() {
  static const bool installed = [] {
    // gRPC picks its polling layer's parts, the timer list among them, when it first starts, and
    // only if none were picked before. Picking them here first, then wrapping the list, keeps the
    // wrapper in place from the start; once gRPC has started, timers may exist unseen.
    if (grpc_have_determined_iomgr_platform()) return false;
    grpc_set_default_iomgr_platform();
    if (grpc_timer_impl != &grpc_generic_timer_vtable) return false;
    g_list = grpc_timer_impl;
    grpc_set_timer_impl(&g_lean_timers);
    return true;
  }();
  return installed;
}

LeanTimersState lean_timers_state() {
  LeanTimersState state;
  state.installed = g_list != nullptr;
  Book& b = book();
  Millis now = korvan_grpc_timestamp_round_down(gpr_now(GPR_CLOCK_MONOTONIC)).millis;
  std::lock_guard lock(b.mu);
  state.pending = b.by_timer.size();
  if (b.armed == kInfPast) {
    state.next_check_in = std::chrono::milliseconds(0);
  } else if (b.armed != kInfFuture) {
    state.next_check_in = std::chrono::milliseconds(b.armed - now);
  }
  state.timer_thread_checks = b.timer_thread_checks.load(std::memory_order_relaxed);
  return state;
}

}  // namespace korvan::grpc

#else  // gRPC other than 1.51.x: its own timer thread, untouched.

namespace korvan::grpc {

bool use_lean_timers() { return false; }

LeanTimersState lean_timers_state() { return {}; }

}  // namespace korvan::grpc

#endif
