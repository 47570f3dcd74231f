#include "base/openssl.h"

#include <openssl/err.h>
#include <openssl/sha.h>

#include "base/text.h"

namespace korvan::openssl {

std::string last_error(std::string_view fallback) {
  unsigned long code = 0;
  unsigned long e;
  while ((e = ERR_get_error()) != 0) code = e;
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

X509Ptr parse_certificate(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  return cert;
}

std::vector<uint8_t> spki_der(X509* cert) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  if (pub == nullptr) return {};
  int len = i2d_X509_PUBKEY(pub, nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_X509_PUBKEY(pub, &p);
  return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return text::hex(std::span<const uint8_t>(digest, sizeof digest));
}

}  // namespace korvan::openssl
