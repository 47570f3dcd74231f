#include "support/vault/open_stream.h"

#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/text.h"
#include "vault/stream.h"

namespace korvan::testing::vault {

openssl::PkeyPtr rsa_key(unsigned bits) { return openssl::PkeyPtr(EVP_RSA_gen(bits)); }

openssl::PkeyPtr rsa_public_of_bits(unsigned bits) {
  BIGNUM* n = BN_new();
  BIGNUM* e = BN_new();
  BN_set_bit(n, static_cast<int>(bits) - 1);
  BN_set_bit(n, 0);
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return openssl::PkeyPtr(key);
}

std::string spki_base64(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  std::string out = text::base64_encode(std::span<const uint8_t>(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return out;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::optional<Bytes> open_stream(EVP_PKEY* private_key, const Bytes& stream) {
  if (stream.size() < 10 || std::memcmp(stream.data(), korvan::vault::kMagic.data(), korvan::vault::kMagic.size()) != 0) return std::nullopt;
  const size_t n = (size_t{stream[8]} << 8) | stream[9];
  if (stream.size() < 21 + n) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(private_key, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY_decrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
  uint8_t key[512];
  size_t key_len = sizeof key;
  if (EVP_PKEY_decrypt(ctx.get(), key, &key_len, stream.data() + 10, n) <= 0 || key_len != 32) return std::nullopt;
  const uint8_t* prefix = stream.data() + 10 + n;
  const uint32_t segment = be32(stream.data() + 17 + n);
  const size_t full = size_t{segment} + korvan::vault::kTagBytes;

  Bytes plain;
  size_t at = 21 + n;
  for (uint32_t i = 0;; ++i) {
    const size_t left = stream.size() - at;
    const bool last = left < full;
    if (last && left < korvan::vault::kTagBytes) return std::nullopt;  // cut short
    const size_t len = last ? left : full;
    uint8_t nonce[12];
    std::memcpy(nonce, prefix, 7);
    nonce[7] = static_cast<uint8_t>(i >> 24);
    nonce[8] = static_cast<uint8_t>(i >> 16);
    nonce[9] = static_cast<uint8_t>(i >> 8);
    nonce[10] = static_cast<uint8_t>(i);
    nonce[11] = last ? 1 : 0;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key, nonce);
    const size_t body = len - korvan::vault::kTagBytes;
    const size_t old = plain.size();
    plain.resize(old + body);
    int out = 0;
    if (body > 0) EVP_DecryptUpdate(c.get(), plain.data() + old, &out, stream.data() + at, static_cast<int>(body));
    Bytes tag(stream.begin() + static_cast<ptrdiff_t>(at + body), stream.begin() + static_cast<ptrdiff_t>(at + len));
    EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    uint8_t tail[16];
    if (EVP_DecryptFinal_ex(c.get(), tail, &out) != 1) return std::nullopt;
    at += len;
    if (last) return at == stream.size() ? std::optional<Bytes>(std::move(plain)) : std::nullopt;
  }
}

}  // namespace korvan::testing::vault
