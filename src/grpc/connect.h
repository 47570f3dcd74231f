// Making the connection to the management server: the server URL as a gRPC endpoint, the TLS
// settings of the agent's connections, and the connect itself, made at once and bounded.
//
// AgentClient::connect (grpc/client.h) builds on these; registration is their only caller.
// Nothing here sleeps, retries or keeps state between attempts. The functions block the
// calling thread for up to the connect time-out: run them on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/machine_key.h"
#include "config/tls_roots.h"
#include "grpc/cancel.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace korvan::grpc::client {

// How long one connection attempt (TCP connect, TLS handshake, HTTP/2 set-up) may take before
// it counts as a failed connection.
inline constexpr std::chrono::seconds kConnectTimeout{20};

// A server URL taken apart: "{scheme}://{host}[:{port}][/]", scheme http or https (any letter
// case), the host a name, an IPv4 address or a bracketed IPv6 address. Without a port, 80 for
// http and 443 for https.
struct Endpoint {
  std::string scheme;  // lower case
  std::string host;    // as written, brackets included for IPv6
  uint16_t port = 0;

  // The gRPC target, "{host}:{port}".
  std::string target() const;
};

// Errors: "invalid server URL {quoted}: {reason}".
Result<Endpoint> parse_endpoint(std::string_view url);

// The certificate chain and key (PEM) a connection presents.
using ClientIdentity = config::machine_key::MachineIdentity::Pair;

// Carried by the error of a TLS connection attempt that failed after the server had presented
// its certificate: the attempt got as far as the client identity, which may be why it failed.
// A failure without it never reached that point (nothing listening, no route, no TLS answer).
struct ServerReached {};

struct ConnectOptions {
  std::chrono::milliseconds timeout = kConnectTimeout;
  // The operating system's trusted roots (PEM), read at every attempt and compared by content;
  // when empty, platform::system_trusted_roots, read again only when its file changes.
  std::function<Result<std::string>()> system_roots;
  // Where the parsed trust anchors are kept; null: the process's own (process_trust_cache).
  TrustCache* trust_cache = nullptr;
  // Ends the attempt early ("connection attempt cancelled") once cancelled; looked at about
  // every 100 ms while the connection is being made.
  CallCancel cancel;
};

// Connects `endpoint` with TLS: trusting the system roots and every certificate of
// `roots_bundle`, presenting `identity`, expecting the server to be the build's TLS server name
// whatever host the endpoint names, HTTP/2 through ALPN. The settings are checked before
// anything is dialled; their errors are the TLS layer's own texts. The roots are parsed once
// and kept while their sources are unchanged (TrustCache), not for every channel. A failure
// after the server presented its certificate carries ServerReached.
Result<std::shared_ptr<::grpc::Channel>> connect_tls_endpoint(const Endpoint& endpoint, std::string_view roots_bundle,
                                                              const ClientIdentity& identity,
                                                              const ConnectOptions& options);

// Starts what every connection of the process shares (gRPC itself and its event engine, with
// their threads) on a thread of its own and returns at once, so that a caller with time to
// spare (the service's start-up pause) can have it ready before its first connection. Only the
// first call does anything; a connection made meanwhile waits for it. Never fails.
void prepare_transport();

// Takes the process's lasting reference on gRPC's default event engine, once, and returns when
// it is held; later calls do nothing. Every channel the agent makes takes it first, so that
// ending a process's last channel (or server) never tears the engine down under calls still
// finishing on its threads, nor starts it again for the next connection. Anything else in the
// process that makes gRPC channels or servers (the development server) takes it too. Never fails.
void hold_event_engine();

// Connects `endpoint` without TLS (HTTP/2 directly on TCP).
Result<std::shared_ptr<::grpc::Channel>> connect_plain_endpoint(const Endpoint& endpoint,
                                                                const ConnectOptions& options);

// The TLS connection of an agent (AgentClient::connect_with_tls): the CA file, the client
// identity (the own pair when given, else the shared pair of `tls`), the CA file joined with
// the server roots when given (falling back to the CA file alone, with a WARN line, when TLS
// refuses the joined bundle), then the connect. Errors, outermost message first:
//   "TLS enabled but QUILLMAR_TLS_CA_CERT not set"
//   "Failed to read CA certificate: {path}"
//   "TLS enabled, and this computer has neither a certificate of its own nor a shared one
//    (QUILLMAR_TLS_CERT and QUILLMAR_TLS_KEY) to present"
//   "Failed to read client certificate: {path}", "Failed to read client key: {path}"
//   the URL's, the TLS layer's and the transport's own texts.
Result<std::shared_ptr<::grpc::Channel>> connect_with_tls(std::string_view server_url, const config::TlsConfig& tls,
                                                          const std::optional<ClientIdentity>& own_pair,
                                                          const std::optional<std::string>& server_roots,
                                                          const ConnectOptions& options = {});

}  // namespace korvan::grpc::client
