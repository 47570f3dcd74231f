#include "config/tls_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <time.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "base/openssl.h"
#include "build_config.h"

namespace korvan::grpc::client {

namespace {

using openssl::BioPtr;
using CtxPtr = openssl::SslCtxPtr;

BioPtr memory_bio(std::string_view bytes) {
  return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// A client context that expects the server to be TLS_SERVER_NAME, as every real connection does.
Result<CtxPtr> client_context() {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(openssl::last_error("cannot make a TLS context"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx.get());
  std::string host(build::kTlsServerName);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return fail(openssl::last_error("cannot set the server name"));
  }
  return ctx;
}

// Refuses every pass phrase: an encrypted key is an error, never a prompt on the terminal.
int no_pass_phrase(char*, int, int, void*) { return -1; }

// True when the error queue's newest entry only says that no further PEM item was found.
bool at_end_of_pem() {
  unsigned long e = ERR_peek_last_error();
  return ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
}

// The verification flags the channel's TLS layer sets on its root store.
constexpr unsigned long kStoreFlags = X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST;

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};

// Adds `cert` to `store`; a certificate already there is not an error.
Status add_anchor(X509_STORE* store, X509* cert) {
  if (X509_STORE_add_cert(store, cert) == 1) return {};
  unsigned long e = ERR_peek_last_error();
  if (ERR_GET_REASON(e) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
    ERR_clear_error();
    return {};
  }
  return fail(openssl::last_error("a certificate cannot be taken as a root"));
}

// Every certificate of a bundle, each of which must read; items of other kinds are passed over.
Result<std::vector<openssl::X509Ptr>> bundle_certificates(std::string_view bundle) {
  BioPtr bio = memory_bio(bundle);
  std::vector<openssl::X509Ptr> out;
  ERR_clear_error();
  for (;;) {
    openssl::X509Ptr cert(PEM_read_bio_X509_AUX(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!cert) {
      if (at_end_of_pem()) {
        ERR_clear_error();
        break;
      }
      return fail(openssl::last_error("the bundle cannot be read"));
    }
    out.push_back(std::move(cert));
  }
  if (out.empty()) return fail("no root certificate could be loaded from the bundle");
  return out;
}

// The system roots as the channel's TLS layer loads them: every certificate up to the first item
// that does not read as one.
std::vector<openssl::X509Ptr> system_certificates(std::string_view text) {
  BioPtr bio = memory_bio(text);
  std::vector<openssl::X509Ptr> out;
  for (;;) {
    openssl::X509Ptr cert(PEM_read_bio_X509_AUX(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!cert) break;
    out.push_back(std::move(cert));
  }
  ERR_clear_error();
  return out;
}

}  // namespace

std::string with_roots(std::string_view ca_bytes, std::string_view roots_pem) {
  std::string out;
  out.reserve(ca_bytes.size() + 1 + roots_pem.size());
  out += ca_bytes;
  out += '\n';
  out += roots_pem;
  return out;
}

Status tls_accepts_roots(std::string_view ca_bytes, std::string_view roots_pem) {
  std::string bundle = with_roots(ca_bytes, roots_pem);
  KORVAN_TRY(CtxPtr ctx, client_context());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  BioPtr bio = memory_bio(bundle);
  size_t loaded = 0;
  ERR_clear_error();
  for (;;) {
    // PEM_read_bio_X509 passes over items of other kinds, as the channel's loader does.
    openssl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
    if (!cert) {
      if (at_end_of_pem()) {
        ERR_clear_error();
        break;
      }
      return fail(openssl::last_error("the bundle cannot be read"));
    }
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return fail(openssl::last_error("a certificate cannot be taken as a root"));
      }
      ERR_clear_error();
    }
    ++loaded;
  }
  if (loaded == 0) return fail("no root certificate could be loaded from the bundle");
  return {};
}

Status tls_accepts_identity(std::string_view certificate_pem, std::string_view key_pem) {
  KORVAN_TRY(CtxPtr ctx, client_context());
  ERR_clear_error();
  BioPtr certs = memory_bio(certificate_pem);
  openssl::X509Ptr leaf(PEM_read_bio_X509(certs.get(), nullptr, no_pass_phrase, nullptr));
  if (!leaf) return fail(openssl::last_error("no certificate"));
  if (SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) return fail(openssl::last_error());
  for (;;) {
    openssl::X509Ptr extra(PEM_read_bio_X509(certs.get(), nullptr, no_pass_phrase, nullptr));
    if (!extra) {
      if (!at_end_of_pem()) return fail(openssl::last_error());
      ERR_clear_error();
      break;
    }
    if (SSL_CTX_add0_chain_cert(ctx.get(), extra.get()) != 1) return fail(openssl::last_error());
    (void)extra.release();  // owned by the context now
  }
  BioPtr key_bio = memory_bio(key_pem);
  openssl::PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!key) return fail(openssl::last_error("no private key"));
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return fail(openssl::last_error());
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail(openssl::last_error());
  return {};
}

TrustAnchors::~TrustAnchors() { X509_STORE_free(store_); }

namespace {

// How many trusted chains the anchors remember: the server's, and room for a few more (a
// certificate renewed while the agent runs, a second server behind one name).
constexpr size_t kRememberedChains = 4;

// A certificate time as seconds since the Unix epoch.
std::optional<int64_t> epoch_seconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return static_cast<int64_t>(timegm(&tm));
}

int64_t seconds_at(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace

Status TrustAnchors::verify_server_chain(std::string_view chain_pem) const {
  return verify_server_chain(chain_pem, std::chrono::system_clock::now());
}

uint64_t TrustAnchors::full_checks() const {
  std::lock_guard lock(trusted_mu_);
  return full_checks_;
}

Status TrustAnchors::verify_server_chain(std::string_view chain_pem, std::chrono::system_clock::time_point now) const {
  const int64_t at = seconds_at(now);
  {
    std::lock_guard lock(trusted_mu_);
    auto known = std::find_if(trusted_.begin(), trusted_.end(),
                              [&](const Trusted& t) { return t.chain_pem == chain_pem; });
    if (known != trusted_.end()) {
      // Strictly inside the span: at its very ends, the full check decides.
      if (known->valid_from < at && at < known->valid_until) return {};
      trusted_.erase(known);
    }
    ++full_checks_;
  }
  ERR_clear_error();
  BioPtr bio = memory_bio(chain_pem);
  openssl::X509Ptr leaf(PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr));
  if (!leaf) {
    if (at_end_of_pem()) {
      ERR_clear_error();
      return fail("the server presented no certificate");
    }
    return failf("the server's certificate cannot be read: {}", openssl::last_error());
  }
  std::unique_ptr<STACK_OF(X509), ChainFree> intermediates(sk_X509_new_null());
  for (;;) {
    X509* extra = PEM_read_bio_X509(bio.get(), nullptr, no_pass_phrase, nullptr);
    if (extra == nullptr) break;
    if (sk_X509_push(intermediates.get(), extra) == 0) {
      X509_free(extra);
      return fail("the server's certificate cannot be read: out of memory");
    }
  }
  ERR_clear_error();
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store_, leaf.get(), intermediates.get()) != 1) {
    return failf("the server's certificate is not trusted: {}", openssl::last_error("cannot start the check"));
  }
  // As a TLS client checks a server: the purpose and trust of a TLS server, the pinned name.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  std::string host(build::kTlsServerName);
  if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return failf("the server's certificate is not trusted: {}", openssl::last_error("cannot set the server name"));
  }
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return failf("the server's certificate is not trusted: {}", X509_verify_cert_error_string(code));
  }
  remember(chain_pem, X509_STORE_CTX_get0_chain(ctx.get()));
  return {};
}

void TrustAnchors::remember(std::string_view chain_pem, const STACK_OF(X509) * built) const {
  if (built == nullptr || sk_X509_num(built) == 0) return;
  Trusted entry{.chain_pem = std::string(chain_pem),
                .valid_from = std::numeric_limits<int64_t>::min(),
                .valid_until = std::numeric_limits<int64_t>::max()};
  for (int i = 0; i < sk_X509_num(built); ++i) {
    const X509* cert = sk_X509_value(built, i);
    auto from = epoch_seconds(X509_get0_notBefore(cert));
    auto until = epoch_seconds(X509_get0_notAfter(cert));
    if (!from || !until) return;  // not remembered: checked in full every time
    entry.valid_from = std::max(entry.valid_from, *from);
    entry.valid_until = std::min(entry.valid_until, *until);
  }
  std::lock_guard lock(trusted_mu_);
  trusted_.insert(trusted_.begin(), std::move(entry));
  if (trusted_.size() > kRememberedChains) trusted_.pop_back();
}

TrustCache::~TrustCache() { drop_system(); }

void TrustCache::drop_system() {
  for (X509* cert : system_certs_) X509_free(cert);
  system_certs_.clear();
  system_loaded_ = false;
}

uint64_t TrustCache::parses() const {
  std::lock_guard lock(mu_);
  return parses_;
}

Result<std::shared_ptr<const TrustAnchors>> TrustCache::anchors(const RootsSource& system, std::string_view bundle) {
  std::lock_guard lock(mu_);
  KORVAN_TRY(std::string version, system.version());
  if (!system_loaded_ || version != system_version_) {
    KORVAN_TRY(std::string text, system.read());
    drop_system();
    recent_.clear();
    for (auto& cert : system_certificates(text)) system_certs_.push_back(cert.release());
    ++parses_;
    system_version_ = std::move(version);
    system_loaded_ = true;
  }
  auto known = std::find_if(recent_.begin(), recent_.end(), [&](const auto& a) { return a->bundle() == bundle; });
  if (known != recent_.end()) {
    auto found = *known;
    recent_.erase(known);
    recent_.insert(recent_.begin(), found);
    return found;
  }

  ++parses_;
  KORVAN_TRY(auto certs, bundle_certificates(bundle));
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return fail(openssl::last_error("cannot make a certificate store"));
  X509_STORE_set_flags(store.get(), kStoreFlags);
  for (X509* cert : system_certs_) {
    // A system root that the store will not take is passed over, as the TLS layer would.
    if (!add_anchor(store.get(), cert)) ERR_clear_error();
  }
  for (auto& cert : certs) KORVAN_TRY_STATUS(add_anchor(store.get(), cert.get()));
  auto anchors = std::shared_ptr<TrustAnchors>(new TrustAnchors());
  anchors->store_ = store.release();
  anchors->bundle_ = std::string(bundle);
  recent_.insert(recent_.begin(), anchors);
  if (recent_.size() > 2) recent_.pop_back();
  return std::shared_ptr<const TrustAnchors>(std::move(anchors));
}

TrustCache& process_trust_cache() {
  static TrustCache* cache = new TrustCache();  // never destroyed: connections may outlive main
  return *cache;
}

}  // namespace korvan::grpc::client
