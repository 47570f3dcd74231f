#include "vault/stream.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "base/openssl.h"
#include "base/text.h"

namespace korvan::vault {

namespace {

constexpr size_t kNonceBytes = 12;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Wipes a key buffer when it goes, on every path out.
struct Wiped {
  uint8_t bytes[kKeyBytes];
  ~Wiped() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

Error parse_error(std::string cause) { return Error(std::move(cause)).context("parse public key (SPKI DER)"); }

Result<openssl::PkeyPtr> parse_public_key(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  openssl::PkeyPtr key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return fail(parse_error(openssl::last_error("not a SubjectPublicKeyInfo")));
  if (p != der.data() + der.size()) return fail(parse_error("trailing bytes after the SubjectPublicKeyInfo"));
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return fail(parse_error("not an RSA key"));
  const int bits = EVP_PKEY_get_bits(key.get());
  if (bits > kMaxRsaBits) return fail(parse_error(fmt::format("RSA modulus of {} bits is over {}", bits, kMaxRsaBits)));
  // A short modulus would wrap the content key with too little strength to protect it.
  if (bits < kMinRsaBits) return fail(parse_error(fmt::format("RSA modulus of {} bits is under {}", bits, kMinRsaBits)));
  return key;
}

Result<std::vector<uint8_t>> wrap_key(EVP_PKEY* key, const uint8_t* content_key) {
  auto wrap_error = [] { return failf("rsa-oaep wrap: {}", openssl::last_error()); };
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return wrap_error();
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    return wrap_error();
  }
  size_t len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, content_key, kKeyBytes) <= 0) return wrap_error();
  std::vector<uint8_t> wrapped(len);
  if (EVP_PKEY_encrypt(ctx.get(), wrapped.data(), &len, content_key, kKeyBytes) <= 0) return wrap_error();
  wrapped.resize(len);
  return wrapped;
}

void put_u32(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

}  // namespace

// The keyed AES-256-GCM context; the key lives only inside it.
struct StreamEncryptor::Cipher {
  CipherCtxPtr ctx;
};

StreamEncryptor::StreamEncryptor(StreamEncryptor&&) noexcept = default;
StreamEncryptor& StreamEncryptor::operator=(StreamEncryptor&&) noexcept = default;
StreamEncryptor::~StreamEncryptor() { OPENSSL_cleanse(prefix_, sizeof prefix_); }

Result<StreamEncryptor::Made> StreamEncryptor::make(std::string_view public_key, uint32_t segment_size) {
  auto der = text::base64_decode(text::trim(public_key));
  if (!der) return fail(std::move(der.error()).context("decode public key base64"));
  KORVAN_TRY(openssl::PkeyPtr key, parse_public_key(*der));

  Wiped content_key;
  StreamEncryptor enc;
  if (RAND_bytes(content_key.bytes, kKeyBytes) != 1 || RAND_bytes(enc.prefix_, kNoncePrefixBytes) != 1) {
    return failf("draw random bytes: {}", openssl::last_error());
  }
  KORVAN_TRY(std::vector<uint8_t> wrapped, wrap_key(key.get(), content_key.bytes));
  if (wrapped.size() > std::numeric_limits<uint16_t>::max()) return fail("wrapped key too large");

  std::vector<uint8_t> header(kMagic.size() + 2 + wrapped.size() + kNoncePrefixBytes + 4);
  uint8_t* p = header.data();
  std::memcpy(p, kMagic.data(), kMagic.size());
  p += kMagic.size();
  *p++ = static_cast<uint8_t>(wrapped.size() >> 8);
  *p++ = static_cast<uint8_t>(wrapped.size());
  std::memcpy(p, wrapped.data(), wrapped.size());
  p += wrapped.size();
  std::memcpy(p, enc.prefix_, kNoncePrefixBytes);
  p += kNoncePrefixBytes;
  put_u32(p, segment_size);

  enc.cipher_ = std::make_unique<Cipher>();
  enc.cipher_->ctx.reset(EVP_CIPHER_CTX_new());
  if (!enc.cipher_->ctx ||
      EVP_EncryptInit_ex(enc.cipher_->ctx.get(), EVP_aes_256_gcm(), nullptr, content_key.bytes, nullptr) != 1) {
    return failf("aes-gcm init: {}", openssl::last_error());
  }
  return Made{std::move(enc), std::move(header)};
}

Result<std::vector<uint8_t>> StreamEncryptor::seal(std::span<const uint8_t> plaintext, bool last) {
  std::vector<uint8_t> out;
  KORVAN_TRY_STATUS(seal_into(plaintext, last, out));
  return out;
}

Status StreamEncryptor::seal_into(std::span<const uint8_t> plaintext, bool last, std::vector<uint8_t>& out) {
  // The counter cannot name a further segment: nothing is sealed, nothing changes.
  if (counter_ == std::numeric_limits<uint32_t>::max()) return fail("too many segments");
  auto seal_error = [this] { return failf("aes-gcm seal segment {}: {}", counter_, openssl::last_error()); };
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return failf("aes-gcm seal segment {}: segment too large", counter_);
  }
  uint8_t nonce[kNonceBytes];
  std::memcpy(nonce, prefix_, kNoncePrefixBytes);
  put_u32(nonce + kNoncePrefixBytes, counter_);
  nonce[kNonceBytes - 1] = last ? 0x01 : 0x00;

  EVP_CIPHER_CTX* ctx = cipher_->ctx.get();
  // The key stays set from make(); only the nonce changes per segment.
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) return seal_error();
  out.resize(plaintext.size() + kTagBytes);
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    out.clear();
    return seal_error();
  }
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.data() + plaintext.size()) != 1) {
    out.clear();
    return seal_error();
  }
  ++counter_;
  return {};
}

}  // namespace korvan::vault
