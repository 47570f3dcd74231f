// The async runtime: one io_context run by a pool of threads, plus a separate pool of threads for
// blocking work (file I/O, SQLite, waiting on a helper), and the vocabulary every async module
// speaks: `Task<T>` (an asio::awaitable<T>) and `Executor`.
//
// It is sized for an agent that stands still almost all the time, not for a server: one thread
// runs the io_context, and blocking threads are started when jobs need them and leave again after
// a while without work. Every thread is named ("korvan-io", "korvan-blocking") so that a look at
// the process's tasks tells them from the libraries' threads.
//
//   async::Runtime rt;                                   // kDefaultThreads io threads
//   int n = rt.block_on([]() -> async::Task<int> {       // from main or a test thread
//     auto bytes = co_await async::blocking([] { return read_big_file(); });
//     co_return static_cast<int>(bytes.size());
//   }());
//
// Tasks are started with async::spawn (task.h), never with a bare asio::co_spawn on
// rt.executor(): spawn gives each task its own strand, which the kit's waits and cancellation
// rely on (a task's operations and its cancellation then never run on two threads at once).
//
// A g++ 12 fault to keep in mind when writing asio operations for coroutines: an operation
// awaited through asio::use_awaitable whose initiation object (or any initiation argument) has
// a non-trivial destructor is destroyed twice (the parameter copies of asio's initiate coroutine,
// destroyed while it is suspended). So:
//   - an initiation lambda given to asio::async_initiate captures raw pointers, references and
//     trivially destructible values only (never a shared_ptr, std::string or executor);
//   - do not co_await asio::co_spawn(..., use_awaitable), experimental parallel groups or
//     experimental::awaitable_operators (|| and &&): they fail this way. Use async::race,
//     async::with_timeout and JoinHandle::join instead;
//   - asio's own socket, timer and signal operations are fine (their initiations hold pointers).
#pragma once

#include <semaphore.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stdexcept>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "async/detail/wait.h"
#if defined(KORVAN_IO_GUARD)
#include "async/io_guard.h"
#endif

namespace korvan::async {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Whether this build guards the io thread (io_guard.h): test and sanitizer builds.
#if defined(KORVAN_IO_GUARD)
inline constexpr bool kIoGuard = true;
#else
inline constexpr bool kIoGuard = false;
#endif

// The place a task is started from: the caller of async::spawn, TaskSet::spawn or block_on, by
// default argument. Builds with the io thread's guard keep it to name the task's steps in a
// report; the others keep nothing and pass an empty value.
class SpawnSite {
 public:
#if defined(KORVAN_IO_GUARD)
  consteval SpawnSite(std::source_location where = std::source_location::current()) : where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
#else
  consteval SpawnSite(std::source_location = std::source_location::current()) {}
#endif
};

namespace detail {
// Makes what is created in its scope (a task's first handler) stand for `site`.
class SpawnScope {
 public:
#if defined(KORVAN_IO_GUARD)
  explicit SpawnScope(const SpawnSite& site) : scope_(site.where()) {}

 private:
  io_guard::PlaceScope scope_;
#else
  explicit SpawnScope(const SpawnSite&) {}
#endif
};
}  // namespace detail

// A step on the io thread that held it longer than the build's limit (the guard's finding).
struct IoGuardReport {
  std::chrono::milliseconds held{0};
  // Of the held time, what the step spent on a CPU (the rest it waited for something).
  std::chrono::milliseconds cpu{0};
  // "file:line (function)" of the task's spawn, or the asio operation when no task is known.
  std::string where;
};

// In builds with the guard: the file each runtime of the process appends its findings to, one line
// each, when the environment names one (test programs watch their children through it).
inline constexpr const char* kIoGuardReportsVariable = "KORVAN_IO_GUARD_REPORTS";

// A new strand on the context behind `ex` (a strand of a strand would serialise the new task
// with the one that spawned it).
Executor new_strand(const Executor& ex);

namespace detail {

// A move-only `void()` callable (std::function needs copyable targets).
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->call(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace detail

// Names the calling thread for ps, top and /proc/PID/task/*/comm: at most 15 bytes are kept.
void set_thread_name(const char* name);

// A count of wake-ups between threads (a POSIX semaphore). A release never waits, unlike
// pthread_cond_signal, which can wait for waiters it woke earlier that have not run yet: the io
// thread wakes blocking threads through this.
class ThreadWake {
 public:
  ThreadWake();
  ~ThreadWake();
  ThreadWake(const ThreadWake&) = delete;
  ThreadWake& operator=(const ThreadWake&) = delete;
  void release(size_t count = 1);
  void acquire();
  // False when none was there.
  bool try_acquire();
  // False when `deadline` passed first.
  bool try_acquire_until(std::chrono::steady_clock::time_point deadline);

 private:
  sem_t sem_;
};

// Threads for work that blocks. Threads are started on demand up to `max_threads`; a thread that
// has waited `idle_linger` without a job leaves. Jobs beyond `max_threads` wait in order.
// Thread-safe.
//
// A post only queues the job and wakes a thread: starting a thread is the work of the pool's own
// keeper thread, and a thread that leaves is detached, not joined. Both a start and a join can
// take long in a big process (a join waits for the thread's exit, its thread-local destructors
// included; a start waits for the process's memory map), and posts come from the io thread.
class BlockingPool {
 public:
  static constexpr size_t kDefaultMaxThreads = 16;
  static constexpr std::chrono::milliseconds kDefaultIdleLinger{10'000};

  explicit BlockingPool(size_t max_threads = kDefaultMaxThreads,
                        std::chrono::milliseconds idle_linger = kDefaultIdleLinger);
  ~BlockingPool();  // shutdown()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. After shutdown the job is destroyed without running.
  void post(detail::Job job);
  // Stops taking jobs, destroys the queued ones and waits for the running ones to return.
  void shutdown();
  // Threads started and not yet gone (for tests and benchmarks).
  size_t thread_count();
  // The executor that jobs find through runtime_executor() (semaphore.h); the Runtime sets its
  // own before any job runs.
  void set_home(Executor home);

 private:
  void worker();
  // Whether the queue holds more jobs than there are threads to take them, and another thread
  // may start. Called with `mu_` held.
  bool wants_thread() const;
  // The keeper's loop: starts the threads posts asked for.
  void keep();

  std::mutex mu_;
  // Posts come from the io thread, so workers and the keeper are woken through ThreadWake. A
  // wake-up may find no job left (another thread took it): the waiter looks again.
  ThreadWake job_posted_;     // idle workers wait here for jobs
  ThreadWake thread_wanted_;  // the keeper waits here for threads to start
  std::condition_variable taken_in_cv_;  // a new thread waits here until the keeper has taken it in
  std::vector<detail::Job> queue_;     // FIFO: taken from the front
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> retired_;  // left before the keeper added them; it detaches them
  size_t idle_ = 0;
  size_t starting_ = 0;  // threads asked of the keeper and not yet in threads_
  size_t max_threads_;
  std::chrono::milliseconds idle_linger_;
  bool stopping_ = false;
  std::optional<Executor> home_;
  std::thread keeper_;  // last: started once everything above is ready
};

class Runtime {
 public:
  // One io thread. With two, every timer or completion woke both (one left the reactor to run
  // the handler, the other took the reactor over): twice the context switches of an idle agent
  // for no work done. Anything that may take more than a moment goes to the blocking pool, as
  // it always did; a task must never wait synchronously for another task.
  static constexpr size_t kDefaultThreads = 1;

  struct Options {
    size_t threads = kDefaultThreads;  // 0 also means kDefaultThreads
    size_t max_blocking_threads = BlockingPool::kDefaultMaxThreads;
    std::chrono::milliseconds blocking_idle_linger = BlockingPool::kDefaultIdleLinger;
  };

  Runtime();
  explicit Runtime(Options options);
  // shutdown()
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context's executor: give it to async::spawn, TaskSet, sockets and timers.
  // Neither is valid after shutdown().
  Executor executor() { return io_->get_executor(); }
  asio::io_context& context() { return *io_; }
  BlockingPool& blocking_pool() { return pool_; }

  // Runs `task` on the runtime until it ends and returns its value or rethrows its exception.
  // Call from a thread that is not one of the runtime's (main, a test body).
  template <class T>
  T block_on(Task<T> task, SpawnSite site = std::source_location::current()) {
    auto done = start_blocking_on(std::move(task), site);
    return done.get();
  }

  // What the io thread's guard found so far, oldest first (always empty without the guard).
  // Each finding is also logged at DEBUG: "io thread held for N ms by ..., started at ...", and
  // appended as a line to the file kIoGuardReportsVariable names.
  std::vector<IoGuardReport> io_guard_reports();

  // Stops the runtime's threads, waits for the blocking jobs that are running, and destroys
  // the tasks still suspended (their frames unwind; nothing resumes). Idempotent.
  void shutdown();

 private:
  template <class T>
  std::future<T> start_blocking_on(Task<T> task, const SpawnSite& site);
  void run_io_thread();

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool pool_;
  std::vector<std::thread> threads_;
  bool shut_down_ = false;
  std::mutex guard_mu_;
  std::vector<IoGuardReport> guard_reports_;
  std::string guard_file_;
};

template <class T>
std::future<T> Runtime::start_blocking_on(Task<T> task, const SpawnSite& site) {
  detail::SpawnScope scope(site);
  return asio::co_spawn(new_strand(executor()), std::move(task), asio::use_future);
}

namespace detail {
// The executor runtime_executor() answers on this thread (set by the runtime's own threads).
void set_thread_home(std::optional<Executor> home);
std::optional<Executor> thread_home();
}  // namespace detail

// The blocking pool of the runtime whose context runs `ex`, or nullptr (a bare io_context).
BlockingPool* blocking_pool_of(const Executor& ex);

namespace detail {

template <class R>
struct BlockingCall {
  std::mutex mu;
  WaitList done_waiters;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  std::exception_ptr error;

  void finish(std::exception_ptr e) {
    Wakes wakes;
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    error = e;
    done_waiters.wake_all_later(wakes);
  }
};

// Marks a job that was destroyed without running (pool shut down).
template <class R>
struct BlockingGuard {
  std::shared_ptr<BlockingCall<R>> call;
  explicit BlockingGuard(std::shared_ptr<BlockingCall<R>> c) : call(std::move(c)) {}
  BlockingGuard(BlockingGuard&&) = default;
  ~BlockingGuard() {
    if (call) {
      call->finish(std::make_exception_ptr(std::runtime_error("the blocking job was dropped")));
    }
  }
};

}  // namespace detail

// Runs `fn` on `pool` and waits for its value; an exception thrown by `fn` is rethrown here.
// Cancelling the awaiting task ends the wait at once (operation_aborted); `fn` itself runs on
// to its end and its value is dropped. Blocking code that should stop early takes a token of
// its own (a WatchedBool).
template <class F>
Task<std::invoke_result_t<F>> blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto call = std::make_shared<detail::BlockingCall<R>>();
  pool.post(detail::Job([guard = detail::BlockingGuard<R>(call), fn = std::move(fn)]() mutable {
    auto c = std::move(guard.call);
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        std::lock_guard lock(c->mu);
        c->value.emplace(true);
      } else {
        auto v = fn();
        std::lock_guard lock(c->mu);
        c->value.emplace(std::move(v));
      }
    } catch (...) {
      error = std::current_exception();
    }
    c->finish(error);
  }));
  co_await detail::wait_on(call->mu, call->done_waiters, [&] { return call->done; });
  std::unique_lock lock(call->mu);
  if (call->error) std::rethrow_exception(call->error);
  if constexpr (!std::is_void_v<R>) {
    R value = std::move(*call->value);
    lock.unlock();
    co_return value;
  }
}

// The same on the blocking pool of the runtime running the calling task (or inline when the
// task runs on a bare io_context without a Runtime).
template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
  auto ex = co_await asio::this_coro::executor;
  BlockingPool* pool = blocking_pool_of(ex);
  if (pool == nullptr) co_return fn();
  co_return co_await blocking(*pool, std::move(fn));
}

}  // namespace korvan::async
