#include "update/keys.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include <openssl/sha.h>

#include "base/text.h"
#include "build_config.h"

namespace korvan::update::keys {

namespace {

// Decodes the build setting of one key at compile time: exactly 44 characters of standard
// base64 (43 symbols and one "=") holding 32 bytes. `ok` is false for anything else.
struct DecodedKey {
  std::array<uint8_t, 32> bytes{};
  bool ok = false;
};

constexpr int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr DecodedKey decode_key_setting(std::string_view text) {
  DecodedKey out;
  if (text.size() != 44 || text[43] != '=') return out;
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0;
  for (size_t i = 0; i < 43; ++i) {
    int v = symbol_value(text[i]);
    if (v < 0) return out;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= 32) return out;
      out.bytes[n++] = static_cast<uint8_t>((acc >> bits) & 0xff);
    }
  }
  // 43 symbols carry 258 bits: 32 bytes and two unused bits that must be zero.
  if (n != 32 || (acc & ((1u << bits) - 1)) != 0) return out;
  out.ok = true;
  return out;
}

constexpr DecodedKey kKeyA = decode_key_setting(build::kReleaseKeyA);
constexpr DecodedKey kKeyB = decode_key_setting(build::kReleaseKeyB);
static_assert(kKeyA.ok, "KORVAN_RELEASE_KEY_A is not the standard base64 of a 32-byte Ed25519 public key");
static_assert(kKeyB.ok, "KORVAN_RELEASE_KEY_B is not the standard base64 of a 32-byte Ed25519 public key");

void put_string(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  uint32_t n = static_cast<uint32_t>(bytes.size());
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::string fingerprint_of(std::span<const uint8_t, 32> key) {
  static constexpr std::string_view kType = "ssh-ed25519";
  std::vector<uint8_t> blob;
  blob.reserve(51);
  put_string(blob, std::span(reinterpret_cast<const uint8_t*>(kType.data()), kType.size()));
  put_string(blob, key);
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(blob.data(), blob.size(), digest.data());
  return "SHA256:" + text::base64_encode(std::span<const uint8_t>(digest), text::Base64::StandardNoPad);
}

namespace detail {

std::expected<void, std::string> parse_ed25519_blob(std::span<const uint8_t> bytes, std::span<uint8_t> out,
                                                    const BlobTexts& texts) {
  static constexpr std::string_view kType = "ssh-ed25519";
  auto read_length = [&](std::span<const uint8_t>& in) -> std::optional<size_t> {
    if (in.size() < 4) return std::nullopt;
    uint32_t n = (uint32_t{in[0]} << 24) | (uint32_t{in[1]} << 16) | (uint32_t{in[2]} << 8) | uint32_t{in[3]};
    in = in.subspan(4);
    if (n > in.size()) return std::nullopt;
    return n;
  };
  std::span<const uint8_t> in = bytes;
  auto type_len = read_length(in);
  if (!type_len) return std::unexpected(std::string("truncated"));
  std::string_view type(reinterpret_cast<const char*>(in.data()), *type_len);
  if (type != kType) return std::unexpected(std::string(texts.wrong_type));
  in = in.subspan(*type_len);
  auto value_len = read_length(in);
  if (!value_len) return std::unexpected(std::string("truncated"));
  if (*value_len != out.size()) return std::unexpected(std::string(texts.wrong_length));
  std::copy_n(in.begin(), out.size(), out.begin());
  if (in.size() != out.size()) return std::unexpected(std::string(texts.trailing));
  return {};
}

}  // namespace detail

std::expected<std::array<uint8_t, 32>, std::string> parse_public_key_blob(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> key{};
  auto parsed = detail::parse_ed25519_blob(
      bytes, key,
      {"the public key is not ssh-ed25519", "the public key is not 32 bytes", "trailing bytes after the public key"});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return key;
}

std::string fingerprint(const ReleaseKey& key) { return fingerprint_of(key.key); }

std::vector<ReleaseKey> release_keys() {
  return {ReleaseKey{"korvan-release-a", kKeyA.bytes}, ReleaseKey{"korvan-release-b", kKeyB.bytes}};
}

}  // namespace korvan::update::keys
