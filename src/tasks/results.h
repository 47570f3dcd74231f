// The in-memory queue of task results that have not yet reached the management server.
//
// One queue exists per service process, created empty at start-up and shared by
// std::shared_ptr with the task scheduler (push/push_from, generation), the task result
// forwarder (next, handed_over), the command stream (new_stream, stream_established,
// backend_acknowledges, acknowledged), registration (clear) and the service loop
// (last_backend_acknowledged, undelivered). It outlives every connection, which is what lets a
// result that the server has not acknowledged go out again on the next stream.
//
// Whether a result has reached the server is decided stream by stream (the "stream verdict"):
//  - a server that announces "__QUILLMAR_TASK_ACK__|" with nothing after the bar acknowledges
//    results: a result handed to the connection stays queued (marked) until its execution id is
//    acknowledged, and is handed out again on every later stream;
//  - a server that has not announced it within 10 s of the stream being established does not:
//    results wait for those 10 s, then leave the queue as soon as they are handed over.
//
// Limits: at most 1000 results and 16 MiB of estimated cost (stdout + stderr + error_message
// bytes + 256 per result); past either the oldest results are dropped, never the one just
// added, with a WARN line the first time and then once per 100 drops.
//
// Thread-safety: every operation may be called from any thread. One mutex guards all state; it
// is held only for short work that never waits (log lines included) and is released before
// waiters are woken. Only next() waits, outside the lock.
//
// Time: the 10 s window is measured on the Clock given at construction (steady time).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/clock.h"
#include "tasks/scheduler.h"

namespace korvan::tasks::results {

using scheduler::TaskExecutionResult;

struct Queued {
  TaskExecutionResult result;
  // Set when the result was handed to a stream whose server acknowledges results; cleared for
  // every entry by new_stream.
  bool handed_over = false;
};

struct Inner {
  std::deque<Queued> queue;  // oldest at the front
  // When the current command stream was established; empty from new_stream until
  // stream_established.
  std::optional<Clock::SteadyPoint> established_at;
  bool stream_begun = false;    // true from the first new_stream of the process on
  bool acks_announced = false;  // the current stream's server acknowledges task results
  uint64_t bytes = 0;           // estimated cost of the queued results
  uint64_t dropped = 0;         // results dropped for room since the process started
  uint64_t generation = 0;      // enrolment generation: plus 1 at every clear
  uint64_t stream = 0;          // the current command stream's number: plus 1 at every new_stream
  std::optional<bool> last_verdict;
};

class ResultQueue {
 public:
  static constexpr size_t kMaxResults = 1000;
  static constexpr uint64_t kMaxBytes = 16ull * 1024 * 1024;
  static constexpr std::chrono::seconds kVerdictWindow{10};

  explicit ResultQueue(Clock& clock = real_clock());
  ~ResultQueue();
  ResultQueue(const ResultQueue&) = delete;
  ResultQueue& operator=(const ResultQueue&) = delete;

  // The estimated memory cost of one result.
  static uint64_t cost(const TaskExecutionResult& r);

  // push_from with the generation read now (under a separate hold of the lock, so a clear in
  // between makes the result stale).
  void push(TaskExecutionResult result);
  // Adds the result when `generation` is still current, else discards it with an INFO line.
  // Drops the oldest entries when over a limit. Wakes every waiter in next() when added.
  void push_from(uint64_t generation, TaskExecutionResult result);

  // What next() would do now, without waiting: the result to hand out, if any may be handed
  // out, and the stream it is handed out on; otherwise the instant at which that may change
  // without a wake-up (the end of the stream's 10 s window), if there is one.
  struct Look {
    std::optional<TaskExecutionResult> result;
    std::optional<Clock::SteadyPoint> deadline;
    uint64_t stream = 0;
  };
  Look look() const;

  // One result handed out, with the number of the stream it was handed out on; that number goes
  // back to handed_over().
  struct HandOut {
    TaskExecutionResult result;
    uint64_t stream = 0;
  };

  // Waits until a result may be handed out and returns a copy of it; the entry stays queued and
  // counts for nothing until handed_over() names it. Never misses a wake-up: the wait is
  // registered under the same hold of the lock as the look that found nothing. Cancellable at
  // any await without changing the queue. Runs on the async kit's runtime (an
  // async::Task<HandOut>); the 10 s window is slept out on the queue's clock.
  asio::awaitable<HandOut> next();

  // The forwarder placed the result with this execution id (exact bytes, first match), handed
  // out on stream `stream` (HandOut::stream), in the connection's outgoing queue: marks it when
  // the current stream's server acknowledges results, else removes it. When a new stream has
  // begun since the hand-out, nothing happens: what the old stream's server said about
  // acknowledgements does not hold for the new one, so the entry stays, unmarked, and is handed
  // out again on the new stream (the server may then see it twice; it is never lost). No effect
  // when nothing matches. Wakes nobody.
  void handed_over(std::string_view execution_id, uint64_t stream);
  // The server acknowledged this execution id: removes the first entry that carries it,
  // marked or not. No effect when nothing matches. Wakes nobody.
  void acknowledged(std::string_view execution_id);

  // A command stream attempt begins: settles the ending stream's verdict when it can, clears
  // every handed-over mark, and wakes waiters.
  void new_stream();
  // The command stream is established now; wakes waiters.
  void stream_established();
  // The current stream's server acknowledges task results; wakes waiters.
  void backend_acknowledges();
  // The current stream's verdict when settled, else the last settled one (empty when none).
  std::optional<bool> last_backend_acknowledged() const;

  // Removes every entry and advances the generation; returns how many were removed. Wakes
  // nobody.
  size_t clear();
  uint64_t generation() const;
  // The current stream's number: 0 before the first new_stream, plus 1 at each.
  uint64_t stream() const;
  // The number of entries held, handed over or not.
  size_t undelivered() const;
  // The calls of next() registered to be woken and still waiting.
  size_t waiting() const;

 private:
  // The stream verdict under the lock: yes, no, or unsettled (nullopt).
  std::optional<bool> verdict_locked() const;
  Look look_locked() const;
  void remove_at(std::deque<Queued>::iterator it);
  std::deque<Queued>::iterator find_locked(std::string_view execution_id);
  void wake();

  Clock& clock_;
  mutable std::mutex mu_;
  Inner inner_;
  // The tasks waiting in next(), each woken once through its own one-shot channel; guarded by
  // mu_, woken outside it.
  struct Waiters;
  std::unique_ptr<Waiters> waiters_;
};

}  // namespace korvan::tasks::results
