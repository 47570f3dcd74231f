// Small OpenSSL helpers shared by the key, certificate and TLS checks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvan::openssl {

// The reason of the most recent OpenSSL error on this thread (its library's reason text, for
// example "unsupported" or "wrong tag"), or `fallback` when the queue is empty. Empties the
// queue.
std::string last_error(std::string_view fallback = "unknown error");

// Owners of OpenSSL objects, each freed with its own function.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Parses one DER certificate (the whole input); nullptr with the OpenSSL error queued.
X509Ptr parse_certificate(std::span<const uint8_t> der);

// The DER SubjectPublicKeyInfo of a certificate (with its outer SEQUENCE).
std::vector<uint8_t> spki_der(X509* cert);

// SHA-256 of the bytes in lower-case hex.
std::string sha256_hex(std::span<const uint8_t> bytes);

}  // namespace korvan::openssl
