#include "async/runtime.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/query.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "build_config.h"

namespace korvan::async {

namespace {

// Lets blocking(fn) find the pool of the runtime that owns an io_context.
class RuntimeService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit RuntimeService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  BlockingPool* pool = nullptr;

 private:
  void shutdown() override {}
};

thread_local std::optional<Executor> t_home;

}  // namespace

namespace detail {
void set_thread_home(std::optional<Executor> home) { t_home = std::move(home); }
std::optional<Executor> thread_home() { return t_home; }
}  // namespace detail

Executor new_strand(const Executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* s = ex.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* s = ex.target<asio::strand<Executor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

BlockingPool* blocking_pool_of(const Executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<RuntimeService>(ctx)) return nullptr;
  return asio::use_service<RuntimeService>(ctx).pool;
}

void set_thread_name(const char* name) {
  char short_name[16] = {};
  std::strncpy(short_name, name, sizeof short_name - 1);
  (void)pthread_setname_np(pthread_self(), short_name);
}

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_linger)
    : max_threads_(std::max<size_t>(1, max_threads)), idle_linger_(idle_linger), keeper_([this] { keep(); }) {}

BlockingPool::~BlockingPool() { shutdown(); }

ThreadWake::ThreadWake() {
  ::sem_init(&sem_, 0, 0);
}

ThreadWake::~ThreadWake() { ::sem_destroy(&sem_); }

void ThreadWake::release(size_t count) {
  for (size_t i = 0; i < count; ++i) (void)::sem_post(&sem_);
}

void ThreadWake::acquire() {
  while (::sem_wait(&sem_) != 0 && errno == EINTR) {
  }
}

bool ThreadWake::try_acquire() {
  for (;;) {
    if (::sem_trywait(&sem_) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool ThreadWake::try_acquire_until(std::chrono::steady_clock::time_point deadline) {
  // steady_clock is CLOCK_MONOTONIC here.
  const auto since_epoch = deadline.time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const timespec at{.tv_sec = static_cast<time_t>(secs.count()),
                    .tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - secs).count())};
  for (;;) {
    if (::sem_clockwait(&sem_, CLOCK_MONOTONIC, &at) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void BlockingPool::post(detail::Job job) {
  bool start_thread = false;
  {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      return;  // `job` is destroyed here, outside the lock
    }
    queue_.push_back(std::move(job));
    // Each idle thread takes one job; a new thread is asked for only when the queue holds more
    // jobs than there are threads waiting for one or on their way.
    start_thread = wants_thread();
    if (start_thread) ++starting_;
  }
  // Woken after the lock is given back, so the woken thread does not wait for it at once.
  if (start_thread) {
    thread_wanted_.release();
  } else {
    job_posted_.release();
  }
}

bool BlockingPool::wants_thread() const {
  // A thread that left before the keeper added it is still counted in starting_.
  const size_t live = threads_.size() + starting_ - retired_.size();
  return queue_.size() > idle_ + starting_ && live < max_threads_;
}

void BlockingPool::set_home(Executor home) {
  std::lock_guard lock(mu_);
  home_ = std::move(home);
}

namespace {
// Set by the keeper once it has taken in the thread it started (the flag lives as long as that
// thread's start function).
thread_local const bool* t_taken_in = nullptr;
}  // namespace

void BlockingPool::worker() {
  set_thread_name("korvan-blocking");
  std::unique_lock lock(mu_);
  // A new thread counts as on its way to a job until the keeper has taken it in. Were it to take
  // a job before (the job that asked for it, say), a job posted meanwhile would count on it and
  // ask for no thread of its own.
  if (t_taken_in != nullptr) taken_in_cv_.wait(lock, [] { return *t_taken_in; });
  detail::set_thread_home(home_);
  for (;;) {
    // A job queued since the last one, or one the wake-up was meant for, is taken first; a
    // wake-up whose job another thread took leaves a spare release behind, which only makes a
    // later wait return early and look again.
    bool has_work = stopping_ || !queue_.empty();
    auto idle_until = std::chrono::steady_clock::now() + idle_linger_;
    while (!has_work) {
      ++idle_;
      lock.unlock();
      const bool woken = job_posted_.try_acquire_until(idle_until);
      lock.lock();
      --idle_;
      has_work = stopping_ || !queue_.empty();
      if (!woken) break;
    }
    if (stopping_) return;
    if (!has_work) {
      // Nothing to do for a while: leave. Detached, not joined: its end (thread-local
      // destructors, the stack given back) is nobody's wait. The pool is not touched after the
      // lock is released.
      const auto self_id = std::this_thread::get_id();
      auto self = std::find_if(threads_.begin(), threads_.end(), [self_id](const std::thread& t) { return t.get_id() == self_id; });
      if (self != threads_.end()) {
        self->detach();
        threads_.erase(self);
      } else {
        retired_.push_back(self_id);  // not added by the keeper yet: it detaches this thread
      }
      return;
    }
    detail::Job job = std::move(queue_.front());
    queue_.erase(queue_.begin());
    lock.unlock();
    job();
    job = detail::Job();
    lock.lock();
  }
}

void BlockingPool::keep() {
  set_thread_name("korvan-pool");
  std::unique_lock lock(mu_);
  for (;;) {
    // starting_ counts the threads still to start; a spare release only makes the keeper look again.
    while (!stopping_ && starting_ == 0) {
      lock.unlock();
      thread_wanted_.acquire();
      lock.lock();
    }
    if (stopping_) return;
    lock.unlock();
    std::thread started;
    auto taken_in = std::make_shared<bool>(false);
    try {
      started = std::thread([this, taken_in] {
        t_taken_in = taken_in.get();
        worker();
      });
    } catch (const std::system_error& e) {
      // The jobs stay queued: a thread that frees up takes them, and the keeper tries again.
      spdlog::error("Starting a thread for blocking work failed: {}", e.what());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    lock.lock();
    --starting_;
    if (!started.joinable()) {
      if (!stopping_ && wants_thread()) ++starting_;
      continue;
    }
    if (auto left = std::find(retired_.begin(), retired_.end(), started.get_id()); left != retired_.end()) {
      retired_.erase(left);
      started.detach();
    } else {
      threads_.push_back(std::move(started));
    }
    *taken_in = true;
    taken_in_cv_.notify_all();
  }
}

size_t BlockingPool::thread_count() {
  std::lock_guard lock(mu_);
  // A thread the keeper has started runs before the keeper adds it.
  return threads_.size() + starting_ - retired_.size();
}

void BlockingPool::shutdown() {
  std::vector<detail::Job> dropped;
  size_t waiting = 0;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped = std::move(queue_);
    queue_.clear();
    // Every thread waiting for a job is counted here; the others see stopping_ before they wait.
    waiting = idle_;
  }
  job_posted_.release(waiting + 1);
  thread_wanted_.release();
  dropped.clear();
  // Once the keeper is gone, nothing starts or joins a thread but this.
  if (keeper_.joinable()) keeper_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads = std::move(threads_);
    threads_.clear();
    retired_.clear();
    starting_ = 0;
  }
  for (auto& t : threads) t.join();
}

#if defined(KORVAN_IO_GUARD)
namespace {

// Keeps the program's and its libraries' mapped files (code, read-only data) in memory. A step
// that runs code for the first time, or after the page cache gave it up to other programs' file
// traffic, waits for the disk: that wait is the machine's, not work the step does, and on a
// loaded machine it alone takes a step past the guard's limit. Once per process, before the
// first io thread runs; anonymous memory (the sanitizers' shadow) is left alone. Where locking
// is not allowed (a process without the privilege), nothing is locked.
void lock_mapped_files() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
      // "start-end perms offset dev inode path"
      const size_t path_at = line.find('/');
      if (path_at == std::string::npos) continue;
      const size_t dash = line.find('-');
      const size_t space = line.find(' ');
      if (dash == std::string::npos || space == std::string::npos || space + 1 >= line.size()) continue;
      // Readable and not writable: written pages are the process's own, not the file's.
      if (space + 2 >= line.size() || line[space + 1] != 'r' || line[space + 2] == 'w') continue;
      const uintptr_t start = std::strtoull(line.c_str(), nullptr, 16);
      const uintptr_t end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
      // The system call itself: the sanitizers' mlock does nothing.
      if (end > start) (void)::syscall(SYS_mlock, start, end - start);
    }
  });
}

}  // namespace
#endif

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(std::make_unique<asio::io_context>()),
      work_(asio::make_work_guard(*io_)),
      pool_(options.max_blocking_threads, options.blocking_idle_linger) {
  asio::use_service<RuntimeService>(*io_).pool = &pool_;
#if defined(KORVAN_IO_GUARD)
  if (const char* file = std::getenv(kIoGuardReportsVariable)) guard_file_ = file;
  lock_mapped_files();
#endif
  pool_.set_home(io_->get_executor());
  const size_t n = options.threads == 0 ? kDefaultThreads : options.threads;
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run_io_thread(); });
}

#if defined(KORVAN_IO_GUARD)
namespace {

// A source path from the project's own folders on ("src/service/service.cpp").
std::string_view project_path(std::string_view file) {
  for (std::string_view top : {"/src/", "/tests/", "/bench/"}) {
    if (auto at = file.rfind(top); at != std::string_view::npos) return file.substr(at + 1);
  }
  return file;
}

std::string describe(const io_guard::Place& place) {
  if (place.site.line() != 0) {
    return fmt::format("a step of the task started at {}:{} ({})", project_path(place.site.file_name()),
                       place.site.line(), place.site.function_name());
  }
  return fmt::format("a handler of {} {} started outside any task", place.object ? place.object : "?",
                     place.operation ? place.operation : "?");
}

// One line per finding, written whole with O_APPEND: the file outlives a program that is killed,
// and the programs it starts (which inherit the variable) add to the same file.
void append_report(const std::string& file, const IoGuardReport& report) {
  const std::string line = fmt::format("io thread held for {} ms ({} ms of it on a CPU) by {} (process {})\n",
                                       report.held.count(), report.cpu.count(), report.where, ::getpid());
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace
#endif

void Runtime::run_io_thread() {
  set_thread_name("korvan-io");
  detail::set_thread_home(io_->get_executor());
#if defined(KORVAN_IO_GUARD)
  io_guard::ThreadGuard guard;
  guard.limit_ns = std::chrono::nanoseconds(build::kIoGuardLimit).count();
  // /proc/thread-self names the thread that opens it: this one.
  guard.schedstat_fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  guard.owner = this;
  guard.report = [](void* owner, const io_guard::Finding& finding) {
    auto* rt = static_cast<Runtime*>(owner);
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::nanoseconds;
    IoGuardReport report{duration_cast<milliseconds>(nanoseconds(finding.held_ns)),
                         duration_cast<milliseconds>(nanoseconds(finding.cpu_ns)), describe(finding.place)};
    // DEBUG, not ERROR: a program's output is what many tests compare, and a report is for the
    // runtime's owner to collect (io_guard_reports), not to change what a program prints.
    spdlog::debug("io thread held for {} ms ({} ms of it on a CPU) by {}", report.held.count(), report.cpu.count(),
                  report.where);
    if (!rt->guard_file_.empty()) append_report(rt->guard_file_, report);
    std::lock_guard lock(rt->guard_mu_);
    rt->guard_reports_.push_back(std::move(report));
  };
  io_guard::t_guard = &guard;
  io_->run();
  io_guard::t_guard = nullptr;
  if (guard.schedstat_fd >= 0) ::close(guard.schedstat_fd);
#else
  io_->run();
#endif
}

std::vector<IoGuardReport> Runtime::io_guard_reports() {
  std::lock_guard lock(guard_mu_);
  return guard_reports_;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  io_->stop();
  for (auto& t : threads_) t.join();
  threads_.clear();
  pool_.shutdown();
  // Destroys the handlers still queued and the tasks suspended on timers, sockets and the kit's
  // waits, so their frames unwind now, while everything they refer to still exists.
  io_.reset();
}

}  // namespace korvan::async
