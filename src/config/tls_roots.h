// What the TLS layer of the server connection will take, decided without connecting.
//
// The gRPC channel reads its PEM only when it connects, so a root set or a client identity that
// it cannot use would otherwise surface as a failed connection much later. These checks load
// the same PEM into an OpenSSL client context, as the channel's TLS does, and report the TLS
// layer's own error text unchanged (callers word their own messages around it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct x509_store_st;
struct stack_st_X509;

namespace korvan::grpc::client {

class SystemRoots;

// The trust bundle of a connection: the CA file's bytes, one "\n", then the server roots' text.
// The newline is always inserted.
std::string with_roots(std::string_view ca_bytes, std::string_view roots_pem);

// Whether TLS takes the bundle of `ca_bytes` and `roots_pem` as its trust anchors: every
// certificate in it must load as a root (items of other kinds are passed over) and there must be
// at least one. No connection is made.
Status tls_accepts_roots(std::string_view ca_bytes, std::string_view roots_pem);

// Whether TLS takes a client identity: the certificate chain (PEM, the first certificate being
// the client's own) and its private key (PEM), which must belong together. No connection is made.
Status tls_accepts_identity(std::string_view certificate_pem, std::string_view key_pem);

// The trust anchors of the server connections, parsed once: the system's roots and a bundle as
// one OpenSSL store. It judges a server's certificate chain as the TLS layer of a channel given
// the same roots as PEM would: the chain must lead to one of the anchors (an anchor may be an
// intermediate; anchors are preferred when the chain is built), and the server's certificate
// must be valid for TLS server use and for the build's TLS server name.
//
// Immutable once built; shared by every connection made while its sources are unchanged, from
// any thread.
class TrustAnchors {
 public:
  ~TrustAnchors();
  TrustAnchors(const TrustAnchors&) = delete;
  TrustAnchors& operator=(const TrustAnchors&) = delete;

  // Whether a server that presented `chain_pem` (PEM, its own certificate first, then whatever
  // intermediates it sent) is trusted. Errors: "the server presented no certificate", "the
  // server's certificate cannot be read: {}", "the server's certificate is not trusted: {}"
  // with OpenSSL's verification text.
  //
  // A chain found trusted is remembered (the last few, by their exact text) with the span of
  // time in which every certificate of the chain that was built is valid: the same chain
  // presented again within that span is trusted without parsing and checking it again, which a
  // reconnect to the same server would otherwise pay for every time. Anything else, a chain
  // refused before included, is checked in full. `now` is the time the certificates' validity
  // is judged at.
  Status verify_server_chain(std::string_view chain_pem) const;
  Status verify_server_chain(std::string_view chain_pem, std::chrono::system_clock::time_point now) const;

  // How many chains have been checked in full (not answered from what was remembered).
  uint64_t full_checks() const;

  // How many of the system roots have been parsed into certificates so far. They are kept as
  // bytes and parsed when a chain being checked names one as its issuer (or as one of its own
  // certificates), once for every process and version of the roots, whichever anchors asked.
  uint64_t system_roots_parsed() const;

  // The bundle part of the anchors, as given.
  const std::string& bundle() const { return bundle_; }

 private:
  friend class TrustCache;
  TrustAnchors() = default;
  // Keeps a chain just found trusted, with the validity of the chain that was built for it.
  void remember(std::string_view chain_pem, const stack_st_X509* built) const;

  x509_store_st* store_ = nullptr;
  std::shared_ptr<SystemRoots> system_;  // outlives the store, which looks roots up in it
  std::string bundle_;

  // Chains found trusted, newest first, with the span in which all of the built chain is valid
  // (seconds since the Unix epoch, both ends included).
  struct Trusted {
    std::string chain_pem;
    int64_t valid_from = 0;
    int64_t valid_until = 0;
  };
  mutable std::mutex trusted_mu_;
  mutable std::vector<Trusted> trusted_;
  mutable uint64_t full_checks_ = 0;
};

// Where the system's roots come from.
struct RootsSource {
  // A text that changes whenever the roots may have changed (a file's identity and times, say).
  // Asked at every use; cheap.
  std::function<Result<std::string>()> version;
  // The roots' PEM text; read only when `version` answers something new.
  std::function<Result<std::string>()> read;
};

// Builds TrustAnchors and keeps them, so that reconnecting costs no parsing: the system roots
// are read and parsed again only when their version changes, a bundle only when it is not one
// of the last two asked for (a connection falling back from the joined bundle to the CA file
// alone asks for both at every attempt). Thread-safe.
class TrustCache {
 public:
  TrustCache() = default;
  ~TrustCache();
  TrustCache(const TrustCache&) = delete;
  TrustCache& operator=(const TrustCache&) = delete;

  // The anchors for the roots of `system` and the certificates of `bundle`. Errors: those of
  // the source; for the bundle those of tls_accepts_roots (every certificate in it must load,
  // and there must be one). The system roots load as the TLS layer loads them: up to the first
  // item that does not read as a certificate.
  Result<std::shared_ptr<const TrustAnchors>> anchors(const RootsSource& system, std::string_view bundle);

  // How many PEM texts (system roots or bundles) have been parsed into certificates so far.
  uint64_t parses() const;

 private:
  mutable std::mutex mu_;
  std::string system_version_;
  std::shared_ptr<SystemRoots> system_;  // null until read
  std::vector<std::shared_ptr<const TrustAnchors>> recent_;  // newest first, at most two
  uint64_t parses_ = 0;
};

// The cache every connection of this process shares.
TrustCache& process_trust_cache();

}  // namespace korvan::grpc::client
