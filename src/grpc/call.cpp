#include "grpc/call.h"

namespace korvan::grpc::call {

Error status_error(const ::grpc::Status& status) {
  return grpc::status_error(CallStatus{static_cast<Code>(status.error_code()), status.error_message(),
                                       status.error_details()});
}

namespace detail {

void prepare(::grpc::ClientContext& context, const client::CallMetadata& metadata, const Options& options) {
  client::apply_metadata(metadata, context);
  if (options.deadline) context.set_deadline(*options.deadline);
  if (options.wait_for_ready) context.set_wait_for_ready(true);
}

}  // namespace detail

async::Task<Result<quillmar::RegisterResponse>> register_agent(client::AgentServiceClient& client,
                                                               client::Request<quillmar::RegisterRequest> request,
                                                               Options options) {
  auto* stub = &client.stub();
  co_return co_await unary<quillmar::RegisterResponse>(
      std::move(request),
      [stub](auto* context, auto* req, auto* resp, auto done) { stub->async()->Register(context, req, resp, std::move(done)); },
      options);
}

async::Task<Result<quillmar::HeartbeatResponse>> heartbeat(client::AgentServiceClient& client,
                                                           client::Request<quillmar::HeartbeatRequest> request,
                                                           Options options) {
  auto* stub = &client.stub();
  co_return co_await unary<quillmar::HeartbeatResponse>(
      std::move(request),
      [stub](auto* context, auto* req, auto* resp, auto done) { stub->async()->Heartbeat(context, req, resp, std::move(done)); },
      options);
}

Writer<quillmar::FileRelayChunk, quillmar::FileUploadResult> upload_file(client::AgentServiceClient& client,
                                                                         const client::CallMetadata& metadata,
                                                                         Options options) {
  auto* stub = &client.stub();
  return Writer<quillmar::FileRelayChunk, quillmar::FileUploadResult>(
      metadata, options, [stub](auto* context, auto* resp, auto* reactor) { stub->async()->UploadFile(context, resp, reactor); });
}

Reader<quillmar::FileRelayChunk> download_file(client::AgentServiceClient& client,
                                               client::Request<quillmar::FileDownloadRequest> request,
                                               Options options) {
  auto* c = &client;
  return Reader<quillmar::FileRelayChunk>(std::move(request), options, [c](auto* context, auto* req, auto* reactor) {
    ::grpc::internal::ClientCallbackReaderFactory<::grpc::ByteBuffer>::Create(c->channel().get(), c->download_file_raw(),
                                                                             context, req, reactor);
  });
}

Stream<quillmar::CommandResult, quillmar::CommandRequest> command_stream(client::AgentServiceClient& client,
                                                                         const client::CallMetadata& metadata,
                                                                         Options options) {
  auto* c = &client;
  return Stream<quillmar::CommandResult, quillmar::CommandRequest>(metadata, options, [c](auto* context, auto* reactor) {
    ::grpc::internal::ClientCallbackReaderWriterFactory<quillmar::CommandResult, ::grpc::ByteBuffer>::Create(
        c->channel().get(), c->command_stream_raw(), context, reactor);
  });
}

Writer<quillmar::ScreenFrame, google::protobuf::Empty> screen_stream(client::ScreenServiceClient& client,
                                                                     const client::CallMetadata& metadata,
                                                                     Options options) {
  auto* stub = &client.stub();
  return Writer<quillmar::ScreenFrame, google::protobuf::Empty>(
      metadata, options, [stub](auto* context, auto* resp, auto* reactor) { stub->async()->ScreenStream(context, resp, reactor); });
}

Stream<quillmar::ScreenFrame, google::protobuf::Empty> screen_stream_answered(client::ScreenServiceClient& client,
                                                                              const client::CallMetadata& metadata,
                                                                              Options options) {
  auto* c = &client;
  return Stream<quillmar::ScreenFrame, google::protobuf::Empty>(metadata, options, [c](auto* context, auto* reactor) {
    ::grpc::internal::ClientCallbackReaderWriterFactory<quillmar::ScreenFrame, ::grpc::ByteBuffer>::Create(
        c->channel().get(), c->screen_stream_two_way(), context, reactor);
  });
}

async::Task<Result<google::protobuf::Empty>> report_displays(client::ScreenServiceClient& client,
                                                             client::Request<quillmar::DisplayList> request,
                                                             Options options) {
  auto* stub = &client.stub();
  co_return co_await unary<google::protobuf::Empty>(
      std::move(request),
      [stub](auto* context, auto* req, auto* resp, auto done) { stub->async()->ReportDisplays(context, req, resp, std::move(done)); },
      options);
}

}  // namespace korvan::grpc::call
