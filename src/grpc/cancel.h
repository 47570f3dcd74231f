// A way to abandon a blocking gRPC call (or connection attempt) from another thread.
//
// The unary calls and the connect run on the blocking pool; the task that waits for them can
// stop waiting at once, but the pool thread stays in the call until it ends. A CallCancel handed
// to the call lets the waiter end it too: cancel() cancels the call in flight (TryCancel on its
// context) and makes every later call given the same CallCancel fail at once.
//
//   grpc::client::CallCancel cancel;
//   auto job = [copy = client, cancel] { return copy.heartbeat(..., &cancel); };
//   auto done = co_await async::unless_set(shutdown, async::blocking(std::move(job)));
//   if (!done) cancel.cancel();   // the pool thread leaves the call now
//
// Copies share one state; every member may be called from any thread.
#pragma once

#include <memory>
#include <mutex>

namespace grpc {
class ClientContext;
}  // namespace grpc

namespace korvan::grpc::client {

class CallCancel {
 public:
  CallCancel() : state_(std::make_shared<State>()) {}

  // Cancels the call attached now, and every call attached later.
  void cancel() const;
  bool cancelled() const;

  // For the call itself: `context` is cancelled by cancel() until detach(). False (nothing
  // attached) when cancel() has already been called: the call must not be made.
  bool attach(::grpc::ClientContext& context) const;
  void detach() const;

 private:
  struct State {
    std::mutex mu;
    ::grpc::ClientContext* context = nullptr;
    bool cancelled = false;
  };
  std::shared_ptr<State> state_;
};

// Attaches a context for the life of one call; `cancel` may be null (nothing to attach).
class CancelScope {
 public:
  CancelScope(const CallCancel* cancel, ::grpc::ClientContext& context)
      : cancel_(cancel), attached_(cancel == nullptr || cancel->attach(context)) {}
  ~CancelScope() {
    if (cancel_ != nullptr && attached_) cancel_->detach();
  }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  // False when the call was cancelled before it began.
  explicit operator bool() const { return attached_; }

 private:
  const CallCancel* cancel_;
  bool attached_;
};

}  // namespace korvan::grpc::client
