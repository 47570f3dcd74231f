#include "grpc/client.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "filetransfer/protected.h"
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

AgentClient::AgentClient(std::shared_ptr<::grpc::Channel> channel_in, std::string agent_id_in)
    : client(channel_in ? std::make_shared<AgentServiceClient>(channel_in) : nullptr),
      agent_id(std::move(agent_id_in)),
      channel(std::move(channel_in)) {}

CallMetadata AgentClient::credentials() const {
  auto metadata = credential_metadata(agent_id, agent_secret);
  if (!metadata) {
    spdlog::warn("Agent credential is not valid gRPC metadata; sending unauthenticated");
    return {};
  }
  return std::move(*metadata);
}

AgentClient AgentClient::clone_for_commands() const {
  AgentClient copy(channel, agent_id);
  copy.protected_paths = protected_paths;
  copy.agent_secret = agent_secret;
  copy.policy = policy;
  copy.heartbeat_interval = heartbeat_interval;
  copy.own_certificate = own_certificate;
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

std::optional<policy::HostPolicy> AgentClient::current_policy() const {
  if (!policy) return std::nullopt;
  return policy->read();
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

}  // namespace korvan::grpc::client

namespace korvan::grpc::client {

std::optional<std::string> AgentClient::files_refusal() const {
  auto settings = current_policy();
  if (!settings || settings->allows(policy::Feature::FileAccess)) return std::nullopt;
  return settings->refusal(policy::Feature::FileAccess);
}

std::optional<std::string> AgentClient::protected_refusal(std::string_view command) const {
  std::string_view rest;
  bool relay = false;
  for (std::string_view marker : {std::string_view("__QUILLMAR_FILE_RELAY_UPLOAD__"),
                                  std::string_view("__QUILLMAR_FILE_RELAY_DOWNLOAD__"),
                                  std::string_view("__QUILLMAR_VAULT_BACKUP__")}) {
    if (command.starts_with(marker)) {
      rest = command.substr(marker.size());
      relay = true;
      break;
    }
  }
  if (!relay) return std::nullopt;
  while (rest.starts_with('|')) rest.remove_prefix(1);
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  std::string_view path = rest.substr(bar + 1);
  path = path.substr(0, path.find('|'));
  if (path.empty()) return std::nullopt;
  const std::filesystem::path p{std::string(path)};
  for (const auto& component : p) {
    if (component.native() == "..") return std::string("Paths containing \"..\" are not accepted.");
  }
  if (filetransfer::protected_::touches_protected(p, protected_paths)) {
    return std::string("That location holds Korvan's own files, which cannot be read or changed remotely.");
  }
  return std::nullopt;
}

quillmar::CommandResult refused_result(std::string_view agent_id, std::string_view command_id,
                                       std::string_view refusal) {
  quillmar::CommandResult result;
  result.set_command_id(wire_text(command_id));
  result.set_agent_id(wire_text(agent_id));
  result.set_success(false);
  result.set_exit_code(-1);
  result.set_error_output(wire_text(refusal));
  result.set_error(wire_text(refusal));
  const int64_t now = std::max<int64_t>(0, text::unix_seconds_now());
  result.set_started_at(now);
  result.set_completed_at(now);
  return result;
}

}  // namespace korvan::grpc::client
