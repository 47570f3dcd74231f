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
      [stub](auto* context, const auto& req, auto* cq) { return stub->PrepareAsyncRegister(context, req, cq); },
      options);
}

async::Task<Result<quillmar::HeartbeatResponse>> heartbeat(client::AgentServiceClient& client,
                                                           client::Request<quillmar::HeartbeatRequest> request,
                                                           Options options) {
  auto* stub = &client.stub();
  co_return co_await unary<quillmar::HeartbeatResponse>(
      std::move(request),
      [stub](auto* context, const auto& req, auto* cq) { return stub->PrepareAsyncHeartbeat(context, req, cq); },
      options);
}

Writer<quillmar::FileRelayChunk, quillmar::FileUploadResult> upload_file(client::AgentServiceClient& client,
                                                                         const client::CallMetadata& metadata,
                                                                         Options options) {
  auto* stub = &client.stub();
  return Writer<quillmar::FileRelayChunk, quillmar::FileUploadResult>(
      metadata, options, [stub](auto* context, auto* resp, auto* cq) { return stub->PrepareAsyncUploadFile(context, resp, cq); });
}

Reader<quillmar::FileRelayChunk> download_file(client::AgentServiceClient& client,
                                               client::Request<quillmar::FileDownloadRequest> request,
                                               Options options) {
  auto* c = &client;
  return Reader<quillmar::FileRelayChunk>(std::move(request), options, [c](auto* context, const auto& req, auto* cq) {
    return std::unique_ptr<::grpc::ClientAsyncReader<::grpc::ByteBuffer>>(
        ::grpc::internal::ClientAsyncReaderFactory<::grpc::ByteBuffer>::Create(
            c->channel().get(), cq, c->download_file_raw(), context, req, false, nullptr));
  });
}

Stream<quillmar::CommandResult, quillmar::CommandRequest> command_stream(client::AgentServiceClient& client,
                                                                         const client::CallMetadata& metadata,
                                                                         Options options) {
  auto* c = &client;
  return Stream<quillmar::CommandResult, quillmar::CommandRequest>(metadata, options, [c](auto* context, auto* cq) {
    return std::unique_ptr<::grpc::ClientAsyncReaderWriter<quillmar::CommandResult, ::grpc::ByteBuffer>>(
        ::grpc::internal::ClientAsyncReaderWriterFactory<quillmar::CommandResult, ::grpc::ByteBuffer>::Create(
            c->channel().get(), cq, c->command_stream_raw(), context, false, nullptr));
  });
}

Writer<quillmar::ScreenFrame, google::protobuf::Empty> screen_stream(client::ScreenServiceClient& client,
                                                                     const client::CallMetadata& metadata,
                                                                     Options options) {
  auto* stub = &client.stub();
  return Writer<quillmar::ScreenFrame, google::protobuf::Empty>(
      metadata, options, [stub](auto* context, auto* resp, auto* cq) { return stub->PrepareAsyncScreenStream(context, resp, cq); });
}

Stream<quillmar::ScreenFrame, google::protobuf::Empty> screen_stream_answered(client::ScreenServiceClient& client,
                                                                              const client::CallMetadata& metadata,
                                                                              Options options) {
  auto* c = &client;
  return Stream<quillmar::ScreenFrame, google::protobuf::Empty>(metadata, options, [c](auto* context, auto* cq) {
    return std::unique_ptr<::grpc::ClientAsyncReaderWriter<quillmar::ScreenFrame, ::grpc::ByteBuffer>>(
        ::grpc::internal::ClientAsyncReaderWriterFactory<quillmar::ScreenFrame, ::grpc::ByteBuffer>::Create(
            c->channel().get(), cq, c->screen_stream_two_way(), context, false, nullptr));
  });
}

async::Task<Result<google::protobuf::Empty>> report_displays(client::ScreenServiceClient& client,
                                                             client::Request<quillmar::DisplayList> request,
                                                             Options options) {
  auto* stub = &client.stub();
  co_return co_await unary<google::protobuf::Empty>(
      std::move(request),
      [stub](auto* context, const auto& req, auto* cq) { return stub->PrepareAsyncReportDisplays(context, req, cq); },
      options);
}

}  // namespace korvan::grpc::call
