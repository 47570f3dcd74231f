#include "grpc/connect.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <charconv>

#include <spdlog/spdlog.h>

#include "base/file.h"
#include "base/text.h"
#include "build_config.h"
#include "config/tls_roots.h"
#include "grpc/callback_queue.h"
#include "platform/trust_roots.h"

namespace korvan::grpc::client {

namespace {

Error bad_url(std::string_view url, std::string_view reason) {
  return Error(fmt::format("invalid server URL {}: {}", text::debug_quoted(url), reason));
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// Characters of a registered name (RFC 3986 unreserved and sub-delims, and percent escapes).
bool is_host_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_v6_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

Result<std::string> system_roots(const ConnectOptions& options) {
  if (options.system_roots) return options.system_roots();
  return platform::system_trusted_roots();
}

// Waits for the channel to become ready: a failed connection or the time-out is the error.
// The channel is dropped on failure, which closes whatever it had opened.
Result<std::shared_ptr<::grpc::Channel>> connect_now(std::shared_ptr<::grpc::Channel> channel,
                                                     const Endpoint& endpoint,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::system_clock::now() + timeout;
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return failf("could not connect to {}: the connection or its handshake failed", endpoint.target());
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      return failf("could not connect to {}: no connection within {}", endpoint.target(),
                   text::debug_duration(timeout));
    }
    state = channel->GetState(true);
  }
  return channel;
}

::grpc::ChannelArguments channel_arguments() {
  ::grpc::ChannelArguments args;
  // Each connection gets subchannels of its own: a shared one could hand a new attempt the
  // reconnect back-off of an earlier failed one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return args;
}

}  // namespace

std::string Endpoint::target() const { return fmt::format("{}:{}", host, port); }

Result<Endpoint> parse_endpoint(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return fail(bad_url(url, "it has no scheme"));
  std::string_view scheme = url.substr(0, sep);
  if (scheme.empty() || !std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) {
    return fail(bad_url(url, "the scheme is not valid"));
  }
  Endpoint endpoint;
  endpoint.scheme = text::ascii_lower(scheme);
  if (endpoint.scheme != "http" && endpoint.scheme != "https") {
    return fail(bad_url(url, "the scheme is neither http nor https"));
  }
  std::string_view rest = url.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) {
    return fail(bad_url(url, "only a host and a port may follow the scheme"));
  }
  std::string_view port_text;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail(bad_url(url, "the IPv6 address is not closed"));
    std::string_view inside = rest.substr(1, close - 1);
    if (inside.empty() || !std::all_of(inside.begin(), inside.end(), is_v6_char)) {
      return fail(bad_url(url, "the IPv6 address is not valid"));
    }
    endpoint.host = std::string(rest.substr(0, close + 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(bad_url(url, "the host is not valid"));
      port_text = rest.substr(1);
      if (port_text.empty()) return fail(bad_url(url, "the port is empty"));
    }
  } else {
    auto colon = rest.rfind(':');
    std::string_view host = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    if (colon != std::string_view::npos) {
      port_text = rest.substr(colon + 1);
      if (port_text.empty()) return fail(bad_url(url, "the port is empty"));
    }
    if (host.empty()) return fail(bad_url(url, "the host is empty"));
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return fail(bad_url(url, "the host is not valid"));
    endpoint.host = std::string(host);
  }
  if (port_text.empty()) {
    endpoint.port = endpoint.scheme == "https" ? 443 : 80;
  } else {
    uint32_t port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
        !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return fail(bad_url(url, "the port is not a number from 0 to 65535"));
    }
    endpoint.port = static_cast<uint16_t>(port);
  }
  return endpoint;
}

namespace {

// The TLS settings step: the system roots with every certificate of the bundle as trust
// anchors, the client identity, checked as the channel will load them.
Result<::grpc::SslCredentialsOptions> tls_settings(std::string_view roots_bundle, const ClientIdentity& identity,
                                                   const ConnectOptions& options) {
  KORVAN_TRY(std::string system, system_roots(options));
  // The channel would refuse the whole bundle for one certificate that does not load.
  KORVAN_TRY_STATUS(tls_accepts_roots(roots_bundle, ""));
  KORVAN_TRY_STATUS(tls_accepts_identity(identity.certificate, identity.key));
  ::grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = with_roots(system, roots_bundle);
  ssl.pem_cert_chain = identity.certificate;
  ssl.pem_private_key = identity.key;
  return ssl;
}

Result<std::shared_ptr<::grpc::Channel>> dial_tls(const Endpoint& endpoint, const ::grpc::SslCredentialsOptions& ssl,
                                                  const ConnectOptions& options) {
  auto args = channel_arguments();
  // The name sent in the server name indication and the one the server's certificate must be
  // valid for, whatever host the URL names.
  args.SetSslTargetNameOverride(std::string(build::kTlsServerName));
  auto channel = ::grpc::CreateCustomChannel(endpoint.target(), ::grpc::SslCredentials(ssl), args);
  return connect_now(std::move(channel), endpoint, options.timeout);
}

}  // namespace

Result<std::shared_ptr<::grpc::Channel>> connect_tls_endpoint(const Endpoint& endpoint, std::string_view roots_bundle,
                                                              const ClientIdentity& identity,
                                                              const ConnectOptions& options) {
  hold_callback_queue();
  KORVAN_TRY(auto ssl, tls_settings(roots_bundle, identity, options));
  return dial_tls(endpoint, ssl, options);
}

Result<std::shared_ptr<::grpc::Channel>> connect_plain_endpoint(const Endpoint& endpoint,
                                                                const ConnectOptions& options) {
  hold_callback_queue();
  auto channel =
      ::grpc::CreateCustomChannel(endpoint.target(), ::grpc::InsecureChannelCredentials(), channel_arguments());
  return connect_now(std::move(channel), endpoint, options.timeout);
}

Result<std::shared_ptr<::grpc::Channel>> connect_with_tls(std::string_view server_url, const config::TlsConfig& tls,
                                                          const std::optional<ClientIdentity>& own_pair,
                                                          const std::optional<std::string>& server_roots,
                                                          const ConnectOptions& options) {
  if (!tls.ca_cert) return fail("TLS enabled but QUILLMAR_TLS_CA_CERT not set");
  auto ca = files::read(*tls.ca_cert, files::kMaxCertificateBundle, files::Links::follow);
  if (!ca) {
    return fail(std::move(ca.error()).context(fmt::format("Failed to read CA certificate: {}", tls.ca_cert->string())));
  }

  ClientIdentity identity;
  if (own_pair) {
    spdlog::info("Presenting this computer's own certificate");
    identity = *own_pair;
  } else {
    std::string cert_path = tls.cert ? std::string(text::trim(tls.cert->string())) : std::string();
    std::string key_path = tls.key ? std::string(text::trim(tls.key->string())) : std::string();
    if (cert_path.empty() || key_path.empty()) {
      return fail(
          "TLS enabled, and this computer has neither a certificate of its own nor a shared one (QUILLMAR_TLS_CERT "
          "and QUILLMAR_TLS_KEY) to present");
    }
    auto cert = files::read(cert_path, files::kMaxCertificateBundle, files::Links::follow);
    if (!cert) {
      return fail(std::move(cert.error()).context(fmt::format("Failed to read client certificate: {}", cert_path)));
    }
    auto key = files::read(key_path, files::kMaxSettingsFile, files::Links::follow);
    if (!key) return fail(std::move(key.error()).context(fmt::format("Failed to read client key: {}", key_path)));
    identity = ClientIdentity{std::move(*cert), std::move(*key)};
  }

  KORVAN_TRY(Endpoint endpoint, parse_endpoint(server_url));
  const std::string ca_name = tls.ca_cert->string();

  if (server_roots) {
    auto joined = tls_settings(with_roots(*ca, *server_roots), identity, options);
    if (joined) {
      spdlog::info("mTLS configured with CA: {} and the server's roots", ca_name);
      return dial_tls(endpoint, *joined, options);
    }
    spdlog::warn("The server's roots could not be used, so only the ca file is: {}", joined.error());
    KORVAN_TRY(auto alone, tls_settings(*ca, identity, options));
    return dial_tls(endpoint, alone, options);
  }
  spdlog::info("mTLS configured with CA: {}", ca_name);
  KORVAN_TRY(auto ssl, tls_settings(*ca, identity, options));
  return dial_tls(endpoint, ssl, options);
}

}  // namespace korvan::grpc::client
