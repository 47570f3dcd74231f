#include "grpc/callback_queue.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "quillmar.grpc.pb.h"

namespace korvan::grpc {

namespace {

// A channel that has made one callback call holds its reference on the queue until it is
// destroyed; this one never is.
struct Holder {
  std::shared_ptr<::grpc::Channel> channel;
  std::unique_ptr<quillmar::AgentService::Stub> stub;
  ::grpc::ClientContext context;
  quillmar::HeartbeatRequest request;
  quillmar::HeartbeatResponse response;
};

}  // namespace

void hold_callback_queue() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Intentionally never freed: it must outlive every other channel of the process.
    static Holder* holder = new Holder;
    // A target that cannot answer and a deadline already past: the call ends at once without
    // touching the network, and starting it is what takes the queue reference.
    holder->channel = ::grpc::CreateChannel("unix:/nonexistent/korvan-callback-queue",
                                            ::grpc::InsecureChannelCredentials());
    holder->stub = quillmar::AgentService::NewStub(holder->channel);
    holder->context.set_deadline(std::chrono::system_clock::now());
    holder->stub->async()->Heartbeat(&holder->context, &holder->request, &holder->response,
                                     [](::grpc::Status) {});
  });
}

}  // namespace korvan::grpc
