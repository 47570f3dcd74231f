// A development management server: a real gRPC server with both services of the agent
// protocol on a loopback port, plain or TLS, whose answers tests script and whose calls it
// records. The korvan-dev-server program runs one standalone.
//
//   auto server = testing::DevServer::start({.tls = true}).value();
//   server->push_command(command("echo hi"));
//   ... run the agent against server->url() ...
//   ASSERT_TRUE(server->wait_until([&] { return server->results().size() == 2; }));
//
// Thread-safety: every method may be called from any thread. Handlers run on gRPC's threads
// and must not call back into methods that script the server (the recorders are fine).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "base/error.h"
#include "dev_server/pki.h"
#include "quillmar.pb.h"

namespace korvan::testing {

struct DevServerOptions {
  bool tls = false;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port
  // With TLS: refuse connections that present no client certificate (a presented one is
  // always verified against the CA).
  bool require_client_certificate = false;
  // Log each registration, heartbeat, result and stream at INFO (the program does).
  bool log_calls = false;
  // With TLS: these certificates instead of fresh ones (a server started again, as the same).
  std::optional<TestPki> pki;
  // False: screen frames are counted (frame_counts) but not kept, and upload chunks keep no data
  // (Upload::bytes and Upload::digest still tell what came), for runs long enough that keeping
  // every picture and file would fill the memory.
  bool keep_payloads = true;
};

// What a call arrived with.
struct CallInfo {
  std::vector<std::pair<std::string, std::string>> metadata;  // as received, in order
  std::string peer;
  std::string client_common_name;  // of the presented client certificate; empty when none

  // The value of `key`, when sent (the first one when sent more than once).
  std::optional<std::string> header(std::string_view key) const;
};

inline constexpr uint64_t kFnvOffset = 14695981039346656037ull;
// Carries the FNV-1a hash `h` over `bytes`: fnv1a(fnv1a(kFnvOffset, a), b) is the hash of a + b.
inline uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

template <class T>
struct Received {
  CallInfo call;
  T message;
};

struct Upload {
  CallInfo call;
  std::vector<quillmar::FileRelayChunk> chunks;
  bool finished = false;  // the agent closed the stream (rather than cancelling it)
  uint64_t bytes = 0;     // of the chunks' data, kept or not
  uint64_t digest = kFnvOffset;  // FNV-1a (64-bit) of that data, in order (fnv1a below)
};

// The screen frames received for one session since the server started.
struct FrameCount {
  uint64_t frames = 0;
  uint64_t keyframes = 0;
  uint64_t bytes = 0;  // of the payloads
};

struct CommandStreamCall {
  CallInfo call;
  bool open = true;
};

// A scripted answer: a status that is not OK ends the call with it.
template <class T>
struct Reply {
  ::grpc::Status status;
  T message;
};

class DevServer {
 public:
  using RegisterHandler =
      std::function<Reply<quillmar::RegisterResponse>(const Received<quillmar::RegisterRequest>&)>;
  using HeartbeatHandler =
      std::function<Reply<quillmar::HeartbeatResponse>(const Received<quillmar::HeartbeatRequest>&)>;
  using UploadHandler = std::function<Reply<quillmar::FileUploadResult>(const Upload&)>;
  // Sees each result as it is read, with the index of its call in command_streams(); a result it
  // returns false for is not recorded. Runs on gRPC's threads, without the server's lock, so it
  // may push commands.
  using ResultHandler = std::function<bool(size_t call, const quillmar::CommandResult&)>;

  static Result<std::unique_ptr<DevServer>> start(DevServerOptions options = {});
  ~DevServer();  // ends open calls and stops the server
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  uint16_t port() const;
  // "127.0.0.1:PORT".
  std::string address() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string url() const;
  bool tls() const;
  // The certificates of a TLS server; null for a plain one.
  const TestPki* pki() const;

  // A client channel to this server. With TLS it trusts the CA, pins the server name to the
  // build's TLS server name and presents `client_identity` (certificate and key PEM) if given.
  std::shared_ptr<::grpc::Channel> channel(
      std::optional<std::pair<std::string, std::string>> client_identity = std::nullopt) const;

  // --- Scripted answers ---
  // Registration answer: by default success, interval 30, secret "dev-secret", tenant
  // "dev-tenant", enrolled, and (TLS) a certificate for the request's public key.
  void set_register_answer(quillmar::RegisterResponse answer);
  // Refuse registrations with `message` (success false).
  void refuse_registrations(std::string message);
  void on_register(RegisterHandler handler);  // full control; replaces the answer above
  // Heartbeat answer: by default success with interval 30. A server_time_ms of 0 in the
  // scripted answer is replaced by the server's own clock; use on_heartbeat to send 0.
  void set_heartbeat_answer(quillmar::HeartbeatResponse answer);
  void on_heartbeat(HeartbeatHandler handler);
  // Upload answer: by default success with the byte count received.
  void on_upload(UploadHandler handler);
  void on_result(ResultHandler handler);
  // The chunks served for a download of `transfer_id`; unknown ids end with NOT_FOUND.
  void serve_download(std::string transfer_id, std::vector<std::string> chunks);
  // A download answered exactly as scripted: these chunks as they are (flags included), then
  // `end` as the call's status, or, with `hang`, nothing more until the agent ends the call or
  // the server stops.
  struct DownloadScript {
    std::vector<quillmar::FileRelayChunk> chunks;
    ::grpc::Status end = ::grpc::Status::OK;
    bool hang = false;
  };
  void script_download(std::string transfer_id, DownloadScript script);
  // Answer every ScreenStream call with this status instead of OK.
  void set_screen_stream_status(::grpc::Status status);
  // With false, a ScreenStream call the agent ends is ended with its status but without the
  // (empty) answer message.
  void answer_screen_streams(bool answered);
  // Ends every open ScreenStream call now with `status` (the answer first when it is OK).
  void end_screen_streams(::grpc::Status status);
  size_t open_screen_streams() const;
  // With true, ReportDisplays calls that arrive from now on are recorded and left unanswered
  // until this is called with false (they then end CANCELLED) or the server stops.
  void hold_display_reports(bool held);
  // Answer every ReportDisplays call with this status instead of OK.
  void set_display_report_status(::grpc::Status status);

  // --- Command stream ---
  // Sends `command` to every open CommandStream call; kept for the next call when none is open.
  void push_command(quillmar::CommandRequest command);
  // With true, CommandStream calls that arrive from now on are held: never accepted (no initial
  // metadata), sent no commands (pushed ones wait for an open call) and ended only by the agent
  // or the server's stop. They are recorded in command_streams() but not counted as open.
  void hold_command_streams(bool held);
  // Ends every open CommandStream call with `status`.
  void end_command_streams(::grpc::Status status = ::grpc::Status::OK);
  size_t open_command_streams() const;

  // --- Recorded calls, in arrival order ---
  std::vector<Received<quillmar::RegisterRequest>> registrations() const;
  std::vector<Received<quillmar::HeartbeatRequest>> heartbeats() const;
  std::vector<Received<quillmar::CommandResult>> results() const;
  size_t result_count() const;  // without copying them
  std::vector<CommandStreamCall> command_streams() const;
  std::vector<Upload> uploads() const;
  std::vector<Received<quillmar::FileDownloadRequest>> downloads() const;
  std::vector<Received<quillmar::ScreenFrame>> frames() const;
  // Per session id, without copying the frames.
  std::map<std::string, FrameCount> frame_counts() const;
  std::vector<CallInfo> screen_streams() const;
  std::vector<Received<quillmar::DisplayList>> display_lists() const;

  // Waits until `done` holds, checking it each time a call is recorded and every few
  // milliseconds besides (so `done` may also look at state outside the server); false on
  // time-out. `done` may call the recorders above.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct State;  // shared with the call handlers

 private:
  explicit DevServer(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A command request with a fresh id ("cmd-1", "cmd-2", ... per process).
quillmar::CommandRequest command(std::string text);

}  // namespace korvan::testing
