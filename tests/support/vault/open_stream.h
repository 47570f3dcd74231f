// The receiving side of the sealed vault stream, for tests: RSA keys, and a stream opened again
// with the private key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/openssl.h"

namespace korvan::testing::vault {

using Bytes = std::vector<uint8_t>;

// A fresh RSA key pair of `bits` bits.
openssl::PkeyPtr rsa_key(unsigned bits);
// An RSA public key with a modulus of exactly `bits` bits, made without generating a key pair
// (for keys too large to generate quickly; nothing can be decrypted with it).
openssl::PkeyPtr rsa_public_of_bits(unsigned bits);
// The base64 of the key's DER SubjectPublicKeyInfo, as a vault backup command carries it.
std::string spki_base64(EVP_PKEY* key);
// The big-endian u32 at `p`.
uint32_t be32(const uint8_t* p);
// Unwraps the content key, cuts the body into full segments and one shorter tail and opens each
// with its counter and flag: the plaintext, or none when anything fails to open or the stream
// was cut short.
std::optional<Bytes> open_stream(EVP_PKEY* private_key, const Bytes& stream);

}  // namespace korvan::testing::vault
