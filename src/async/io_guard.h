// The io thread's guard: measures every handler (and so every coroutine step, which runs inside
// the handler that resumed it) that the runtime's io thread runs, and hands the ones that held the
// thread longer than the build's limit to the runtime, which logs them at ERROR.
//
// Built in when KORVAN_IO_GUARD is set (test and sanitizer builds, cmake/Settings.cmake): asio
// then includes this header through ASIO_CUSTOM_HANDLER_TRACKING and calls the hooks below from
// every operation it creates and completes. Without it, asio's hooks are empty and nothing of
// this file is compiled in.
//
// Where a handler started: each asio operation keeps the place its creator ran for. A task takes
// the place of its async::spawn call; every operation a task's step creates (a timer wait, a
// socket read, the resumption the kit's waits post) inherits it, so every later step of the task
// is named by its spawn. Handlers created outside any task have no place; the report then names
// the asio operation.
//
// Everything here is inline and refers to nothing outside this header: asio is also included by
// the layers below the runtime, which must not need the runtime's library to link.
#pragma once

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <source_location>

namespace asio {
class execution_context;
}

namespace korvan::async::io_guard {

struct Finding;

// The guard of one io thread; lives on that thread's stack while it runs the context.
struct ThreadGuard {
  std::int64_t limit_ns = 0;
  // /proc/thread-self/schedstat opened by the guarded thread itself, or -1 when the kernel has
  // none (the scheduler's run delay is then taken as zero).
  int schedstat_fd = -1;
  // The latest reading of the thread's run delay and CPU time, and the monotonic time they were
  // taken.
  std::int64_t delay_ns = 0;
  std::int64_t cpu_ns = 0;
  std::int64_t delay_read_at_ns = 0;
  // Held time of steps already reported while an enclosing step is still running (a strand
  // runs the handlers queued on it inside its own handler): not reported twice.
  std::int64_t reported_ns = 0;
  void (*report)(void* owner, const Finding& finding) = nullptr;
  void* owner = nullptr;
};

// What a handler stands for: the place its task was spawned from (line() == 0: not known), and
// the asio object and operation of the first handler in its line, e.g. "io_context" "post".
struct Place {
  std::source_location site{};
  const char* object = nullptr;
  const char* operation = nullptr;
};

// The guard of the calling thread, when it is a guarded io thread.
inline thread_local ThreadGuard* t_guard = nullptr;
// What the handler running on this thread (or the code spawning a task) stands for: operations
// created on this thread inherit it.
inline thread_local Place t_place{};

// A run delay read at a step's start may be this old: a step then passes for up to this much
// less than it held (never for more), and a busy io thread reads schedstat at most every 5 ms.
inline constexpr std::int64_t kDelayReadInterval = 5'000'000;

inline std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Reads the thread's schedstat: the time it has spent on a CPU (first field) and runnable but not
// running (second field). Both stay as they were when the kernel has none.
inline void refresh_delay(ThreadGuard& g, std::int64_t now) {
  g.delay_read_at_ns = now;
  if (g.schedstat_fd < 0) return;
  char buf[96];
  ssize_t n = pread(g.schedstat_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return;
  buf[n] = '\0';
  char* end = nullptr;
  g.cpu_ns = std::strtoll(buf, &end, 10);
  g.delay_ns = std::strtoll(end, nullptr, 10);
}

// What the guard found: a step that held the io thread for `held_ns`, of which it spent `cpu_ns`
// on a CPU (the rest it waited: a blocking call, a lock, a page fault). The CPU time may include up
// to kDelayReadInterval of the steps before it.
struct Finding {
  std::int64_t held_ns = 0;
  std::int64_t cpu_ns = 0;
  Place place;
};

// Base of every asio operation: what it stands for.
struct Tracked {
  Place place_{};
};

// Makes the operations created on this thread stand for `place` until the scope ends.
class PlaceScope {
 public:
  explicit PlaceScope(const Place& place) : saved_(t_place) { t_place = place; }
  explicit PlaceScope(const std::source_location& site) : PlaceScope(Place{site}) {}
  ~PlaceScope() { t_place = saved_; }
  PlaceScope(const PlaceScope&) = delete;
  PlaceScope& operator=(const PlaceScope&) = delete;

 private:
  Place saved_;
};

inline void creation(asio::execution_context&, Tracked& h, const char* object, void*, std::uintmax_t,
                     const char* operation) {
  h.place_ = t_place;
  // A handler created by another handler keeps the first one's name, so that a report names
  // what the work is rather than asio's plumbing between its steps.
  if (h.place_.object == nullptr) h.place_ = Place{t_place.site, object, operation};
}

// One handler's run. Constructed before the operation's memory is released: it copies the place.
class Completion {
 public:
  explicit Completion(const Tracked& h) : place_(h.place_) {}
  ~Completion() {
    if (guard_ != nullptr) invocation_end();  // the handler threw
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  template <class... Args>
  void invocation_begin(const Args&...) {
    ThreadGuard* g = t_guard;
    if (g == nullptr) return;
    guard_ = g;
    saved_ = t_place;
    t_place = place_;
    start_ns_ = now_ns();
    if (start_ns_ - g->delay_read_at_ns > kDelayReadInterval) refresh_delay(*g, start_ns_);
    delay_at_start_ = g->delay_ns;
    cpu_at_start_ = g->cpu_ns;
    reported_at_start_ = g->reported_ns;
  }

  void invocation_end() {
    ThreadGuard* g = guard_;
    if (g == nullptr) return;
    guard_ = nullptr;
    t_place = saved_;
    const std::int64_t end = now_ns();
    const std::int64_t nested = g->reported_ns - reported_at_start_;
    // Wall time alone would blame a handler for the time the thread sat preempted by other
    // threads (a loaded machine, sanitizer builds): only when the wall time is over the limit is
    // the scheduler's run delay read and taken off. A blocking call or CPU work still counts.
    if (end - start_ns_ - nested <= g->limit_ns) return;
    refresh_delay(*g, end);
    const std::int64_t held = end - start_ns_ - (g->delay_ns - delay_at_start_) - nested;
    if (held <= g->limit_ns) return;
    g->reported_ns += held;
    if (g->report != nullptr) g->report(g->owner, Finding{held, g->cpu_ns - cpu_at_start_, place_});
  }

 private:
  Place place_;
  ThreadGuard* guard_ = nullptr;
  Place saved_{};
  std::int64_t start_ns_ = 0;
  std::int64_t delay_at_start_ = 0;
  std::int64_t cpu_at_start_ = 0;
  std::int64_t reported_at_start_ = 0;
};

}  // namespace korvan::async::io_guard

// The hooks asio calls (asio/detail/handler_tracking.hpp lists them).
#define ASIO_INHERIT_TRACKED_HANDLER : public ::korvan::async::io_guard::Tracked
#define ASIO_ALSO_INHERIT_TRACKED_HANDLER , public ::korvan::async::io_guard::Tracked
#define ASIO_HANDLER_TRACKING_INIT (void)0
#define ASIO_HANDLER_LOCATION(args) (void)0
#define ASIO_HANDLER_CREATION(args) ::korvan::async::io_guard::creation args
#define ASIO_HANDLER_COMPLETION(args) ::korvan::async::io_guard::Completion tracked_completion args
#define ASIO_HANDLER_INVOCATION_BEGIN(args) tracked_completion.invocation_begin args
#define ASIO_HANDLER_INVOCATION_END tracked_completion.invocation_end()
#define ASIO_HANDLER_OPERATION(args) (void)0
#define ASIO_HANDLER_REACTOR_REGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_DEREGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_READ_EVENT 1
#define ASIO_HANDLER_REACTOR_WRITE_EVENT 2
#define ASIO_HANDLER_REACTOR_ERROR_EVENT 4
#define ASIO_HANDLER_REACTOR_EVENTS(args) (void)0
#define ASIO_HANDLER_REACTOR_OPERATION(args) (void)0
