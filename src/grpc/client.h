// The agent's handle on the management server and the small helpers every call shares:
// attaching the credentials, joining and testing trust roots, and listing this computer's
// addresses for registration.
//
// This header stays free of gRPC and protobuf headers; the generated stubs live behind
// grpc/stubs.h, the awaitable calls behind grpc/call.h and the command stream's types in
// grpc/command_stream.h.
//
//   grpc::client::AgentClient client(channel, identity.agent_id);
//   client.set_agent_secret(answer.agent_secret());
//   auto request = client.authenticated(std::move(heartbeat));  // credentials, or the WARN
//   auto answer = co_await grpc::call::heartbeat(*client.service(), request);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "grpc/cancel.h"
#include "grpc/connect.h"
#include "grpc/wire.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace quillmar {
class SystemMetrics;
class HostPolicySnapshot;
class CommandResult;
}  // namespace quillmar

namespace korvan {
class ShutdownFlag;
class Clock;
}  // namespace korvan

namespace korvan::async {
template <class T>
class Sender;
template <class T>
class Receiver;
}  // namespace korvan::async

namespace korvan::screen::session {
class FrameReceiver;
struct DisplayReport;
}  // namespace korvan::screen::session

namespace korvan::grpc::client {

class AgentServiceClient;  // the generated AgentService stub (grpc/stubs.h)
class StreamExecutor;      // grpc/command_stream.h
struct CommandStreamOptions;

// The metadata keys of the agent's credentials.
inline constexpr std::string_view kAgentIdKey = "x-quillmar-agent-id";
inline constexpr std::string_view kAgentSecretKey = "x-quillmar-agent-secret";

// Request headers of one call, in the order they are set; setting a key replaces its value.
struct CallMetadata {
  std::vector<std::pair<std::string, std::string>> entries;

  void set(std::string_view key, std::string_view value);
  const std::string* find(std::string_view key) const;
  bool empty() const { return entries.empty(); }
};

// A message (or, for streaming calls, whatever feeds the stream) with the metadata its call
// sends. grpc/call.h puts the metadata on the call's context.
template <class T>
struct Request {
  T message;
  CallMetadata metadata;
};

// Whether `value` can go out as an ordinary (text) gRPC header value: printable ASCII only,
// 0x20 to 0x7E. gRPC aborts the whole process on anything else, tab and bytes from 0x80 up
// included, so those are refused here instead.
bool valid_metadata_value(std::string_view value);

// The two credential entries for `agent_id` and `secret`: none without a secret (a computer
// registers before it has one); an error when either value is not valid metadata. Used by
// `authenticated` and by the file relays, which log nothing of their own.
Result<CallMetadata> credential_metadata(std::string_view agent_id,
                                         const std::optional<std::string>& secret);

// How long a Register or Heartbeat call may take before it counts as failed (DeadlineExceeded).
inline constexpr std::chrono::seconds kRegisterTimeout{60};
inline constexpr std::chrono::seconds kHeartbeatTimeout{60};
// How long a ReportDisplays call may take: without a limit a silent server would hold back every
// later display report of the connection.
inline constexpr std::chrono::seconds kDisplayReportTimeout{30};

// Receives the server time of a heartbeat answer with the unix milliseconds at which the
// request went out and the answer arrived (the service points it at its server clock).
using ServerTimeReport = std::function<void(int64_t server_ms, int64_t sent_ms, int64_t arrived_ms)>;

// What a registration sends besides the client's own id and credentials.
struct RegisterInput {
  std::optional<std::string> pairing_token;
  std::vector<uint8_t> public_key;  // DER SubjectPublicKeyInfo, or empty
  std::string roots_version;        // of the server roots held, or empty
  std::string hostname;
  std::string os_name;
  std::string os_version;
};

// What a successful registration answer brings. Texts the answer leaves empty are none.
struct Enrolment {
  std::optional<std::string> tenant_id;
  std::optional<std::string> agent_secret;
  std::optional<std::string> certificate;  // PEM, for this computer's own key
  // The server's roots (PEM) and their version, when the roots are not empty.
  std::optional<std::pair<std::string, std::string>> server_roots;
  bool enrolled = false;
};

// The agent's handle on the server. Copies share the channel (one multiplexed HTTP/2
// connection); each copy holds its own id, secret, interval and flag. Not synchronised: each
// task works on its own copy (`clone_for_commands`).
class AgentClient {
 public:
  // A client over `channel` (which is not connected by this). An empty channel makes a client
  // whose calls cannot be made; tests of the credential rule use it.
  AgentClient(std::shared_ptr<::grpc::Channel> channel, std::string agent_id);

  // The generated AgentService client (Register, Heartbeat, CommandStream, UploadFile,
  // DownloadFile); null for a client without a channel.
  const std::shared_ptr<AgentServiceClient>& service() const { return service_; }
  // A second handle on the same channel, for the ScreenService client and the file relays.
  const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }
  const std::string& agent_id() const { return agent_id_; }
  // The secret the server issued; unset until the computer has one.
  const std::optional<std::string>& agent_secret() const { return agent_secret_; }
  void set_agent_secret(std::optional<std::string> secret) { agent_secret_ = std::move(secret); }
  // Seconds; 30 until a registration or heartbeat answer says otherwise.
  int32_t heartbeat_interval() const { return heartbeat_interval_; }
  void set_heartbeat_interval(int32_t seconds) { heartbeat_interval_ = seconds; }
  // Whether this connection presented this computer's own certificate (set by `connect`).
  bool own_certificate() const { return own_certificate_; }
  void set_own_certificate(bool own) { own_certificate_ = own; }

  // `message` with this client's credentials attached. Without a secret nothing is attached;
  // when the id or the secret is not valid metadata this logs at WARN "Agent credential is not
  // valid gRPC metadata; sending unauthenticated" and attaches nothing. The call goes ahead
  // either way. A protocol message has its texts made valid UTF-8 (make_wire_text, grpc/wire.h).
  template <class T>
  Request<T> authenticated(T message) const {
    if constexpr (std::is_base_of_v<google::protobuf::Message, T>) make_wire_text(message);
    return Request<T>{std::move(message), credentials()};
  }
  // The metadata `authenticated` attaches (with its WARN line).
  CallMetadata credentials() const;

  // A full copy: a new stub handle on the same channel, copies of every other field.
  AgentClient clone_for_commands() const;

  // Connects to the server at once (see grpc/connect.h for the TLS rules) and builds the
  // client: the agent id and secret given, interval 30, `own_certificate` true exactly when TLS
  // is on and `own_pair` was given. Logs "Connecting to backend at {}", the WARN line of a
  // connection without TLS, and "Connected to backend successfully". Blocks for up to the
  // connect time-out; registration runs it on the blocking pool.
  static Result<AgentClient> connect(std::string_view server_url, std::string agent_id,
                                     std::optional<std::string> agent_secret, const config::TlsConfig& tls,
                                     const std::optional<ClientIdentity>& own_pair,
                                     const std::optional<std::string>& server_roots,
                                     const ConnectOptions& options = {});
  // The TLS channel of `connect`.
  static Result<std::shared_ptr<::grpc::Channel>> connect_with_tls(std::string_view server_url,
                                                                   const config::TlsConfig& tls,
                                                                   const std::optional<ClientIdentity>& own_pair,
                                                                   const std::optional<std::string>& server_roots,
                                                                   const ConnectOptions& options = {});

  // The Register call ("register" is a C++ keyword). A failed call is an error carrying its
  // grpc::CallStatus (DeadlineExceeded after `timeout`); `success` false is the error
  // "Registration failed: {message}". On success the interval becomes the answer's, exactly as
  // sent, with INFO "Registration successful. Heartbeat interval: {}s" and, when enrolled, INFO
  // "Agent enrolled{ into tenant T}". Blocks the calling thread; `cancel` (when given) ends the
  // call early with the status Cancelled.
  Result<Enrolment> register_(const RegisterInput& input, std::chrono::milliseconds timeout = kRegisterTimeout,
                              const CallCancel* cancel = nullptr);

  // The Heartbeat call with `metrics`, the host settings in force (`host_settings`; null sends
  // none) and the version of the roots held (empty: none held).
  // Every answer, also one with `success` false, is reported to `server_time` (when set) with
  // the answer's server time and the unix milliseconds at which the request went out and the
  // answer arrived. A failed call logs ERROR "Heartbeat error: {status}" and is an error
  // carrying its grpc::CallStatus; `success` false logs ERROR and is the error "Heartbeat
  // failed: {message}". On success a changed interval is stored as sent (INFO "Heartbeat
  // interval updated to {}s"), and the server's roots with their version are handed back when
  // it sent any. Blocks the calling thread; `cancel` (when given) ends the call early with the
  // status Cancelled.
  Result<std::optional<std::pair<std::string, std::string>>> heartbeat(
      const quillmar::SystemMetrics& metrics, const quillmar::HostPolicySnapshot* host_settings,
      std::string_view roots_version, const ServerTimeReport& server_time,
      std::chrono::milliseconds timeout = kHeartbeatTimeout, const CallCancel* cancel = nullptr);

  // The wait before the next heartbeat: the interval, or 30 s for an interval of 0 or less
  // (which would otherwise run heartbeats back to back).
  std::chrono::seconds heartbeat_wait() const;

  // --- The command stream (grpc/command_stream.h) ---
  // Both run on the async kit; `this` must outlive them (the per-connection runtime keeps its
  // copy of the client in its own state).

  // The supervisor: attempts one after the other until `shutdown` is set, waiting 1, 2, 4, 8,
  // 16 and then 30 s between them (in 1 s sleeps on options.clock that look at the flag), with
  // its log lines. Holds `answers_tx` for its whole life, so the answer queue never closes while
  // it runs and results made between calls go out on the next one. Aborting it ends the open
  // call.
  // The screen stream supervisor (grpc/screen_supervisor.cpp): carries the frames of every screen
  // session of the connection on a ScreenStream call, reopened after 1, 2, 4, 8, 16, then every
  // 30 s (on `clock`) whenever it ends; a queued keyframe overtakes the frames of its own session
  // still queued before it. Ends when the flag is set (looked at between calls, in the waits and
  // before each awaited frame) or the frame queue has closed.
  asio::awaitable<void> run_screen_stream(screen::session::FrameReceiver frames, ShutdownFlag shutdown,
                                          Clock& clock);
  // One ScreenStream call, from opening to end; reports its outcome in the log only. False once
  // the frame queue has closed.
  asio::awaitable<bool> screen_stream_attempt(screen::session::FrameReceiver& frames, const ShutdownFlag& shutdown);
  // The display report sender: one ReportDisplays call per report, in queue order, each with
  // `deadline`; a failed call is logged and the report dropped. Ends when the flag is set (looked
  // at before each report) or the queue closes.
  asio::awaitable<void> run_display_reports(async::Receiver<screen::session::DisplayReport> reports,
                                            ShutdownFlag shutdown,
                                            std::chrono::nanoseconds deadline = kDisplayReportTimeout);

  asio::awaitable<void> run_command_stream(std::shared_ptr<StreamExecutor> executor,
                                           async::Sender<quillmar::CommandResult> answers_tx,
                                           async::Receiver<quillmar::CommandResult> answers_rx,
                                           ShutdownFlag shutdown, CommandStreamOptions options);
  // One call from opening to end: success when it ended in an orderly way (the flag was seen,
  // or the server's side ended); an error when it could not be opened (carrying its
  // grpc::CallStatus) or a result could not be put into the call ("outbound stream closed").
  asio::awaitable<Status> command_stream_attempt(const std::shared_ptr<StreamExecutor>& executor,
                                                 async::Sender<quillmar::CommandResult>& answers_tx,
                                                 async::Receiver<quillmar::CommandResult>& answers_rx,
                                                 const ShutdownFlag& shutdown,
                                                 const CommandStreamOptions& options);

 private:
  std::shared_ptr<AgentServiceClient> service_;
  std::string agent_id_;
  std::optional<std::string> agent_secret_;
  std::shared_ptr<::grpc::Channel> channel_;
  int32_t heartbeat_interval_ = 30;
  bool own_certificate_ = false;
};

// One address found on an interface.
struct InterfaceAddress {
  enum class Family { V4, V6 };
  Family family = Family::V4;
  // Network byte order; 4 bytes used for V4.
  std::array<uint8_t, 16> bytes{};

  static InterfaceAddress v4(std::array<uint8_t, 4> b);
  static InterfaceAddress v6(std::array<uint8_t, 16> b);
};

// Whether registration lists `address`: false for 127.0.0.0/8, 0.0.0.0, 169.254.0.0/16, ::,
// ::1 and fe80::/10; true for everything else, private and unique-local ones included.
bool listed_address(const InterfaceAddress& address);

// The texts of the listed addresses among `addresses` (dotted decimal, RFC 5952), without
// duplicates, sorted byte-wise.
std::vector<std::string> listed_addresses(std::span<const InterfaceAddress> addresses);

// This computer's addresses for AgentInfo.ip_addresses: every address of every interface, as
// `listed_addresses` keeps them. Never fails; empty when nothing usable is found.
std::vector<std::string> interface_addresses();

}  // namespace korvan::grpc::client
