// Signature files. The input is a statement, a NUL, then a signature file.
//
// With no trusted key, whatever the bytes, verification ends in a refusal of the signature kinds
// with a printable detail; an untrusted key is reported in the OpenSSH fingerprint form.
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "fuzz/check.h"
#include "update/keys.h"
#include "update/release.h"

namespace {

namespace release = korvan::update::release;
namespace keys = korvan::update::keys;
namespace text = korvan::text;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korvan::fuzz::bytes_of(data, size);
  const std::string_view statement = korvan::fuzz::take_until(in, '\0');
  const std::vector<keys::ReleaseKey> trusted;

  auto result = release::verify_signatures(statement, in, trusted);
  KORVAN_FUZZ_CHECK(!result.has_value());
  const auto& refusal = result.error();
  const auto kind = refusal.kind();
  KORVAN_FUZZ_CHECK(kind == release::Refusal::Oversized || kind == release::Refusal::BadSignature ||
                    kind == release::Refusal::UntrustedKey);
  const std::string shown = refusal.to_string();
  KORVAN_FUZZ_CHECK(text::is_valid_utf8(shown));
  for (char c : shown) KORVAN_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  if (kind == release::Refusal::UntrustedKey) {
    KORVAN_FUZZ_CHECK(refusal.detail().size() == 50 && refusal.detail().starts_with("SHA256:"));
  }

  // The blob parsers alone, over the raw bytes.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  auto key = keys::parse_public_key_blob(bytes);
  if (key) KORVAN_FUZZ_CHECK(bytes.size() == 51);
  auto sig = release::parse_signature_blob(bytes);
  if (sig) KORVAN_FUZZ_CHECK(bytes.size() == 83);
  return 0;
}
