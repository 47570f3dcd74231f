#include "grpc/event_engine.h"

#include <grpc/event_engine/memory_allocator.h>

#include <mutex>
#include <vector>

namespace korvan::grpc {

namespace {

// The engine whose worker runs on this thread, if any.
thread_local const LeanEventEngine* t_worker_of = nullptr;

}  // namespace

LeanEventEngine::LeanEventEngine(std::chrono::milliseconds worker_linger)
    : workers_(kMaxWorkers, worker_linger), timer_thread_([this] { timer_loop(); }) {}

LeanEventEngine::~LeanEventEngine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  timer_thread_.join();
  workers_.shutdown();
  std::map<uint64_t, Timer> dropped;
  {
    std::lock_guard lock(mu_);
    dropped = std::move(timers_);
    order_.clear();
  }
}

bool LeanEventEngine::IsWorkerThread() { return t_worker_of == this; }

void LeanEventEngine::post(absl::AnyInvocable<void()> fn) {
  workers_.post(async::detail::Job([this, fn = std::move(fn)]() mutable {
    if (t_worker_of != this) {
      // The pool's threads run this engine's closures only: named once, they say so.
      async::set_thread_name("korvan-grpc-run");
      t_worker_of = this;
    }
    fn();
  }));
}

void LeanEventEngine::Run(Closure* closure) {
  post([closure] { closure->Run(); });
}

void LeanEventEngine::Run(absl::AnyInvocable<void()> closure) { post(std::move(closure)); }

LeanEventEngine::TaskHandle LeanEventEngine::RunAfter(Duration when, Closure* closure) {
  return add_timer(when, Timer{.closure = closure});
}

LeanEventEngine::TaskHandle LeanEventEngine::RunAfter(Duration when, absl::AnyInvocable<void()> closure) {
  return add_timer(when, Timer{.invocable = std::move(closure)});
}

LeanEventEngine::TaskHandle LeanEventEngine::add_timer(Duration when, Timer timer) {
  const auto now = Steady::now();
  // A huge delay saturates rather than overflowing the clock.
  const auto room = std::chrono::duration_cast<Duration>(Steady::time_point::max() - now);
  timer.deadline = when >= room ? Steady::time_point::max()
                                : now + std::chrono::duration_cast<Steady::duration>(std::max(when, Duration::zero()));
  bool earliest = false;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    order_.emplace(timer.deadline, id);
    earliest = order_.begin()->second == id;
    timers_.emplace(id, std::move(timer));
  }
  // Only a new earliest timer changes how long the timer thread sleeps.
  if (earliest) cv_.notify_one();
  return TaskHandle{{static_cast<intptr_t>(id), reinterpret_cast<intptr_t>(this)}};
}

bool LeanEventEngine::Cancel(TaskHandle handle) {
  if (handle.keys[1] != reinterpret_cast<intptr_t>(this)) return false;
  Timer cancelled;
  {
    std::lock_guard lock(mu_);
    auto it = timers_.find(static_cast<uint64_t>(handle.keys[0]));
    if (it == timers_.end()) return false;
    order_.erase({it->second.deadline, it->first});
    cancelled = std::move(it->second);
    timers_.erase(it);
  }
  // `cancelled` is destroyed after the lock is let go: what its AnyInvocable holds may call back
  // into the engine when it goes.
  return true;
}

size_t LeanEventEngine::pending_timers() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void LeanEventEngine::timer_loop() {
  async::set_thread_name("korvan-grpc-tm");
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (order_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const auto deadline = order_.begin()->first;
    if (Steady::now() < deadline) {
      cv_.wait_until(lock, deadline);
      continue;
    }
    std::vector<Timer> due;
    const auto now = Steady::now();
    while (!order_.empty() && order_.begin()->first <= now) {
      auto it = timers_.find(order_.begin()->second);
      order_.erase(order_.begin());
      due.push_back(std::move(it->second));
      timers_.erase(it);
    }
    lock.unlock();
    // Fired timers run on the workers: a closure that blocks holds up no other timer.
    for (auto& t : due) {
      if (t.closure != nullptr) {
        Run(t.closure);
      } else {
        post(std::move(t.invocable));
      }
    }
    due.clear();
    lock.lock();
  }
}

absl::StatusOr<std::unique_ptr<LeanEventEngine::Listener>> LeanEventEngine::CreateListener(
    Listener::AcceptCallback /*on_accept*/, absl::AnyInvocable<void(absl::Status)> /*on_shutdown*/,
    const ::grpc_event_engine::experimental::EndpointConfig& /*config*/,
    std::unique_ptr<::grpc_event_engine::experimental::MemoryAllocatorFactory> /*memory_allocator_factory*/) {
  return absl::UnimplementedError("this event engine makes no listeners");
}

LeanEventEngine::ConnectionHandle LeanEventEngine::Connect(
    OnConnectCallback on_connect, const ResolvedAddress& /*addr*/,
    const ::grpc_event_engine::experimental::EndpointConfig& /*args*/,
    ::grpc_event_engine::experimental::MemoryAllocator /*memory_allocator*/, Duration /*timeout*/) {
  // The callback runs once, and not before this call returns.
  post([on_connect = std::move(on_connect)]() mutable {
    on_connect(absl::UnimplementedError("this event engine makes no connections"));
  });
  return ConnectionHandle{{0, 0}};
}

bool LeanEventEngine::CancelConnect(ConnectionHandle /*handle*/) { return false; }

std::unique_ptr<LeanEventEngine::DNSResolver> LeanEventEngine::GetDNSResolver(
    const DNSResolver::ResolverOptions& /*options*/) {
  return nullptr;
}

void use_lean_event_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::grpc_event_engine::experimental::SetEventEngineFactory(
        [] { return std::make_unique<LeanEventEngine>(); });
  });
}

}  // namespace korvan::grpc
