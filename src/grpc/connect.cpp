#include "grpc/connect.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpc/grpc_security.h>
#include <grpc/support/string_util.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "base/file.h"
#include "base/text.h"
#include "build_config.h"
#include "config/tls_roots.h"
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

// The system roots of `options`: the platform's bundle, known by its file's version; or the
// seam's text, which is its own version.
RootsSource system_roots(const ConnectOptions& options) {
  if (options.system_roots) return RootsSource{.version = options.system_roots, .read = options.system_roots};
  return RootsSource{.version = platform::system_trusted_roots_version, .read = platform::system_trusted_roots};
}

TrustCache& trust_cache(const ConnectOptions& options) {
  return options.trust_cache != nullptr ? *options.trust_cache : process_trust_cache();
}

// Waits for the channel to become ready: a failed connection or the time-out is the error.
// The channel is dropped on failure, which closes whatever it had opened.
Result<std::shared_ptr<::grpc::Channel>> connect_now(std::shared_ptr<::grpc::Channel> channel,
                                                     const Endpoint& endpoint,
                                                     std::chrono::milliseconds timeout, const CallCancel& cancel) {
  // The wait is cut into short slices so that a cancelled attempt leaves its thread soon.
  constexpr std::chrono::milliseconds kCancelCheck{100};
  auto deadline = std::chrono::system_clock::now() + timeout;
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return failf("could not connect to {}: the connection or its handshake failed", endpoint.target());
    }
    if (cancel.cancelled()) return failf("could not connect to {}: connection attempt cancelled", endpoint.target());
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) {
      return failf("could not connect to {}: no connection within {}", endpoint.target(),
                   text::debug_duration(timeout));
    }
    if (!channel->WaitForStateChange(state, std::min(deadline, now + kCancelCheck))) continue;
    state = channel->GetState(true);
  }
  return channel;
}

::grpc::ChannelArguments channel_arguments() {
  hold_event_engine();
  ::grpc::ChannelArguments args;
  // Each connection gets subchannels of its own: a shared one could hand a new attempt the
  // reconnect back-off of an earlier failed one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A fixed receive window of one largest message per call. With the bandwidth probe, gRPC
  // widens the window while a download's reader waits on the disk, and holds tens of MiB of a
  // file that has not been written yet; the fixed window keeps a download to a few MiB of memory
  // whatever its size, and is ample on any link the agent serves.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 4 << 20);
  return args;
}

}  // namespace

// gRPC hands every channel the process's default event engine (its poller, worker threads and
// timer thread) but keeps that engine only while some channel holds it. A reconnect drops the
// last channel before it makes the next, so the engine and its threads were torn down and
// started again for every connection, costing more than the TLS handshake itself. One channel
// that is never used holds the engine for the life of the process. It is intentionally never
// freed; marked used so that the store is kept (leak checkers find the channel through it).
namespace {
[[gnu::used]] std::shared_ptr<::grpc::Channel>* g_event_engine_holder = nullptr;
}  // namespace

void hold_event_engine() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Nothing ever asks this channel to connect, so it opens no socket.
    g_event_engine_holder = new std::shared_ptr<::grpc::Channel>(
        ::grpc::CreateChannel("unix:/nonexistent/korvan-event-engine", ::grpc::InsecureChannelCredentials()));
  });
}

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

// The TLS settings of one connection: what it trusts and what it presents, checked as the
// channel will load them.
struct TlsSettings {
  std::shared_ptr<const TrustAnchors> anchors;
  ClientIdentity identity;
};

// Whether TLS takes the client identity (tls_accepts_identity). The answer depends on the two
// texts alone, so the last pair accepted is remembered: a reconnect presents the same identity
// as the connection before it and need not load its key again. Only a digest of the pair is
// kept, never a copy of the key.
Status identity_accepted(const ClientIdentity& identity) {
  using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;
  auto digest_of = [](const ClientIdentity& id) -> std::optional<Digest> {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Digest out{};
    const std::string length = std::to_string(id.certificate.size()) + ":";
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), length.data(), length.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), id.certificate.data(), id.certificate.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), id.key.data(), id.key.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    return out;
  };
  static std::mutex mu;
  static std::optional<Digest> last_accepted;
  const auto digest = digest_of(identity);
  if (digest) {
    std::lock_guard lock(mu);
    if (last_accepted == digest) return {};
  }
  KORVAN_TRY_STATUS(tls_accepts_identity(identity.certificate, identity.key));
  if (digest) {
    std::lock_guard lock(mu);
    last_accepted = digest;
  }
  return {};
}

// The TLS settings step: the system roots with every certificate of the bundle as trust
// anchors (parsed once and kept; see TrustCache), and the client identity.
Result<TlsSettings> tls_settings(std::string_view roots_bundle, const ClientIdentity& identity,
                                 const ConnectOptions& options) {
  KORVAN_TRY(auto anchors, trust_cache(options).anchors(system_roots(options), roots_bundle));
  KORVAN_TRY_STATUS(identity_accepted(identity));
  return TlsSettings{std::move(anchors), identity};
}

// gRPC wants a default root set even for channels whose server certificates it does not check
// itself, and would otherwise parse the whole system bundle for it (grpc/library_settings.h
// tells it to ask here). It is never consulted for trust here; the most recent bundle stands in
// (read once, when gRPC first asks).
std::mutex g_default_roots_mu;
std::string g_default_roots;

grpc_ssl_roots_override_result default_roots(char** pem_root_certs) {
  std::lock_guard lock(g_default_roots_mu);
  if (g_default_roots.empty()) return GRPC_SSL_ROOTS_OVERRIDE_FAIL;
  *pem_root_certs = gpr_strdup(g_default_roots.c_str());
  return GRPC_SSL_ROOTS_OVERRIDE_OK;
}

void offer_default_roots(const std::string& bundle) {
  static std::once_flag installed;
  {
    std::lock_guard lock(g_default_roots_mu);
    if (g_default_roots.empty()) g_default_roots = bundle;
  }
  std::call_once(installed, [] { grpc_set_ssl_roots_override_callback(default_roots); });
}

// Judges the server's certificate chain against the connection's anchors, in place of the TLS
// layer's own check (which would need the whole bundle parsed again for every channel), and
// notes that the server got as far as presenting a certificate.
class AnchorVerifier : public ::grpc::experimental::ExternalCertificateVerifier {
 public:
  AnchorVerifier(std::shared_ptr<const TrustAnchors> anchors, std::shared_ptr<std::atomic<bool>> reached)
      : anchors_(std::move(anchors)), reached_(std::move(reached)) {}

  bool Verify(::grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(::grpc::Status)> /*callback*/, ::grpc::Status* sync_status) override {
    reached_->store(true);
    auto chain = request->peer_cert_full_chain();
    if (chain.empty()) chain = request->peer_cert();
    auto trusted = anchors_->verify_server_chain(std::string_view(chain.data(), chain.size()));
    *sync_status = trusted ? ::grpc::Status::OK
                           : ::grpc::Status(::grpc::StatusCode::UNAUTHENTICATED, trusted.error().message());
    return true;  // done synchronously
  }
  void Cancel(::grpc::experimental::TlsCustomVerificationCheckRequest* /*request*/) override {}

 private:
  std::shared_ptr<const TrustAnchors> anchors_;
  std::shared_ptr<std::atomic<bool>> reached_;
};

Result<std::shared_ptr<::grpc::Channel>> dial_tls(const Endpoint& endpoint, const TlsSettings& tls,
                                                  const ConnectOptions& options) {
  offer_default_roots(tls.anchors->bundle());
  auto reached = std::make_shared<std::atomic<bool>>(false);
  ::grpc::experimental::TlsChannelCredentialsOptions creds;
  creds.set_certificate_provider(std::make_shared<::grpc::experimental::StaticDataCertificateProvider>(
      std::vector<::grpc::experimental::IdentityKeyCertPair>{{tls.identity.key, tls.identity.certificate}}));
  creds.watch_identity_key_cert_pairs();
  creds.set_verify_server_certs(false);  // AnchorVerifier checks the chain and the name
  creds.set_certificate_verifier(
      ::grpc::experimental::ExternalCertificateVerifier::Create<AnchorVerifier>(tls.anchors, reached));
  auto args = channel_arguments();
  // The name sent in the server name indication and the one the server's certificate must be
  // valid for, whatever host the URL names.
  args.SetSslTargetNameOverride(std::string(build::kTlsServerName));
  auto channel = ::grpc::CreateCustomChannel(endpoint.target(), ::grpc::experimental::TlsCredentials(creds), args);
  auto connected = connect_now(std::move(channel), endpoint, options.timeout, options.cancel);
  if (!connected && reached->load()) {
    return fail(Error::typed(ServerReached{}, connected.error().message()));
  }
  return connected;
}

}  // namespace

Result<std::shared_ptr<::grpc::Channel>> connect_tls_endpoint(const Endpoint& endpoint, std::string_view roots_bundle,
                                                              const ClientIdentity& identity,
                                                              const ConnectOptions& options) {
  KORVAN_TRY(auto ssl, tls_settings(roots_bundle, identity, options));
  return dial_tls(endpoint, ssl, options);
}

void prepare_transport() {
  static std::once_flag once;
  std::call_once(once, [] { std::thread([] { hold_event_engine(); }).detach(); });
}

Result<std::shared_ptr<::grpc::Channel>> connect_plain_endpoint(const Endpoint& endpoint,
                                                                const ConnectOptions& options) {
  auto channel =
      ::grpc::CreateCustomChannel(endpoint.target(), ::grpc::InsecureChannelCredentials(), channel_arguments());
  return connect_now(std::move(channel), endpoint, options.timeout, options.cancel);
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
