// The unary calls of the agent client: Register and Heartbeat, and connecting a client.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "build_config.h"
#include "grpc/client.h"
#include "grpc/call_status.h"
#include "grpc/stubs.h"
#include "grpc/wire.h"
#include "quillmar.pb.h"
#include "server_clock/server_clock.h"

namespace korvan::grpc::client {

namespace {

Error call_error(const ::grpc::Status& status) {
  return status_error(CallStatus{static_cast<Code>(status.error_code()), status.error_message(), status.error_details()});
}

void set_deadline(::grpc::ClientContext& context, std::chrono::milliseconds timeout) {
  context.set_deadline(std::chrono::system_clock::now() + timeout);
}

// The seven switches and two stamps of the host settings that a heartbeat reports.
void fill_snapshot(const policy::HostPolicy& policy, quillmar::HostPolicySnapshot& snapshot) {
  snapshot.set_remote_access(policy.remote_access);
  snapshot.set_screen(policy.screen);
  snapshot.set_control(policy.control);
  snapshot.set_commands(policy.commands);
  snapshot.set_files(policy.files);
  snapshot.set_power(policy.power);
  snapshot.set_updated_at(policy.updated_at);
  snapshot.set_updated_by(wire_text(policy.updated_by));
  snapshot.set_ask(policy.ask);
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
  client.agent_secret = std::move(agent_secret);
  client.own_certificate = tls.enabled && own_pair.has_value();
  return client;
}

Result<std::shared_ptr<::grpc::Channel>> AgentClient::connect_with_tls(std::string_view server_url,
                                                                       const config::TlsConfig& tls,
                                                                       const std::optional<ClientIdentity>& own_pair,
                                                                       const std::optional<std::string>& server_roots,
                                                                       const ConnectOptions& options) {
  return client::connect_with_tls(server_url, tls, own_pair, server_roots, options);
}

Result<Enrolment> AgentClient::register_(const RegisterInput& input, std::chrono::milliseconds timeout) {
  quillmar::RegisterRequest request;
  auto* info = request.mutable_agent_info();
  info->set_agent_id(wire_text(agent_id));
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
  quillmar::RegisterResponse answer;
  ::grpc::Status status = client->stub().Register(&context, call.message, &answer);
  if (!status.ok()) return fail(call_error(status));
  if (!answer.success()) return failf("Registration failed: {}", answer.message());

  heartbeat_interval = answer.heartbeat_interval_seconds();
  spdlog::info("Registration successful. Heartbeat interval: {}s", heartbeat_interval);
  if (answer.enrolled()) {
    spdlog::info("Agent enrolled{}",
                 answer.tenant_id().empty() ? std::string() : fmt::format(" into tenant {}", answer.tenant_id()));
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
    const quillmar::SystemMetrics& metrics, std::string_view roots_version, server_clock::ServerClock& server_clock,
    std::chrono::milliseconds timeout) {
  quillmar::HeartbeatRequest request;
  request.set_agent_id(wire_text(agent_id));
  *request.mutable_metrics() = metrics;
  if (auto policy = current_policy()) fill_snapshot(*policy, *request.mutable_host_policy());
  if (!roots_version.empty()) request.set_server_roots_version(wire_text(roots_version));
  const int64_t sent = text::unix_millis_now();

  auto call = authenticated(std::move(request));
  ::grpc::ClientContext context;
  apply_metadata(call.metadata, context);
  set_deadline(context, timeout);
  if (channel) {
    auto state = channel->GetState(false);
    if (state == GRPC_CHANNEL_SHUTDOWN || state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      auto error = call_error(::grpc::Status(::grpc::StatusCode::UNAVAILABLE,
                                             "Service was not ready: the connection to the server is down"));
      spdlog::error("Heartbeat error: {}", error);
      return fail(std::move(error));
    }
  }
  quillmar::HeartbeatResponse answer;
  ::grpc::Status status = client->stub().Heartbeat(&context, call.message, &answer);
  if (!status.ok()) {
    auto error = call_error(status);
    spdlog::error("Heartbeat error: {}", error);
    return fail(std::move(error));
  }
  server_clock.observe(answer.server_time_ms(), sent, text::unix_millis_now());
  if (!answer.success()) {
    spdlog::error("Heartbeat failed: {}", answer.message());
    return failf("Heartbeat failed: {}", answer.message());
  }
  if (answer.heartbeat_interval_seconds() != heartbeat_interval) {
    heartbeat_interval = answer.heartbeat_interval_seconds();
    spdlog::info("Heartbeat interval updated to {}s", heartbeat_interval);
  }
  if (answer.server_roots().empty()) return std::nullopt;
  return std::optional<std::pair<std::string, std::string>>(
      std::in_place, answer.server_roots(), answer.server_roots_version());
}

std::chrono::seconds AgentClient::heartbeat_wait() const {
  // An interval of 0 or less, which a server may send, would run heartbeats back to back.
  if (heartbeat_interval <= 0) return std::chrono::seconds(30);
  return std::chrono::seconds(heartbeat_interval);
}

}  // namespace korvan::grpc::client
