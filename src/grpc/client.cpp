// The agent client: credentials, copies, the Register and Heartbeat calls, connecting, and the
// address list of registration.
#include "grpc/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "build_config.h"
#include "grpc/call_status.h"
#include "grpc/stubs.h"
#include "grpc/wire.h"
#include "quillmar.pb.h"

namespace korvan::grpc::client {

void CallMetadata::set(std::string_view key, std::string_view value) {
  for (auto& [k, v] : entries) {
    if (k == key) {
      v = std::string(value);
      return;
    }
  }
  entries.emplace_back(std::string(key), std::string(value));
}

const std::string* CallMetadata::find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

bool valid_metadata_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E;
  });
}

Result<CallMetadata> credential_metadata(std::string_view agent_id,
                                         const std::optional<std::string>& secret) {
  CallMetadata metadata;
  if (!secret) return metadata;
  if (!valid_metadata_value(agent_id)) return fail("the agent id is not a valid header value");
  if (!valid_metadata_value(*secret)) return fail("the agent secret is not a valid header value");
  metadata.set(kAgentIdKey, agent_id);
  metadata.set(kAgentSecretKey, *secret);
  return metadata;
}

AgentClient::AgentClient(std::shared_ptr<::grpc::Channel> channel, std::string agent_id)
    : service_(channel ? std::make_shared<AgentServiceClient>(channel) : nullptr),
      agent_id_(std::move(agent_id)),
      channel_(std::move(channel)) {}

CallMetadata AgentClient::credentials() const {
  auto metadata = credential_metadata(agent_id_, agent_secret_);
  if (!metadata) {
    spdlog::warn("Agent credential is not valid gRPC metadata; sending unauthenticated");
    return {};
  }
  return std::move(*metadata);
}

AgentClient AgentClient::clone_for_commands() const {
  AgentClient copy(channel_, agent_id_);
  copy.agent_secret_ = agent_secret_;
  copy.heartbeat_interval_ = heartbeat_interval_;
  copy.own_certificate_ = own_certificate_;
  return copy;
}

InterfaceAddress InterfaceAddress::v4(std::array<uint8_t, 4> b) {
  InterfaceAddress a;
  a.family = Family::V4;
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

InterfaceAddress InterfaceAddress::v6(std::array<uint8_t, 16> b) {
  InterfaceAddress a;
  a.family = Family::V6;
  a.bytes = b;
  return a;
}

bool listed_address(const InterfaceAddress& address) {
  const auto& b = address.bytes;
  if (address.family == InterfaceAddress::Family::V4) {
    if (b[0] == 127) return false;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    return true;
  }
  bool all_zero_but_last = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; });
  if (all_zero_but_last && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;           // fe80::/10
  return true;
}

std::vector<std::string> listed_addresses(std::span<const InterfaceAddress> addresses) {
  std::set<std::string> texts;
  for (const auto& address : addresses) {
    if (!listed_address(address)) continue;
    char buf[INET6_ADDRSTRLEN];
    int af = address.family == InterfaceAddress::Family::V4 ? AF_INET : AF_INET6;
    if (inet_ntop(af, address.bytes.data(), buf, sizeof buf) != nullptr) texts.insert(buf);
  }
  return {texts.begin(), texts.end()};
}

std::vector<std::string> interface_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<InterfaceAddress> found;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      found.push_back(InterfaceAddress::v4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      found.push_back(InterfaceAddress::v6(b));
    }
  }
  freeifaddrs(list);
  return listed_addresses(found);
}

// --- The unary calls and connecting ---


namespace {

Error call_error(const ::grpc::Status& status) {
  return status_error(CallStatus{static_cast<Code>(status.error_code()), status.error_message(), status.error_details()});
}

// A call given a CallCancel that was already cancelled.
Error cancelled_error() { return call_error(::grpc::Status(::grpc::StatusCode::CANCELLED, "the call was cancelled")); }

void set_deadline(::grpc::ClientContext& context, std::chrono::milliseconds timeout) {
  context.set_deadline(std::chrono::system_clock::now() + timeout);
}

std::optional<std::string> unless_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Result<AgentClient> AgentClient::connect(std::string_view server_url, std::string agent_id,
                                         std::optional<std::string> agent_secret, const config::TlsConfig& tls,
                                         const std::optional<ClientIdentity>& own_pair,
                                         const std::optional<std::string>& server_roots,
                                         const ConnectOptions& options) {
  // An attempt abandoned before the blocking pool got to it (the service is ending) is not made.
  if (options.cancel.cancelled()) return fail("connection attempt cancelled");
  spdlog::info("Connecting to backend at {}", server_url);
  std::shared_ptr<::grpc::Channel> channel;
  if (!tls.enabled) {
    spdlog::warn("Connecting without TLS - not recommended for production");
    KORVAN_TRY(Endpoint endpoint, parse_endpoint(server_url));
    KORVAN_TRY(channel, connect_plain_endpoint(endpoint, options));
  } else {
    KORVAN_TRY(channel, connect_with_tls(server_url, tls, own_pair, server_roots, options));
  }
  spdlog::info("Connected to backend successfully");
  AgentClient client(std::move(channel), std::move(agent_id));
  client.agent_secret_ = std::move(agent_secret);
  client.own_certificate_ = tls.enabled && own_pair.has_value();
  return client;
}

Result<std::shared_ptr<::grpc::Channel>> AgentClient::connect_with_tls(std::string_view server_url,
                                                                       const config::TlsConfig& tls,
                                                                       const std::optional<ClientIdentity>& own_pair,
                                                                       const std::optional<std::string>& server_roots,
                                                                       const ConnectOptions& options) {
  return client::connect_with_tls(server_url, tls, own_pair, server_roots, options);
}

Result<Enrolment> AgentClient::register_(const RegisterInput& input, std::chrono::milliseconds timeout,
                                         const CallCancel* cancel) {
  quillmar::RegisterRequest request;
  auto* info = request.mutable_agent_info();
  info->set_agent_id(wire_text(agent_id_));
  info->set_hostname(wire_text(input.hostname));
  info->set_os_name(wire_text(input.os_name));
  info->set_os_version(wire_text(input.os_version));
  info->set_agent_version(std::string(build::kVersion));
  for (const auto& address : interface_addresses()) info->add_ip_addresses(address);
  info->set_info_revision(1);
  if (input.pairing_token) request.set_pairing_token(wire_text(*input.pairing_token));
  request.set_public_key(std::string(input.public_key.begin(), input.public_key.end()));
  if (!input.roots_version.empty()) request.set_server_roots_version(wire_text(input.roots_version));

  auto call = authenticated(std::move(request));
  ::grpc::ClientContext context;
  apply_metadata(call.metadata, context);
  set_deadline(context, timeout);
  CancelScope cancellable(cancel, context);
  if (!cancellable) return fail(cancelled_error());
  quillmar::RegisterResponse answer;
  ::grpc::Status status = service_->stub().Register(&context, call.message, &answer);
  if (!status.ok()) return fail(call_error(status));
  if (!answer.success()) return failf("Registration failed: {}", answer.message());

  heartbeat_interval_ = answer.heartbeat_interval_seconds();
  spdlog::info("Registration successful. Heartbeat interval: {}s", heartbeat_interval_);
  if (answer.enrolled()) {
    spdlog::info("Agent enrolled{}",
                 answer.tenant_id().empty() ? std::string()
                                             : fmt::format(" into tenant {}", text::printable(answer.tenant_id(), 256)));
  }
  Enrolment enrolment;
  enrolment.tenant_id = unless_empty(answer.tenant_id());
  enrolment.agent_secret = unless_empty(answer.agent_secret());
  enrolment.certificate = unless_empty(answer.agent_certificate());
  if (!answer.server_roots().empty()) {
    enrolment.server_roots.emplace(answer.server_roots(), answer.server_roots_version());
  }
  enrolment.enrolled = answer.enrolled();
  return enrolment;
}

Result<std::optional<std::pair<std::string, std::string>>> AgentClient::heartbeat(
    const quillmar::SystemMetrics& metrics, const quillmar::HostPolicySnapshot* host_settings,
    std::string_view roots_version, const ServerTimeReport& server_time, std::chrono::milliseconds timeout,
    const CallCancel* cancel) {
  quillmar::HeartbeatRequest request;
  request.set_agent_id(wire_text(agent_id_));
  *request.mutable_metrics() = metrics;
  if (host_settings) *request.mutable_host_policy() = *host_settings;
  if (!roots_version.empty()) request.set_server_roots_version(wire_text(roots_version));
  const int64_t sent = text::unix_millis_now();

  auto call = authenticated(std::move(request));
  ::grpc::ClientContext context;
  apply_metadata(call.metadata, context);
  set_deadline(context, timeout);
  if (channel_) {
    auto state = channel_->GetState(false);
    if (state == GRPC_CHANNEL_SHUTDOWN || state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      auto error = call_error(::grpc::Status(::grpc::StatusCode::UNAVAILABLE,
                                             "Service was not ready: the connection to the server is down"));
      spdlog::error("Heartbeat error: {}", text::printable(error.message(), text::kLoggedErrorChars));
      return fail(std::move(error));
    }
  }
  CancelScope cancellable(cancel, context);
  if (!cancellable) return fail(cancelled_error());
  quillmar::HeartbeatResponse answer;
  ::grpc::Status status = service_->stub().Heartbeat(&context, call.message, &answer);
  // A call this process cancelled (shutdown) is no failure of the link: nothing to log, and the
  // line would come after the service has said it is done.
  if (!status.ok() && cancel != nullptr && cancel->cancelled()) return fail(cancelled_error());
  if (!status.ok()) {
    auto error = call_error(status);
    spdlog::error("Heartbeat error: {}", text::printable(error.message(), text::kLoggedErrorChars));
    return fail(std::move(error));
  }
  if (server_time) server_time(answer.server_time_ms(), sent, text::unix_millis_now());
  if (!answer.success()) {
    spdlog::error("Heartbeat failed: {}", text::printable(answer.message(), text::kLoggedErrorChars));
    return failf("Heartbeat failed: {}", answer.message());
  }
  if (answer.heartbeat_interval_seconds() != heartbeat_interval_) {
    heartbeat_interval_ = answer.heartbeat_interval_seconds();
    spdlog::info("Heartbeat interval updated to {}s", heartbeat_interval_);
  }
  if (answer.server_roots().empty()) return std::nullopt;
  return std::optional<std::pair<std::string, std::string>>(
      std::in_place, answer.server_roots(), answer.server_roots_version());
}

std::chrono::seconds AgentClient::heartbeat_wait() const {
  // An interval of 0 or less, which a server may send, would run heartbeats back to back.
  if (heartbeat_interval_ <= 0) return std::chrono::seconds(30);
  return std::chrono::seconds(heartbeat_interval_);
}

}  // namespace korvan::grpc::client
