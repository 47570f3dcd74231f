#include "config/tls_roots.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <memory>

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

}  // namespace korvan::grpc::client
