// The completion queue of the agent's asynchronous calls (grpc/call.h), and the one thread that
// waits on it.
//
// gRPC's callback interface serves its calls from a shared queue with a pool of polling threads
// that each wake every second whether or not anything happened. The agent keeps a call or two
// open for hours and otherwise stands still, so its calls go through this queue instead: one
// thread ("korvan-grpc") waits on it without a time-out and runs each completed operation's
// reaction. Reactions run on that thread one at a time: they must be short and never block.
#pragma once

namespace grpc {
class CompletionQueue;
}

namespace korvan::grpc {

// The tag of one operation handed to gRPC. The queue's thread calls done() once the operation
// has completed: `ok` is gRPC's verdict (false when a read found the stream over, a write could
// not go out, or the call was cancelled). The object must live until then.
class Completion {
 public:
  virtual void done(bool ok) = 0;

 protected:
  ~Completion() = default;
};

// The process's queue; the first use starts its thread. Lives for the rest of the process (the
// thread is never joined): calls may still be ending while the process exits. Never fails.
::grpc::CompletionQueue& call_queue();

}  // namespace korvan::grpc
