// The identity reader: any bytes give an identity or an error, and an identity written with
// to_json() reads back the same.
#include <cstdint>

#include "config/identity.h"
#include "fuzz/check.h"

namespace identity = korvan::config::identity;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = identity::AgentIdentity::parse(korvan::fuzz::bytes_of(data, size));
  if (!read) {
    KORVAN_FUZZ_CHECK(!read.error().message().empty());
    return 0;
  }
  auto again = identity::AgentIdentity::parse(read->to_json());
  KORVAN_FUZZ_CHECK(again.has_value() && *again == *read);
  return 0;
}
