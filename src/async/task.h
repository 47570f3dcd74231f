// Tasks: spawning, joining, aborting, and sets of tasks that end together.
//
// A task is a Task<T> coroutine started with spawn(). It runs on a strand of its own, so its
// steps never run on two threads at once. Aborting a task cancels the operation it is suspended
// on (a timer, a socket read, a queue, a blocking-pool wait, the kit's other waits): that await
// throws asio::system_error(asio::error::operation_aborted), and the frames unwind, releasing
// their RAII guards. A task that catches the exception and awaits again is cancelled again at
// once; aborting is final, as with dropping a future. The abort is delivered repeatedly until
// the task ends, so it also reaches an await that was being entered when the abort arrived.
//
//   auto handle = async::spawn(ex, fetch(url));    // Task<std::string>
//   ...
//   Result<std::string> body = co_await handle.join();  // error with JoinError when it failed
//
//   async::TaskSet tasks(ex);                        // the tasks of one connection
//   tasks.spawn(heartbeat_loop(client));
//   tasks.spawn(command_stream(client));
//   ...
//   co_await tasks.shutdown();                       // abort them all and wait for their ends
//
// Dropping a JoinHandle detaches the task (it runs on). An exception that ends a detached task
// is logged at ERROR.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>

#include "async/detail/wait.h"
#include "async/runtime.h"
#include "base/error.h"

namespace korvan::async {

// Why a joined task gave no value; rides in the Error returned by JoinHandle::join.
struct JoinError {
  enum class Kind { Cancelled, Failed };
  Kind kind;
  std::string what;  // the exception's text for Failed
};

// True when `e` is the exception a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e);

namespace detail {

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  explicit TaskCore(Executor strand) : strand_(std::move(strand)) {}

  void abort();                // any thread
  bool finished() const;       // any thread
  bool abort_requested() const;
  void detach();

  Task<void> wait_finished();  // any task

  // On the task's strand, by the task's own wrapper.
  void finish_value();
  void finish_cancelled();
  void finish_failed(std::string what);

  Executor strand() const { return strand_; }
  asio::cancellation_slot slot() { return signal_.slot(); }

  std::optional<JoinError> take_error();

 protected:
  mutable std::mutex mu_;

 private:
  void emit();  // on the strand
  void finish(std::optional<JoinError> error);

  Executor strand_;
  asio::cancellation_signal signal_;  // used on the strand only
  std::unique_ptr<asio::steady_timer> retry_;
  std::chrono::milliseconds retry_delay_{5};
  WaitList finished_waiters_;
  bool finished_ = false;
  bool abort_requested_ = false;
  bool detached_ = false;
  std::optional<JoinError> error_;
};

template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  void set_value(T v) {
    std::lock_guard lock(mu_);
    value_.emplace(std::move(v));
  }
  std::optional<T> take_value() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::optional<T> value_;
};

template <>
class TaskState<void> : public TaskCore {
 public:
  using TaskCore::TaskCore;
};

template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> st, Task<T> task) {
  if (st->abort_requested()) {
    { auto unstarted = std::move(task); }  // its frame (and what it holds) goes before the end
    st->finish_cancelled();
    co_return;
  }
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      st->set_value(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    st->finish_value();
  } else if (st->abort_requested() && is_cancellation(error)) {
    st->finish_cancelled();
  } else {
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    st->finish_failed(std::move(what));
  }
}

Error join_error_to_error(JoinError e);

// Queues the co_spawn of `wrapped` on the task's strand.
void start(const std::shared_ptr<TaskCore>& st, Task<void> wrapped, const SpawnSite& site);

}  // namespace detail

template <class T = void>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      if (st_) st_->detach();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~JoinHandle() {
    if (st_) st_->detach();
  }

  // Waits for the task's end: its value, or an error carrying JoinError ("task was cancelled",
  // "task failed: {what}"). Call once. Cancelling the joiner does not abort the task.
  Task<Result<T>> join() {
    auto st = st_;
    co_await st->wait_finished();
    if (auto e = st->take_error()) co_return std::unexpected(detail::join_error_to_error(*e));
    if constexpr (std::is_void_v<T>) {
      co_return Result<T>{};
    } else {
      auto v = st->take_value();
      if (!v) co_return fail("task value already taken");
      co_return std::move(*v);
    }
  }

  // Asks the task to stop at its current or next await. Thread-safe; does not wait.
  void abort() {
    if (st_) st_->abort();
  }
  bool is_finished() const { return !st_ || st_->finished(); }
  bool valid() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Starts `task` on a new strand of `ex`. It runs even when the handle is dropped.
// The task never starts inside spawn(): its first step is queued on its strand.
template <class T>
JoinHandle<T> spawn(const Executor& ex, Task<T> task, SpawnSite site = std::source_location::current()) {
  auto st = std::make_shared<detail::TaskState<T>>(new_strand(ex));
  detail::start(st, detail::run_task<T>(st, std::move(task)), site);
  return JoinHandle<T>(std::move(st));
}

namespace detail {
template <class F>
using TaskValue = typename std::invoke_result_t<F&>::value_type;

// Keeps `f` (a lambda and its captures) in the task's own frame while its coroutine runs.
template <class F>
Task<TaskValue<F>> call_owned(F f) {
  if constexpr (std::is_void_v<TaskValue<F>>) {
    co_await f();
  } else {
    co_return co_await f();
  }
}
}  // namespace detail

// Starts the coroutine `f()`, keeping `f` alive until the task ends, so a lambda's captures
// stay valid (a coroutine lambda called as a temporary would leave its frame pointing at a
// destroyed closure):
//   async::spawn(ex, [this, id] () -> Task<> { co_await handle(id); });
template <class F>
  requires std::is_invocable_v<F&>
JoinHandle<detail::TaskValue<F>> spawn(const Executor& ex, F f, SpawnSite site = std::source_location::current()) {
  return spawn(ex, detail::call_owned(std::move(f)), site);
}

// Tasks that end together: abort_all/shutdown reach every member. Thread-safe. Destroying the
// set aborts the tasks still running without waiting for them.
class TaskSet {
 public:
  explicit TaskSet(Executor ex) : ex_(std::move(ex)) {}
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Starts `task` as a member. A set that has been aborted still takes new tasks.
  void spawn(Task<void> task, SpawnSite site = std::source_location::current());
  // Starts the coroutine `f()` as a member, keeping `f` alive until it ends.
  template <class F>
    requires std::is_invocable_v<F&>
  void spawn(F f, SpawnSite site = std::source_location::current()) {
    spawn(detail::call_owned(std::move(f)), site);
  }
  // Aborts every member; does not wait.
  void abort_all();
  // Waits until every member (including ones added meanwhile) has ended. Results are dropped.
  Task<void> join_all();
  // abort_all, then join_all.
  Task<void> shutdown();
  // Members not yet ended.
  size_t size() const;

 private:
  Executor ex_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<detail::TaskState<void>>> tasks_;
};

}  // namespace korvan::async
