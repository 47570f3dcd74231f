#include "async/time.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "async/detail/wait.h"

namespace korvan::async {

namespace {

auto manual_sleep(ManualClock& clock, Clock::SteadyPoint deadline) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&clock, deadline](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = detail::make_waiter(std::move(handler));
        uint64_t id = clock.at(deadline, [w] { w->complete({}); });
        if (id != 0) w->arm(slot, [&clock, id] { clock.cancel_deadline(id); });
      },
      asio::use_awaitable);
}

}  // namespace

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
  if (auto* manual = dynamic_cast<ManualClock*>(&clock)) {
    co_await manual_sleep(*manual, deadline);
    co_return;
  }
  auto left = deadline - clock.steady_now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  if (deadline == Clock::SteadyPoint::max()) {
    timer.expires_at(asio::steady_timer::time_point::max());
  } else {
    timer.expires_after(std::max(left, std::chrono::steady_clock::duration::zero()));
  }
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep(Clock& clock, std::chrono::nanoseconds d) {
  auto now = clock.steady_now();
  auto max_left = Clock::SteadyPoint::max() - now;
  auto deadline = d >= max_left ? Clock::SteadyPoint::max()
                                : now + std::chrono::duration_cast<Clock::SteadyPoint::duration>(d);
  co_await sleep_until(clock, deadline);
}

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
