#include "tasks/results.h"

#include <algorithm>
#include <vector>

#include <spdlog/spdlog.h>

#include "async/sync.h"
#include "async/time.h"

namespace korvan::tasks::results {

struct ResultQueue::Waiters {
  std::vector<async::OneshotSender<bool>> senders;

  // Senders whose waiter has gone (a cancelled next, or one that slept out its deadline) are
  // given up through send(), never by plain destruction: send() lets go of the channel outside
  // the channel's own lock, which matters when it holds the last reference.
  void prune() {
    std::erase_if(senders, [](auto& s) { return s.is_closed() && !s.send(false); });
  }
  ~Waiters() {
    for (auto& s : senders) s.send(false);
  }
};

ResultQueue::ResultQueue(Clock& clock) : clock_(clock), waiters_(std::make_unique<Waiters>()) {}

ResultQueue::~ResultQueue() = default;

uint64_t ResultQueue::cost(const TaskExecutionResult& r) {
  return uint64_t{r.stdout_text.size()} + r.stderr_text.size() + r.error_message.size() + 256;
}

void ResultQueue::push(TaskExecutionResult result) {
  push_from(generation(), std::move(result));
}

void ResultQueue::push_from(uint64_t generation, TaskExecutionResult result) {
  {
    std::lock_guard lock(mu_);
    Inner& in = inner_;
    if (generation != in.generation) {
      spdlog::info(
          "Not keeping the result of a run of task {} that started before this agent enrolled "
          "afresh",
          result.task_id);
      return;
    }
    in.bytes += cost(result);
    in.queue.push_back(Queued{std::move(result), false});

    uint64_t n = 0;
    while (in.queue.size() > 1 && (in.queue.size() > kMaxResults || in.bytes > kMaxBytes)) {
      remove_at(in.queue.begin());
      ++n;
    }
    if (n > 0) {
      const uint64_t before = in.dropped;
      in.dropped += n;
      if (before == 0 || before / 100 != in.dropped / 100) {
        spdlog::warn(
            "Results of scheduled runs are waiting to reach the server and there is no room for "
            "more; the oldest are being dropped ({} dropped so far, {} kept)",
            in.dropped, in.queue.size());
      }
    }
  }
  wake();
}

std::optional<bool> ResultQueue::verdict_locked() const {
  const Inner& in = inner_;
  if (!in.established_at) return std::nullopt;
  if (!in.stream_begun) return false;
  if (in.acks_announced) return true;
  // Whole seconds, so the window is exactly 10.0 s long.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - *in.established_at);
  if (elapsed < kVerdictWindow) return std::nullopt;
  return false;
}

ResultQueue::Look ResultQueue::look() const {
  std::lock_guard lock(mu_);
  return look_locked();
}

ResultQueue::Look ResultQueue::look_locked() const {
  const Inner& in = inner_;
  if (in.stream_begun && !in.acks_announced) {
    if (!in.established_at) return Look{std::nullopt, std::nullopt, in.stream};
    auto now = clock_.steady_now();
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *in.established_at);
    if (elapsed < kVerdictWindow) return Look{std::nullopt, *in.established_at + kVerdictWindow, in.stream};
  }
  for (const Queued& q : in.queue) {
    if (!q.handed_over) return Look{q.result, std::nullopt, in.stream};
  }
  return Look{std::nullopt, std::nullopt, in.stream};
}

asio::awaitable<ResultQueue::HandOut> ResultQueue::next() {
  for (;;) {
    std::optional<async::OneshotReceiver<bool>> woken;
    std::optional<Clock::SteadyPoint> deadline;
    {
      std::lock_guard lock(mu_);
      Look look = look_locked();
      if (look.result) co_return HandOut{std::move(*look.result), look.stream};
      deadline = look.deadline;
      // Registered before the lock is released, so any change after this look wakes us.
      waiters_->prune();
      auto [tx, rx] = async::oneshot<bool>();
      waiters_->senders.push_back(std::move(tx));
      woken.emplace(std::move(rx));
    }
    if (deadline) {
      co_await async::race(woken->receive(), async::sleep_until(clock_, *deadline));
    } else {
      co_await woken->receive();
    }
  }
}

std::deque<Queued>::iterator ResultQueue::find_locked(std::string_view execution_id) {
  auto& q = inner_.queue;
  for (auto it = q.begin(); it != q.end(); ++it) {
    if (it->result.execution_id == execution_id) return it;
  }
  return q.end();
}

void ResultQueue::remove_at(std::deque<Queued>::iterator it) {
  inner_.bytes -= cost(it->result);
  inner_.queue.erase(it);
}

void ResultQueue::handed_over(std::string_view execution_id, uint64_t stream) {
  std::lock_guard lock(mu_);
  if (stream != inner_.stream) return;  // handed out before the current stream began
  auto it = find_locked(execution_id);
  if (it == inner_.queue.end()) return;
  if (inner_.stream_begun && inner_.acks_announced) {
    it->handed_over = true;
  } else {
    remove_at(it);
  }
}

void ResultQueue::acknowledged(std::string_view execution_id) {
  std::lock_guard lock(mu_);
  auto it = find_locked(execution_id);
  if (it != inner_.queue.end()) remove_at(it);
}

void ResultQueue::new_stream() {
  {
    std::lock_guard lock(mu_);
    Inner& in = inner_;
    if (auto v = verdict_locked()) in.last_verdict = *v;
    for (Queued& q : in.queue) q.handed_over = false;
    in.established_at.reset();
    in.stream += 1;
    in.stream_begun = true;
    in.acks_announced = false;
  }
  wake();
}

void ResultQueue::stream_established() {
  {
    std::lock_guard lock(mu_);
    inner_.established_at = clock_.steady_now();
  }
  wake();
}

void ResultQueue::backend_acknowledges() {
  {
    std::lock_guard lock(mu_);
    inner_.acks_announced = true;
    inner_.last_verdict = true;
  }
  wake();
}

std::optional<bool> ResultQueue::last_backend_acknowledged() const {
  std::lock_guard lock(mu_);
  if (auto v = verdict_locked()) return v;
  return inner_.last_verdict;
}

size_t ResultQueue::clear() {
  std::lock_guard lock(mu_);
  size_t n = inner_.queue.size();
  inner_.queue.clear();
  inner_.bytes = 0;
  inner_.generation += 1;
  return n;
}

uint64_t ResultQueue::generation() const {
  std::lock_guard lock(mu_);
  return inner_.generation;
}

uint64_t ResultQueue::stream() const {
  std::lock_guard lock(mu_);
  return inner_.stream;
}

size_t ResultQueue::undelivered() const {
  std::lock_guard lock(mu_);
  return inner_.queue.size();
}

size_t ResultQueue::waiting() const {
  std::lock_guard lock(mu_);
  return std::count_if(waiters_->senders.begin(), waiters_->senders.end(), [](auto& s) { return !s.is_closed(); });
}

void ResultQueue::wake() {
  std::vector<async::OneshotSender<bool>> senders;
  {
    std::lock_guard lock(mu_);
    senders.swap(waiters_->senders);
  }
  for (auto& s : senders) s.send(true);
}

}  // namespace korvan::tasks::results
