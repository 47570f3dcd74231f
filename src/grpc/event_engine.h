// The event engine gRPC uses in the agent: closures run and timers kept for a client that holds
// one channel.
//
// gRPC's own engine starts a worker thread per core and a timer thread that wakes every second
// whether or not a timer is due, for the life of the process. In this gRPC the channels still do
// their socket work on the older polling layer; the engine only runs closures (Run) and fires
// timers (RunAfter) for them. LeanEventEngine does both with one timer thread that sleeps until
// the earliest timer (for good when there is none) and worker threads started when closures
// wait and gone after a while without work (an async::BlockingPool). Sockets, listeners and
// name lookups are not this engine's business: the polling layer does them.
//
//   // First thing in main, before any gRPC call:
//   korvan::grpc::use_lean_event_engine();
#pragma once

#include <grpc/event_engine/event_engine.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "async/runtime.h"

namespace korvan::grpc {

// Thread-safe. Destroying the engine drops the timers that have not fired (an AnyInvocable is
// destroyed, a Closure left to its owner), destroys closures still queued and waits for the
// running ones to return.
class LeanEventEngine final : public ::grpc_event_engine::experimental::EventEngine {
 public:
  // The longest a worker thread stays without work before it leaves.
  static constexpr std::chrono::milliseconds kWorkerLinger{10'000};
  // At most this many closures run at once; more wait their turn.
  static constexpr size_t kMaxWorkers = 16;

  explicit LeanEventEngine(std::chrono::milliseconds worker_linger = kWorkerLinger);
  ~LeanEventEngine() override;

  bool IsWorkerThread() override;
  void Run(Closure* closure) override;
  void Run(absl::AnyInvocable<void()> closure) override;
  TaskHandle RunAfter(Duration when, Closure* closure) override;
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override;
  // True when the timer had not fired yet: it never will, and its AnyInvocable is destroyed.
  bool Cancel(TaskHandle handle) override;

  // Not used by this gRPC's channels; a connection attempt reports UNIMPLEMENTED through its
  // callback, a listener is refused with it, and no name resolver is given.
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const ::grpc_event_engine::experimental::EndpointConfig& config,
      std::unique_ptr<::grpc_event_engine::experimental::MemoryAllocatorFactory> memory_allocator_factory) override;
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr,
                           const ::grpc_event_engine::experimental::EndpointConfig& args,
                           ::grpc_event_engine::experimental::MemoryAllocator memory_allocator,
                           Duration timeout) override;
  bool CancelConnect(ConnectionHandle handle) override;
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override;

  // Timers not yet fired or cancelled, and worker threads now (for tests).
  size_t pending_timers();
  size_t worker_threads() { return workers_.thread_count(); }

 private:
  using Steady = std::chrono::steady_clock;
  struct Timer {
    Steady::time_point deadline;
    Closure* closure = nullptr;              // either this,
    absl::AnyInvocable<void()> invocable;    // or this
  };

  TaskHandle add_timer(Duration when, Timer timer);
  void post(absl::AnyInvocable<void()> fn);
  void timer_loop();

  async::BlockingPool workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Timer> timers_;                          // by id, under mu_
  std::set<std::pair<Steady::time_point, uint64_t>> order_;   // (deadline, id), under mu_
  uint64_t next_id_ = 1;                                      // under mu_
  bool stopping_ = false;                                     // under mu_
  std::thread timer_thread_;
};

// Makes LeanEventEngine the engine of every gRPC channel and server of this process that is not
// given one of its own. Call before the first gRPC call; later calls do nothing.
void use_lean_event_engine();

}  // namespace korvan::grpc
