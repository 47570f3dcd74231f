#include "dev_server/dev_server.h"

#include "dev_server/console.h"

#include <atomic>
#include <condition_variable>
#include <deque>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <spdlog/spdlog.h>

#include "base/text.h"
#include "grpc/callback_queue.h"
#include "grpc/connect.h"
#include "build_config.h"
#include "quillmar.grpc.pb.h"

namespace korvan::testing {

using quillmar::CommandRequest;
using quillmar::CommandResult;
using quillmar::DisplayList;
using quillmar::FileDownloadRequest;
using quillmar::FileRelayChunk;
using quillmar::FileUploadResult;
using quillmar::HeartbeatRequest;
using quillmar::HeartbeatResponse;
using quillmar::RegisterRequest;
using quillmar::RegisterResponse;
using quillmar::ScreenFrame;

std::optional<std::string> CallInfo::header(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

class CommandStreamReactor;
class ScreenStreamReactor;

struct DevServer::State {
  DevServerOptions options;
  std::optional<TestPki> pki;
  uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  uint64_t version = 0;  // bumped on every change a waiter may look at

  // Scripts.
  RegisterResponse register_answer;
  RegisterHandler register_handler;
  HeartbeatResponse heartbeat_answer;
  HeartbeatHandler heartbeat_handler;
  UploadHandler upload_handler;
  ResultHandler result_handler;
  // Shared with the downloads under way, which copy one chunk at a time as they write it: a
  // download of a large file costs neither the state's lock nor a copy of the whole file.
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>> download_chunks;
  std::map<std::string, DevServer::DownloadScript> download_scripts;
  ::grpc::Status screen_stream_status;
  bool screen_stream_answered = true;
  bool hold_command_streams = false;
  ::grpc::Status display_report_status;
  bool hold_display_reports = false;
  std::vector<::grpc::ServerUnaryReactor*> held_display_reports;

  // Command streams.
  std::vector<CommandStreamReactor*> open_streams;
  std::vector<ScreenStreamReactor*> open_screen_streams;
  std::deque<CommandRequest> pending_commands;

  // Records.
  std::vector<Received<RegisterRequest>> registrations;
  std::vector<Received<HeartbeatRequest>> heartbeats;
  std::vector<Received<CommandResult>> results;
  std::vector<CommandStreamCall> command_streams;
  std::vector<Upload> uploads;
  std::vector<Received<FileDownloadRequest>> downloads;
  std::vector<Received<ScreenFrame>> frames;
  std::map<std::string, FrameCount> frame_counts;
  std::vector<CallInfo> screen_streams;
  std::vector<Received<DisplayList>> display_lists;

  std::unique_ptr<::grpc::Service> agent_service;
  std::unique_ptr<::grpc::Service> screen_service;
  std::unique_ptr<::grpc::CallbackGenericService> generic_service;
  std::unique_ptr<::grpc::Server> server;

  // Call with `mu` held.
  void changed() {
    ++version;
    cv.notify_all();
  }

  Reply<RegisterResponse> default_register(const Received<RegisterRequest>& request) {
    RegisterResponse answer;
    {
      std::lock_guard lock(mu);
      answer = register_answer;
    }
    if (answer.success() && pki && answer.agent_certificate().empty() &&
        !request.message.public_key().empty()) {
      auto cert = pki->issue_client_certificate(request.message.public_key(),
                                                request.message.agent_info().agent_id());
      if (cert) answer.set_agent_certificate(*cert);
    }
    return {::grpc::Status::OK, std::move(answer)};
  }

  Reply<HeartbeatResponse> default_heartbeat(const Received<HeartbeatRequest>&) {
    HeartbeatResponse answer;
    {
      std::lock_guard lock(mu);
      answer = heartbeat_answer;
    }
    if (answer.server_time_ms() == 0) answer.set_server_time_ms(text::unix_millis_now());
    return {::grpc::Status::OK, std::move(answer)};
  }
};

namespace {

CallInfo call_info(::grpc::CallbackServerContext* ctx) {
  CallInfo info;
  for (const auto& [k, v] : ctx->client_metadata()) {
    info.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  info.peer = ctx->peer();
  if (auto auth = ctx->auth_context()) {
    auto names = auth->FindPropertyValues("x509_common_name");
    if (!names.empty()) info.client_common_name = std::string(names.front().data(), names.front().size());
  }
  return info;
}

std::string agent_of(const CallInfo& info) {
  auto id = info.header("x-quillmar-agent-id");
  return id ? text::printable(*id, 80) : std::string("(no agent id)");
}

}  // namespace

// One CommandStream call: results read are recorded; commands pushed are written in order.
class CommandStreamReactor : public ::grpc::ServerBidiReactor<CommandResult, CommandRequest> {
 public:
  CommandStreamReactor(DevServer::State& state, CallInfo info) : state_(state), info_(std::move(info)) {
    bool held;
    {
      std::lock_guard lock(state_.mu);
      held = state_.hold_command_streams;
    }
    // Accept the call at once, as servers do, before any command is written; a held call is
    // never accepted and gets no commands, but its results are still read.
    if (!held) StartSendInitialMetadata();
    StartRead(&in_);
    std::deque<CommandRequest> pending;
    {
      std::lock_guard lock(state_.mu);
      index_ = state_.command_streams.size();
      state_.command_streams.push_back(CommandStreamCall{info_, true});
      if (held) {
        state_.changed();
        return;
      }
      state_.open_streams.push_back(this);
      pending.swap(state_.pending_commands);
      if (state_.options.log_calls) spdlog::info("Command stream opened by {}", agent_of(info_));
      for (auto& command : pending) push(std::move(command));
      state_.changed();
    }
  }

  // Called with state_.mu held.
  void push(CommandRequest command) {
    std::lock_guard lock(mu_);
    if (finished_ || finish_wanted_) return;
    out_.push_back(std::move(command));
    if (!writing_) {
      writing_ = true;
      write_front();
    }
  }

  void end(::grpc::Status status) {
    std::lock_guard lock(mu_);
    if (finished_ || finish_wanted_) return;
    if (writing_) {
      finish_wanted_ = std::move(status);
    } else {
      finish_locked(std::move(status));
    }
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    out_.pop_front();
    if (!ok) out_.clear();
    if (finish_wanted_) {
      writing_ = false;
      finish_locked(std::move(*finish_wanted_));
      return;
    }
    if (ok && !out_.empty()) {
      write_front();
    } else {
      writing_ = false;
    }
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      end(::grpc::Status::OK);
      return;
    }
    DevServer::ResultHandler handler;
    {
      std::lock_guard lock(state_.mu);
      handler = state_.result_handler;
    }
    const bool keep = !handler || handler(index_, in_);
    {
      std::lock_guard lock(state_.mu);
      if (state_.options.log_calls) {
        for (const std::string& line : console::result_lines(in_)) spdlog::info("{}", line);
      }
      if (keep) state_.results.push_back({info_, in_});
      state_.changed();
    }
    StartRead(&in_);
  }

  void OnCancel() override { end(::grpc::Status::CANCELLED); }

  void OnDone() override {
    {
      std::lock_guard lock(state_.mu);
      std::erase(state_.open_streams, this);
      state_.command_streams[index_].open = false;
      if (state_.options.log_calls) spdlog::info("Command stream closed for {}", agent_of(info_));
      state_.changed();
    }
    delete this;
  }

 private:
  // Called with mu_ held. Commands queued behind this one let it wait in gRPC's buffer, so a
  // burst goes out in a few socket writes, as servers that coalesce writes send it; the last one
  // queued sends what waits.
  void write_front() {
    ::grpc::WriteOptions options;
    if (out_.size() > 1) options.set_buffer_hint();
    StartWrite(&out_.front(), options);
  }

  void finish_locked(::grpc::Status status) {
    finished_ = true;
    finish_wanted_.reset();
    Finish(std::move(status));
  }

  DevServer::State& state_;
  CallInfo info_;
  size_t index_ = 0;
  CommandResult in_;
  std::recursive_mutex mu_;  // gRPC may run a reaction inline
  std::deque<CommandRequest> out_;
  bool writing_ = false;
  bool finished_ = false;
  std::optional<::grpc::Status> finish_wanted_;
};

namespace {

class UploadReactor : public ::grpc::ServerReadReactor<FileRelayChunk> {
 public:
  UploadReactor(DevServer::State& state, ::grpc::CallbackServerContext* ctx, FileUploadResult* response)
      : state_(state), ctx_(ctx), response_(response) {
    std::lock_guard lock(state_.mu);
    index_ = state_.uploads.size();
    state_.uploads.push_back(Upload{call_info(ctx), {}, false});
    state_.changed();
    StartRead(&chunk_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      // Digested before the state's lock is taken: a large upload must not hold up the other
      // calls (a command stream on the same connection) for the time of its bytes.
      digest_ = fnv1a(digest_, chunk_.data());
      std::lock_guard lock(state_.mu);
      Upload& upload = state_.uploads[index_];
      upload.bytes += chunk_.data().size();
      upload.digest = digest_;
      if (!state_.options.keep_payloads) chunk_.clear_data();
      upload.chunks.push_back(chunk_);
      state_.changed();
      StartRead(&chunk_);
      return;
    }
    Upload upload;
    DevServer::UploadHandler handler;
    {
      std::lock_guard lock(state_.mu);
      state_.uploads[index_].finished = !ctx_->IsCancelled();
      upload = state_.uploads[index_];
      handler = state_.upload_handler;
      state_.changed();
    }
    Reply<FileUploadResult> reply;
    if (handler) {
      reply = handler(upload);
    } else {
      reply.message.set_success(true);
      reply.message.set_bytes_received(static_cast<int64_t>(upload.bytes));
      if (!upload.chunks.empty()) reply.message.set_transfer_id(upload.chunks.front().transfer_id());
    }
    *response_ = std::move(reply.message);
    Finish(reply.status);
  }

  void OnDone() override { delete this; }

 private:
  DevServer::State& state_;
  ::grpc::CallbackServerContext* ctx_;
  FileUploadResult* response_;
  size_t index_ = 0;
  uint64_t digest_ = kFnvOffset;
  FileRelayChunk chunk_;
};

class DownloadReactor : public ::grpc::ServerWriteReactor<FileRelayChunk> {
 public:
  DownloadReactor(DevServer::State& state, ::grpc::CallbackServerContext* ctx,
                  const FileDownloadRequest* request) {
    std::shared_ptr<const std::vector<std::string>> chunks;
    std::optional<DevServer::DownloadScript> script;
    {
      std::lock_guard lock(state.mu);
      state.downloads.push_back({call_info(ctx), *request});
      auto it = state.download_chunks.find(request->transfer_id());
      if (it != state.download_chunks.end()) chunks = it->second;
      auto scripted = state.download_scripts.find(request->transfer_id());
      if (scripted != state.download_scripts.end()) script = scripted->second;
      state.changed();
    }
    if (script) {
      out_.assign(script->chunks.begin(), script->chunks.end());
      end_ = script->end;
      hang_ = script->hang;
      next();
      return;
    }
    if (!chunks) {
      Finish(::grpc::Status(::grpc::StatusCode::NOT_FOUND, "unknown transfer"));
      return;
    }
    served_ = std::move(chunks);
    transfer_id_ = request->transfer_id();
    next();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(mu_);
    if (!ok) {
      finished_ = true;
      Finish(::grpc::Status(::grpc::StatusCode::CANCELLED, "write failed"));
      return;
    }
    out_.pop_front();
    next();
  }

  void OnDone() override { delete this; }
  void OnCancel() override {
    // A hanging call has nothing in flight to end it; a write in flight ends it in OnWriteDone.
    std::lock_guard lock(mu_);
    if (hang_ && out_.empty() && !finished_) {
      finished_ = true;
      Finish(::grpc::Status::CANCELLED);
    }
  }

 private:
  void next() {
    if (served_ && served_next_ < served_->size()) {
      FileRelayChunk chunk;
      chunk.set_transfer_id(transfer_id_);
      chunk.set_data((*served_)[served_next_]);
      chunk.set_is_final(++served_next_ == served_->size());
      out_.push_back(std::move(chunk));
    }
    if (out_.empty()) {
      if (!hang_) {
        finished_ = true;
        Finish(end_);
      }
    } else {
      StartWrite(&out_.front());
    }
  }

  std::mutex mu_;
  bool finished_ = false;
  std::deque<FileRelayChunk> out_;
  // A served download: its chunks, and the next to go into out_.
  std::shared_ptr<const std::vector<std::string>> served_;
  size_t served_next_ = 0;
  std::string transfer_id_;
  ::grpc::Status end_ = ::grpc::Status::OK;
  bool hang_ = false;
};

}  // namespace

// One ScreenStream call, served as a generic (byte) call so that the server can also end it
// with OK and no answer, which typed servers cannot do.
class ScreenStreamReactor : public ::grpc::ServerGenericBidiReactor {
 public:
  ScreenStreamReactor(DevServer::State& state, ::grpc::CallbackServerContext* ctx)
      : state_(state), info_(call_info(ctx)) {
    std::lock_guard lock(state_.mu);
    state_.screen_streams.push_back(info_);
    state_.open_screen_streams.push_back(this);
    state_.changed();
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      ScreenFrame frame;
      std::vector<::grpc::Slice> slices;
      std::string bytes;
      if (in_.Dump(&slices).ok()) {
        for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
      }
      frame.ParseFromString(bytes);
      std::lock_guard lock(state_.mu);
      FrameCount& count = state_.frame_counts[frame.session_id()];
      ++count.frames;
      count.keyframes += frame.keyframe() ? 1 : 0;
      count.bytes += frame.payload().size();
      if (state_.options.keep_payloads) state_.frames.push_back({info_, std::move(frame)});
      state_.changed();
      StartRead(&in_);
      return;
    }
    ::grpc::Status status;
    bool answered;
    {
      std::lock_guard lock(state_.mu);
      status = state_.screen_stream_status;
      answered = state_.screen_stream_answered;
    }
    end(status, answered);
  }

  // Ends the call: with `status`, after the empty answer when `answered` and the status is OK.
  void end(::grpc::Status status, bool answered) {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    if (status.ok() && answered) {
      ::grpc::Slice empty("");
      out_ = ::grpc::ByteBuffer(&empty, 1);
      StartWriteAndFinish(&out_, ::grpc::WriteOptions(), status);
    } else {
      Finish(status);
    }
  }

  void OnDone() override {
    {
      std::lock_guard lock(state_.mu);
      std::erase(state_.open_screen_streams, this);
      state_.changed();
    }
    delete this;
  }

 private:
  DevServer::State& state_;
  CallInfo info_;
  ::grpc::ByteBuffer in_;
  ::grpc::ByteBuffer out_;
  std::recursive_mutex mu_;  // gRPC may run a reaction inline
  bool finished_ = false;
};

namespace {

// Serves the calls no typed service takes: ScreenStream.
class GenericServiceImpl final : public ::grpc::CallbackGenericService {
 public:
  explicit GenericServiceImpl(DevServer::State& state) : state_(state) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    if (ctx->method() == "/quillmar.ScreenService/ScreenStream") return new ScreenStreamReactor(state_, ctx);
    return ::grpc::CallbackGenericService::CreateReactor(ctx);  // UNIMPLEMENTED
  }

 private:
  DevServer::State& state_;
};

class AgentServiceImpl final : public quillmar::AgentService::CallbackService {
 public:
  explicit AgentServiceImpl(DevServer::State& state) : state_(state) {}

  ::grpc::ServerUnaryReactor* Register(::grpc::CallbackServerContext* ctx, const RegisterRequest* request,
                                       RegisterResponse* response) override {
    Received<RegisterRequest> received{call_info(ctx), *request};
    DevServer::RegisterHandler handler;
    {
      std::lock_guard lock(state_.mu);
      handler = state_.register_handler;
      if (state_.options.log_calls) {
        const auto& info = request->agent_info();
        std::string addresses;
        for (const auto& a : info.ip_addresses()) addresses += (addresses.empty() ? "" : ", ") + a;
        spdlog::info("Registration from agent {}: host {}, {} {}, version {}, addresses [{}], {}",
                     text::printable(info.agent_id(), 80), text::printable(info.hostname(), 80),
                     text::printable(info.os_name(), 80), text::printable(info.os_version(), 80),
                     text::printable(info.agent_version(), 40), addresses,
                     request->pairing_token().empty() ? "no pairing token" : "with a pairing token");
      }
      state_.registrations.push_back(received);
      state_.changed();
    }
    Reply<RegisterResponse> reply = handler ? handler(received) : state_.default_register(received);
    *response = std::move(reply.message);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(reply.status);
    return reactor;
  }

  ::grpc::ServerUnaryReactor* Heartbeat(::grpc::CallbackServerContext* ctx, const HeartbeatRequest* request,
                                        HeartbeatResponse* response) override {
    Received<HeartbeatRequest> received{call_info(ctx), *request};
    DevServer::HeartbeatHandler handler;
    {
      std::lock_guard lock(state_.mu);
      handler = state_.heartbeat_handler;
      if (state_.options.log_calls) {
        const auto& m = request->metrics();
        spdlog::info("Heartbeat from agent {}: cpu {:.1f}%, memory {:.1f}%, uptime {} s{}",
                     text::printable(request->agent_id(), 80), m.cpu().usage_percent(),
                     m.memory().usage_percent(), m.uptime_seconds(),
                     request->has_host_policy() ? ", with host settings" : "");
      }
      state_.heartbeats.push_back(received);
      state_.changed();
    }
    Reply<HeartbeatResponse> reply = handler ? handler(received) : state_.default_heartbeat(received);
    *response = std::move(reply.message);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(reply.status);
    return reactor;
  }

  ::grpc::ServerReadReactor<FileRelayChunk>* UploadFile(::grpc::CallbackServerContext* ctx,
                                                        FileUploadResult* response) override {
    return new UploadReactor(state_, ctx, response);
  }

  ::grpc::ServerWriteReactor<FileRelayChunk>* DownloadFile(::grpc::CallbackServerContext* ctx,
                                                           const FileDownloadRequest* request) override {
    return new DownloadReactor(state_, ctx, request);
  }

  ::grpc::ServerBidiReactor<CommandResult, CommandRequest>* CommandStream(
      ::grpc::CallbackServerContext* ctx) override {
    return new CommandStreamReactor(state_, call_info(ctx));
  }

 private:
  DevServer::State& state_;
};

// ScreenStream is left to the generic service above.
class ScreenServiceImpl final
    : public quillmar::ScreenService::WithGenericMethod_ScreenStream<quillmar::ScreenService::CallbackService> {
 public:
  explicit ScreenServiceImpl(DevServer::State& state) : state_(state) {}

  ::grpc::ServerUnaryReactor* ReportDisplays(::grpc::CallbackServerContext* ctx, const DisplayList* request,
                                             google::protobuf::Empty*) override {
    auto* reactor = ctx->DefaultReactor();
    ::grpc::Status status;
    {
      std::lock_guard lock(state_.mu);
      state_.display_lists.push_back({call_info(ctx), *request});
      state_.changed();
      if (state_.hold_display_reports) {
        state_.held_display_reports.push_back(reactor);
        return reactor;
      }
      status = state_.display_report_status;
    }
    reactor->Finish(status);
    return reactor;
  }

 private:
  DevServer::State& state_;
};

}  // namespace

Result<std::unique_ptr<DevServer>> DevServer::start(DevServerOptions options) {
  // The server's channels and calls share gRPC's callback queue and default event engine with the
  // agent's: the process keeps both for good before any of them can release them (see
  // grpc/callback_queue.h and grpc/connect.h). A test that ends its last server and channel
  // would otherwise tear them down while calls of its runtime are still finishing on their
  // threads, and the next test would start them again.
  korvan::grpc::hold_callback_queue();
  korvan::grpc::client::hold_event_engine();
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->register_answer.set_success(true);
  state->register_answer.set_message("registered");
  state->register_answer.set_heartbeat_interval_seconds(30);
  state->register_answer.set_tenant_id("dev-tenant");
  state->register_answer.set_enrolled(true);
  state->register_answer.set_agent_secret("dev-secret");
  state->heartbeat_answer.set_success(true);
  state->heartbeat_answer.set_heartbeat_interval_seconds(30);

  std::shared_ptr<::grpc::ServerCredentials> credentials;
  if (state->options.tls) {
    if (state->options.pki) {
      state->pki = *state->options.pki;
    } else {
      KORVAN_TRY(auto pki, with_context(TestPki::generate(build::kTlsServerName), "making test certificates"));
      state->pki = std::move(pki);
    }
    ::grpc::SslServerCredentialsOptions ssl(
        state->options.require_client_certificate ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                                  : GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = state->pki->ca_pem;
    ssl.pem_key_cert_pairs.push_back({state->pki->server_key_pem, state->pki->server_cert_pem});
    credentials = ::grpc::SslServerCredentials(ssl);
  } else {
    credentials = ::grpc::InsecureServerCredentials();
  }

  state->agent_service = std::make_unique<AgentServiceImpl>(*state);
  state->screen_service = std::make_unique<ScreenServiceImpl>(*state);
  state->generic_service = std::make_unique<GenericServiceImpl>(*state);
  ::grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(fmt::format("{}:{}", state->options.host, state->options.port), credentials, &port);
  builder.RegisterService(state->agent_service.get());
  builder.RegisterService(state->screen_service.get());
  builder.RegisterCallbackGenericService(state->generic_service.get());
  // The agent's own fixed receive window (grpc/connect.cpp). With gRPC's bandwidth probe the
  // server's window grew to tens of MiB during a large upload, and its transport, busy taking
  // that in, held back the commands it sent on the same connection for up to half a second.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 4 << 20);
  state->server = builder.BuildAndStart();
  if (!state->server || port == 0) {
    return failf("the development server could not listen on {}:{}", state->options.host, state->options.port);
  }
  state->port = static_cast<uint16_t>(port);
  return std::unique_ptr<DevServer>(new DevServer(std::move(state)));
}

DevServer::DevServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

DevServer::~DevServer() {
  hold_display_reports(false);
  end_command_streams(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "the server is shutting down"));
  end_screen_streams(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "the server is shutting down"));
  state_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  state_->server->Wait();
  state_->server.reset();
}

uint16_t DevServer::port() const { return state_->port; }
std::string DevServer::address() const { return fmt::format("{}:{}", state_->options.host, state_->port); }
std::string DevServer::url() const {
  return fmt::format("{}://{}", state_->options.tls ? "https" : "http", address());
}
bool DevServer::tls() const { return state_->options.tls; }
const TestPki* DevServer::pki() const { return state_->pki ? &*state_->pki : nullptr; }

std::shared_ptr<::grpc::Channel> DevServer::channel(
    std::optional<std::pair<std::string, std::string>> client_identity) const {
  if (!state_->options.tls) return ::grpc::CreateChannel(address(), ::grpc::InsecureChannelCredentials());
  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = state_->pki->ca_pem;
  if (client_identity) {
    ssl.pem_cert_chain = client_identity->first;
    ssl.pem_private_key = client_identity->second;
  }
  ::grpc::ChannelArguments args;
  args.SetSslTargetNameOverride(std::string(build::kTlsServerName));
  return ::grpc::CreateCustomChannel(address(), ::grpc::SslCredentials(ssl), args);
}

void DevServer::set_register_answer(quillmar::RegisterResponse answer) {
  std::lock_guard lock(state_->mu);
  state_->register_answer = std::move(answer);
  state_->register_handler = nullptr;
}

void DevServer::refuse_registrations(std::string message) {
  RegisterResponse answer;
  answer.set_success(false);
  answer.set_message(std::move(message));
  set_register_answer(std::move(answer));
}

void DevServer::on_register(RegisterHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->register_handler = std::move(handler);
}

void DevServer::set_heartbeat_answer(quillmar::HeartbeatResponse answer) {
  std::lock_guard lock(state_->mu);
  state_->heartbeat_answer = std::move(answer);
  state_->heartbeat_handler = nullptr;
}

void DevServer::on_heartbeat(HeartbeatHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->heartbeat_handler = std::move(handler);
}

void DevServer::on_result(ResultHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->result_handler = std::move(handler);
}

void DevServer::on_upload(UploadHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->upload_handler = std::move(handler);
}

void DevServer::serve_download(std::string transfer_id, std::vector<std::string> chunks) {
  std::lock_guard lock(state_->mu);
  state_->download_chunks[std::move(transfer_id)] =
      std::make_shared<const std::vector<std::string>>(std::move(chunks));
}

void DevServer::script_download(std::string transfer_id, DownloadScript script) {
  std::lock_guard lock(state_->mu);
  state_->download_scripts[std::move(transfer_id)] = std::move(script);
}

void DevServer::set_screen_stream_status(::grpc::Status status) {
  std::lock_guard lock(state_->mu);
  state_->screen_stream_status = std::move(status);
}

void DevServer::push_command(quillmar::CommandRequest command) {
  std::lock_guard lock(state_->mu);
  if (state_->options.log_calls) {
    spdlog::info("Command {} to {} agent stream(s): {}", command.command_id(), state_->open_streams.size(),
                 text::printable(command.command(), 200));
  }
  if (state_->open_streams.empty()) {
    state_->pending_commands.push_back(std::move(command));
    return;
  }
  for (auto* stream : state_->open_streams) stream->push(command);
}

void DevServer::hold_display_reports(bool held) {
  std::vector<::grpc::ServerUnaryReactor*> release;
  {
    std::lock_guard lock(state_->mu);
    state_->hold_display_reports = held;
    if (!held) release.swap(state_->held_display_reports);
  }
  for (auto* reactor : release) reactor->Finish(::grpc::Status(::grpc::StatusCode::CANCELLED, "released"));
}

void DevServer::set_display_report_status(::grpc::Status status) {
  std::lock_guard lock(state_->mu);
  state_->display_report_status = std::move(status);
}

void DevServer::hold_command_streams(bool held) {
  std::lock_guard lock(state_->mu);
  state_->hold_command_streams = held;
}

void DevServer::end_command_streams(::grpc::Status status) {
  std::lock_guard lock(state_->mu);
  for (auto* stream : state_->open_streams) stream->end(status);
  // An ended call takes no more commands: a test that waits for the agent's next call must not
  // mistake this one, still finishing, for it.
  state_->open_streams.clear();
  state_->changed();
}

void DevServer::answer_screen_streams(bool answered) {
  std::lock_guard lock(state_->mu);
  state_->screen_stream_answered = answered;
}

void DevServer::end_screen_streams(::grpc::Status status) {
  std::lock_guard lock(state_->mu);
  for (auto* stream : state_->open_screen_streams) stream->end(status, true);
}

std::map<std::string, FrameCount> DevServer::frame_counts() const {
  std::lock_guard lock(state_->mu);
  return state_->frame_counts;
}

size_t DevServer::open_screen_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->open_screen_streams.size();
}

size_t DevServer::result_count() const {
  std::lock_guard lock(state_->mu);
  return state_->results.size();
}

size_t DevServer::open_command_streams() const {
  std::lock_guard lock(state_->mu);
  return state_->open_streams.size();
}

#define KORVAN_DEV_RECORDER(name)                  \
  decltype(DevServer::State::name) DevServer::name() const { \
    std::lock_guard lock(state_->mu);              \
    return state_->name;                           \
  }
KORVAN_DEV_RECORDER(registrations)
KORVAN_DEV_RECORDER(heartbeats)
KORVAN_DEV_RECORDER(results)
KORVAN_DEV_RECORDER(command_streams)
KORVAN_DEV_RECORDER(uploads)
KORVAN_DEV_RECORDER(downloads)
KORVAN_DEV_RECORDER(frames)
KORVAN_DEV_RECORDER(screen_streams)
KORVAN_DEV_RECORDER(display_lists)
#undef KORVAN_DEV_RECORDER

bool DevServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(state_->mu);
      seen = state_->version;
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Woken by any change of the server's state, and every few milliseconds for conditions
    // that also look at state outside the server (the agent's log, a flag of the test).
    std::unique_lock lock(state_->mu);
    auto step = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
    state_->cv.wait_until(lock, step, [&] { return state_->version != seen; });
  }
}

quillmar::CommandRequest command(std::string text) {
  static std::atomic<uint64_t> next{1};
  quillmar::CommandRequest request;
  request.set_command_id(fmt::format("cmd-{}", next++));
  request.set_command(text::lossy_utf8(text));
  return request;
}

}  // namespace korvan::testing
