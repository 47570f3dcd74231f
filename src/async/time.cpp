#include "async/time.h"

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "async/detail/wait.h"

namespace korvan::async {

namespace detail {

void RaceState::finished(int i, std::exception_ptr e) {
  bool first = false;
  {
    std::lock_guard lock(mu);
    done[i] = true;
    error[i] = e;
    if (winner < 0) {
      winner = i;
      first = true;
    }
    if (done[0] && done[1]) waiters.wake_all();
  }
  if (first) cancel_losers();
}

void RaceState::cancel_losers() {
  int w;
  bool pending[2];
  {
    std::lock_guard lock(mu);
    w = winner;
    pending[0] = spawned[0] && !done[0];
    pending[1] = spawned[1] && !done[1];
  }
  if (w < 0) return;
  if (pending[1 - w]) signal[1 - w].emit(asio::cancellation_type::terminal);
}

void RaceState::cancel_all() {
  bool pending[2];
  {
    std::lock_guard lock(mu);
    pending[0] = spawned[0] && !done[0];
    pending[1] = spawned[1] && !done[1];
  }
  for (int i = 0; i < 2; ++i) {
    if (pending[i]) signal[i].emit(asio::cancellation_type::terminal);
  }
}

Task<void> wait_race_end(std::shared_ptr<RaceState> state) {
  RaceState* st = state.get();  // initiations must stay trivially destructible (see runtime.h)
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [st](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = make_waiter(std::move(handler));
        {
          std::unique_lock lock(st->mu);
          if (!(st->done[0] && st->done[1])) {
            st->waiters.add(w);
            lock.unlock();
            if (slot.is_connected()) {
              std::weak_ptr<RaceState> weak = st->shared_from_this();
              slot.assign([weak](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto s = weak.lock()) s->cancel_all();
              });
            }
            return;
          }
        }
        w->complete({});
      },
      asio::use_awaitable);
}

}  // namespace detail

Task<void> sleep_until(Clock& clock, Clock::SteadyPoint deadline) {
  Executor ex = co_await asio::this_coro::executor;
  // Both live in this frame for the whole wait; the initiation holds pointers only (runtime.h).
  std::unique_ptr<Clock::Timer> timer;
  Clock* c = &clock;
  Executor* exp = &ex;
  std::unique_ptr<Clock::Timer>* slot_of_timer = &timer;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [c, exp, slot_of_timer, deadline](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = detail::make_waiter(std::move(handler));
        // The waiter, not the frame, is what the clock may touch after the wait has ended.
        *slot_of_timer = c->start_timer(*exp, deadline, [w] { w->complete({}); });
        Clock::Timer* t = slot_of_timer->get();
        w->arm(slot, [t] { t->cancel(); });
      },
      asio::use_awaitable);
}

Clock::SteadyPoint deadline_after(Clock& clock, std::chrono::nanoseconds d) {
  auto now = clock.steady_now();
  auto max_left = Clock::SteadyPoint::max() - now;
  return d >= max_left ? Clock::SteadyPoint::max()
                       : now + std::chrono::duration_cast<Clock::SteadyPoint::duration>(d);
}

Task<void> sleep(Clock& clock, std::chrono::nanoseconds d) { co_await sleep_until(clock, deadline_after(clock, d)); }

Task<bool> with_timeout(Clock& clock, std::chrono::nanoseconds d, Task<void> task) {
  auto r = co_await race(std::move(task), sleep(clock, d));
  co_return r.index() == 0;
}

Task<bool> sleep_in_steps(Clock& clock, std::chrono::nanoseconds total,
                          const std::atomic<bool>& stop, std::chrono::nanoseconds step) {
  while (total > std::chrono::nanoseconds::zero()) {
    if (stop.load()) co_return false;
    auto d = std::min(step, total);
    co_await sleep(clock, d);
    total -= d;
  }
  co_return true;
}

}  // namespace korvan::async
