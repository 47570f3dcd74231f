// The sealed vault stream: a file sealed for the holder of an RSA private key, in segments, so
// that a file of any size is read, sealed and sent with one segment in memory.
//
//   auto made = vault::StreamEncryptor::make(public_key_base64, 1 << 20);
//   if (!made) return fail(made.error());
//   send(made->header);
//   auto sealed = made->encryptor.seal(segment, /*last=*/segment.size() < 1 << 20);
//
// The stream, all integers big-endian: "QLMRVLT2" ‖ u16 n ‖ n bytes of the content key wrapped
// with RSA-OAEP (SHA-256, MGF1-SHA-256, empty label) ‖ 7-byte nonce prefix ‖ u32 segment size,
// then the sealed segments back to back. Segment i is AES-256-GCM with the nonce
// prefix ‖ u32 i ‖ flag (0x01 for the last segment, 0x00 otherwise), no associated data,
// ciphertext then the 16-byte tag. Every stream ends with exactly one segment flagged last, so a
// stream cut at a segment boundary does not open as complete.
//
// The content key lives only inside the encryptor (and OpenSSL's cipher context), which wipes
// it when it goes. An encryptor belongs to the one task that produces its stream.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvan::vault {

inline constexpr std::string_view kMagic = "QLMRVLT2";
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNoncePrefixBytes = 7;
inline constexpr size_t kTagBytes = 16;
// The smallest RSA modulus accepted for wrapping, and the largest.
inline constexpr int kMinRsaBits = 2048;
inline constexpr int kMaxRsaBits = 4096;

class StreamEncryptor {
 public:
  struct Made;

  // A fresh encryptor (fresh content key and nonce prefix) and its stream header, for the
  // public key given as base64 of a DER SubjectPublicKeyInfo of an RSA key of 2048 to 4096
  // bits (white space around the text is ignored; none inside). Errors: "decode public key
  // base64" (cause: the decoder's error), "parse public key (SPKI DER)" (cause: why),
  // "rsa-oaep wrap: {}", "wrapped key too large".
  static Result<Made> make(std::string_view public_key, uint32_t segment_size);

  StreamEncryptor(StreamEncryptor&&) noexcept;
  StreamEncryptor& operator=(StreamEncryptor&&) noexcept;
  ~StreamEncryptor();

  // Seals the next segment; `last` marks the final one. On success the counter advances.
  // Errors: "aes-gcm seal segment {}: {}", "too many segments" (the counter stands at
  // 4,294,967,295); a failure leaves the encryptor as it was.
  Result<std::vector<uint8_t>> seal(std::span<const uint8_t> plaintext, bool last);
  // Seals into `out` (replacing its contents, reusing its storage).
  Status seal_into(std::span<const uint8_t> plaintext, bool last, std::vector<uint8_t>& out);

  // The number the next segment is sealed with.
  uint32_t counter() const { return counter_; }

  // For tests only: starts the counter elsewhere.
  void set_counter_for_test(uint32_t counter) { counter_ = counter; }

 private:
  struct Cipher;
  StreamEncryptor() = default;

  std::unique_ptr<Cipher> cipher_;
  uint8_t prefix_[kNoncePrefixBytes] = {};
  uint32_t counter_ = 0;
};

struct StreamEncryptor::Made {
  StreamEncryptor encryptor;
  std::vector<uint8_t> header;
};

}  // namespace korvan::vault
