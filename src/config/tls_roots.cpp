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

}  // namespace

// The system roots of one version of their file. A system bundle holds some 150 roots and a
// server's chain leads to one of them, so they are kept as bytes (about 160 kB) and a root is
// parsed only when a chain being checked names its subject, then kept parsed: parsed all at
// once, they held several times that for the life of the process. The stores of every TrustAnchors made
// from them look roots up here (OpenSSL asks a store's lookups for any subject it lacks, the
// issuers of a chain and, for a partial chain, the chain's own certificates).
class SystemRoots {
 public:
  // Reads the roots as the channel's TLS layer loads them: every certificate up to the first item
  // that does not read as one.
  explicit SystemRoots(std::string_view text) {
    std::string der;
    der.reserve(text.size() * 3 / 4);  // base64 undone: never more than this
    BioPtr bio = memory_bio(text);
    for (;;) {
      openssl::X509Ptr cert(PEM_read_bio_X509_AUX(bio.get(), nullptr, no_pass_phrase, nullptr));
      if (!cert) break;
      int ok = 0;
      const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, &ok);
      const int size = i2d_X509_AUX(cert.get(), nullptr);
      if (ok != 1 || size <= 0) break;  // as an item that does not read
      const size_t offset = der.size();
      der.resize(offset + static_cast<size_t>(size));
      auto* out = reinterpret_cast<unsigned char*>(der.data() + offset);
      if (i2d_X509_AUX(cert.get(), &out) != size) {
        der.resize(offset);
        break;
      }
      roots_.push_back({hash, offset, static_cast<size_t>(size), nullptr});
    }
    ERR_clear_error();
    der_ = std::string(der);  // exactly as large as the bytes it holds
    std::stable_sort(roots_.begin(), roots_.end(), [](const Root& a, const Root& b) { return a.hash < b.hash; });
  }

  ~SystemRoots() {
    for (Root& root : roots_) X509_free(root.parsed);
  }
  SystemRoots(const SystemRoots&) = delete;
  SystemRoots& operator=(const SystemRoots&) = delete;

  // Adds every root whose subject is `name` to `store`, parsing those not parsed before, and
  // gives one of them in `found`. False when there is none.
  bool add_to(X509_STORE* store, const X509_NAME* name, X509_OBJECT* found) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok != 1) {
      ERR_clear_error();
      return false;
    }
    std::lock_guard lock(mu_);
    auto [first, last] = std::equal_range(roots_.begin(), roots_.end(), hash, HashOrder{});
    bool given = false;
    for (auto root = first; root != last; ++root) {
      if (root->parsed == nullptr) {
        auto* bytes = reinterpret_cast<const unsigned char*>(der_.data() + root->offset);
        root->parsed = d2i_X509_AUX(nullptr, &bytes, static_cast<long>(root->size));
        if (root->parsed == nullptr) {
          ERR_clear_error();
          continue;
        }
        ++parsed_;
      }
      // Roots that only share the hash of the name go in as well: the store held every root.
      if (!add_anchor(store, root->parsed)) {
        ERR_clear_error();
        continue;
      }
      // The store takes its own reference of what a lookup gives: X509_OBJECT_set1_X509 takes
      // one, which is handed back at once, as OpenSSL's own store lookup does.
      if (!given && X509_NAME_cmp(X509_get_subject_name(root->parsed), name) == 0 &&
          X509_OBJECT_set1_X509(found, root->parsed) == 1) {
        X509_free(root->parsed);
        given = true;
      }
    }
    return given;
  }

  uint64_t parsed() const {
    std::lock_guard lock(mu_);
    return parsed_;
  }

 private:
  struct Root {
    unsigned long hash;
    size_t offset;
    size_t size;
    X509* parsed;  // owned once parsed
  };
  struct HashOrder {
    bool operator()(const Root& root, unsigned long hash) const { return root.hash < hash; }
    bool operator()(unsigned long hash, const Root& root) const { return hash < root.hash; }
  };

  std::string der_;
  mutable std::mutex mu_;
  std::vector<Root> roots_;  // by hash; within one hash in the file's order
  uint64_t parsed_ = 0;
};

namespace {

// The lookup a store asks for subjects it does not hold: the system roots given as its data.
int look_up_system_root(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* roots = static_cast<SystemRoots*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (roots == nullptr || store == nullptr) return 0;
  return roots->add_to(store, name, found) ? 1 : 0;
}

// Made once and never freed: every store of the process may use it.
X509_LOOKUP_METHOD* system_roots_method() {
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("korvan system roots");
    if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, look_up_system_root);
    return m;
  }();
  return method;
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

uint64_t TrustAnchors::system_roots_parsed() const { return system_ ? system_->parsed() : 0; }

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

TrustCache::~TrustCache() = default;

uint64_t TrustCache::parses() const {
  std::lock_guard lock(mu_);
  return parses_;
}

Result<std::shared_ptr<const TrustAnchors>> TrustCache::anchors(const RootsSource& system, std::string_view bundle) {
  std::lock_guard lock(mu_);
  KORVAN_TRY(std::string version, system.version());
  if (!system_ || version != system_version_) {
    KORVAN_TRY(std::string text, system.read());
    system_.reset();
    recent_.clear();
    system_ = std::make_shared<SystemRoots>(text);
    ++parses_;
    system_version_ = std::move(version);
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
  for (auto& cert : certs) KORVAN_TRY_STATUS(add_anchor(store.get(), cert.get()));
  // The system roots come in as a chain asks for them; one that the store will not take is
  // passed over, as the TLS layer would.
  X509_LOOKUP_METHOD* method = system_roots_method();
  X509_LOOKUP* lookup = method == nullptr ? nullptr : X509_STORE_add_lookup(store.get(), method);
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, system_.get()) != 1) {
    return fail(openssl::last_error("cannot make a certificate store"));
  }
  auto anchors = std::shared_ptr<TrustAnchors>(new TrustAnchors());
  anchors->system_ = system_;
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
