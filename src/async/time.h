// Sleeps, time-outs and races, all measured on a korvan::Clock.
//
// A sleep waits on the clock's timer hook (Clock::start_timer): an asio steady timer on the
// real clock, a registered deadline on a clock that a test moves by hand (it wakes when the
// clock is advanced past it). Every sleep ends early with operation_aborted when its task is
// cancelled.
//
//   co_await async::sleep(clock, 5s);
//
//   // The loser of a race is cancelled, and the race returns only after it has ended.
//   std::optional<Reply> r = co_await async::with_timeout(clock, 60s, client.heartbeat(req));
//   if (!r) { /* timed out; the call was cancelled */ }
//
//   auto first = co_await async::race(read_line(sock), cancel.wait_for(true));
//   if (first.index() == 1) { /* cancelled first */ }
//
//   // The service's long waits: 1 s steps that look at the shutdown flag before each step.
//   if (!co_await async::sleep_in_steps(clock, interval, shutdown)) co_return;  // flag set
//
//   // A wait or a call that ends the moment the shutdown flag is set.
//   if (!co_await async::sleep_unless(clock, delay, shutdown)) co_return;       // flag set
//   std::optional<Reply> r = co_await async::unless_set(shutdown, call());      // nullopt: flag set
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "async/detail/wait.h"

#include "async/runtime.h"
#include "base/clock.h"

namespace korvan::async {

// Suspends the task for `d` (no time at all when d <= 0) on `clock`, which must outlive the
// sleep. Cancellable.
Task<void> sleep(Clock& clock, std::chrono::nanoseconds d);
// Suspends the task until `clock`'s steady time reaches `deadline`.
Task<void> sleep_until(Clock& clock, Clock::SteadyPoint deadline);

// The steady time `d` from now on `clock` (SteadyPoint::max() when that is further than it goes).
Clock::SteadyPoint deadline_after(Clock& clock, std::chrono::nanoseconds d);

// The value type a race reports for a Task<T>: T, or std::monostate for Task<void>.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// The shared part of one race; its children and the racing task use it on the same strand.
struct RaceState : std::enable_shared_from_this<RaceState> {
  std::mutex mu;
  WaitList waiters;
  int winner = -1;
  bool done[2] = {false, false};
  bool spawned[2] = {false, false};
  std::exception_ptr error[2];
  asio::cancellation_signal signal[2];  // the strand only

  void finished(int i, std::exception_ptr e);  // the strand
  void cancel_losers();                        // the strand
  void cancel_all();                           // the strand
};

// Suspends until both children of `st` have ended. A cancellation of the waiting task is passed
// on to the children instead of ending the wait, so the race always outlives its children.
Task<void> wait_race_end(std::shared_ptr<RaceState> st);

template <class T>
Task<void> run_child(Task<T> t, std::optional<RaceValue<T>>* out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
    out->emplace();
  } else {
    out->emplace(co_await std::move(t));
  }
}

template <class T>
void spawn_child(const Executor& ex, const std::shared_ptr<RaceState>& st, int i, Task<T> t,
                 std::optional<RaceValue<T>>* out) {
  st->spawned[i] = true;
  asio::co_spawn(ex, run_child<T>(std::move(t), out),
                 asio::bind_cancellation_slot(st->signal[i].slot(),
                                              [st, i](std::exception_ptr e) { st->finished(i, e); }));
}

}  // namespace detail

// Runs `a` and `b` at once; the first to end wins and the other is cancelled and awaited.
// An exception from the winner is rethrown. The variant's index tells which one won; when `a`
// ended with a value after all (too late to be cancelled), `a` is reported, for its value may
// be something it took and must not be dropped. Put the task whose value matters first.
// Cancelling the racing task cancels both and still waits for them.
template <class A, class B>
Task<std::variant<RaceValue<A>, RaceValue<B>>> race(Task<A> a, Task<B> b) {
  using Out = std::variant<RaceValue<A>, RaceValue<B>>;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::RaceState>();
  std::optional<RaceValue<A>> va;
  std::optional<RaceValue<B>> vb;
  // Both children live in this frame's values until wait_race_end has seen them end.
  detail::spawn_child<A>(ex, st, 0, std::move(a), &va);
  detail::spawn_child<B>(ex, st, 1, std::move(b), &vb);
  st->cancel_losers();  // a child that ended inline could not reach the other one
  co_await detail::wait_race_end(st);
  int w = st->winner;
  // The first task may still have ended with its value after the second won, when the
  // cancellation reached it too late (it had already taken an item from a queue, say). That
  // value is reported instead of being dropped, so a time-out never loses what the task took.
  if (w == 1 && va.has_value()) w = 0;
  if (st->error[w]) std::rethrow_exception(st->error[w]);
  if (w == 0) co_return Out(std::in_place_index<0>, std::move(*va));
  co_return Out(std::in_place_index<1>, std::move(*vb));
}

// Runs `task` for at most `d` on `clock`: its value, or nullopt when the time ran out (the task
// has then been cancelled and has ended).
template <class T>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> with_timeout(Clock& clock, std::chrono::nanoseconds d, Task<T> task) {
  auto r = co_await race(std::move(task), sleep(clock, d));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(r)));
}
// For a Task<void>: true when it ended in time.
Task<bool> with_timeout(Clock& clock, std::chrono::nanoseconds d, Task<void> task);

// Waits `total` in steps of at most `step`, looking at `stop` before each step. True when the
// whole time has passed; false as soon as `stop` is seen set (at once when it already is).
Task<bool> sleep_in_steps(Clock& clock, std::chrono::nanoseconds total,
                          const std::atomic<bool>& stop,
                          std::chrono::nanoseconds step = std::chrono::seconds(1));

// The same for any flag type with a `bool is_set() const`.
template <class Flag>
  requires requires(const Flag& f) {
    { f.is_set() } -> std::convertible_to<bool>;
  }
Task<bool> sleep_in_steps(Clock& clock, std::chrono::nanoseconds total, const Flag& stop,
                          std::chrono::nanoseconds step = std::chrono::seconds(1)) {
  while (total > std::chrono::nanoseconds::zero()) {
    if (stop.is_set()) co_return false;
    auto d = std::min(step, total);
    co_await sleep(clock, d);
    total -= d;
  }
  co_return true;
}

// A flag that can be awaited: ShutdownFlag (async/flags.h).
template <class Flag>
concept AwaitableFlag = requires(const Flag& f) {
  { f.is_set() } -> std::convertible_to<bool>;
  { f.wait() } -> std::same_as<Task<void>>;
};

// Runs `task` until it ends or `stop` is set, whichever comes first: its value, or nullopt when
// the flag was set first (the task has then been cancelled and has ended). A flag already set
// does not start the task.
template <class T, AwaitableFlag Flag>
  requires(!std::is_void_v<T>)
Task<std::optional<T>> unless_set(const Flag& stop, Task<T> task) {
  if (stop.is_set()) co_return std::nullopt;
  auto r = co_await race(std::move(task), stop.wait());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::optional<T>(std::move(std::get<0>(r)));
}

// A flag whose setting and a clock can end one wait together: ShutdownFlag (async/flags.h).
template <class Flag>
concept DeadlineFlag = requires(const Flag& f, Clock& clock, Clock::SteadyPoint deadline) {
  { f.is_set() } -> std::convertible_to<bool>;
  { f.wait_until(clock, deadline) } -> std::same_as<Task<bool>>;
};

// Sleeps `d` on `clock` unless `stop` is set first: true when the whole time passed, false as
// soon as the flag is set (at once when it already is, and when both come at once). One wait
// that either ends: the service's loops sleep this way between rounds all the time, and a race
// would start two tasks and cancel one for every sleep.
template <DeadlineFlag Flag>
Task<bool> sleep_unless(Clock& clock, std::chrono::nanoseconds d, const Flag& stop) {
  if (stop.is_set()) co_return false;
  co_return !co_await stop.wait_until(clock, deadline_after(clock, d));
}

}  // namespace korvan::async
