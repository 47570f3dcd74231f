// The release keys built into this program and their fingerprints.
//
// A release is trusted only when it is signed by one of the two Ed25519 keys of this build,
// "korvan-release-a" then "korvan-release-b". Their public halves are build settings
// (cmake/Settings.cmake, standard base64 of the 32 key bytes); a setting that is not such a
// key does not compile. Nothing adds keys at run time.
//
//   for (const auto& key : update::keys::release_keys())
//     fmt::print("{} {}\n", key.name, update::keys::fingerprint(key));
//
// Everything here is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace korvan::update::keys {

struct ReleaseKey {
  std::string name;
  std::array<uint8_t, 32> key{};
  bool operator==(const ReleaseKey&) const = default;
};

// The OpenSSH form of a key's fingerprint: "SHA256:" and the unpadded standard base64 of the
// SHA-256 of the 51-byte "ssh-ed25519" public key blob; always 50 characters, never "=".
std::string fingerprint_of(std::span<const uint8_t, 32> key);
std::string fingerprint(const ReleaseKey& key);

// The 32 key bytes of an SSH public key blob, which must be a string "ssh-ed25519" and a string
// of 32 bytes with nothing after them; otherwise one of "truncated", "the public key is not
// ssh-ed25519", "the public key is not 32 bytes", "trailing bytes after the public key".
std::expected<std::array<uint8_t, 32>, std::string> parse_public_key_blob(std::span<const uint8_t> bytes);

// The two built-in keys, in order: "korvan-release-a", "korvan-release-b".
std::vector<ReleaseKey> release_keys();

namespace detail {

// The texts one typed-blob parse gives for its faults.
struct BlobTexts {
  const char* wrong_type;
  const char* wrong_length;
  const char* trailing;
};

// Reads an SSH typed blob: a string "ssh-ed25519", then a string of exactly `out.size()` bytes
// copied into `out`, then nothing. Gives "truncated" or one of `texts`.
std::expected<void, std::string> parse_ed25519_blob(std::span<const uint8_t> bytes, std::span<uint8_t> out,
                                                    const BlobTexts& texts);

}  // namespace detail

}  // namespace korvan::update::keys
