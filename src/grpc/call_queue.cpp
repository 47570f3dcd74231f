#include "grpc/call_queue.h"

#include <pthread.h>

#include <thread>

#include <grpcpp/completion_queue.h>

namespace korvan::grpc {

::grpc::CompletionQueue& call_queue() {
  // Intentionally never freed: a detached thread waits on it until the process ends.
  static ::grpc::CompletionQueue* const queue = [] {
    auto* cq = new ::grpc::CompletionQueue;
    std::thread([cq] {
      pthread_setname_np(pthread_self(), "korvan-grpc");
      void* tag = nullptr;
      bool ok = false;
      // Next waits without a time-out: the thread wakes only when an operation completes.
      while (cq->Next(&tag, &ok)) static_cast<Completion*>(tag)->done(ok);
    }).detach();
    return cq;
  }();
  return *queue;
}

}  // namespace korvan::grpc
