// Update manifests: the update API's answer to a check. The input is the answer's body.
//
// A manifest that reads has its two required fields; reading it again gives the same manifest;
// "statement" and "statementSig" are canonical base64, so the bytes read encode back to a text
// that is in the body.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz/check.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = korvan::fuzz::bytes_of(data, size);
  auto parsed = korvan::update::AvailableUpdate::parse(in);
  if (!parsed) return 0;
  auto again = korvan::update::AvailableUpdate::parse(in);
  KORVAN_FUZZ_CHECK(again && *again == *parsed);
  if (parsed->statement) {
    KORVAN_FUZZ_CHECK(in.find(korvan::text::base64_encode(*parsed->statement)) != std::string_view::npos);
  }
  if (parsed->statement_sig) {
    KORVAN_FUZZ_CHECK(in.find(korvan::text::base64_encode(*parsed->statement_sig)) != std::string_view::npos);
  }
  return 0;
}
