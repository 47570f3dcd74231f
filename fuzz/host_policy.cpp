// The host policy reader: any bytes give a policy or an error; a policy read back from its own
// compact or pretty form is the same policy, and the gate answers every feature.
#include <cstdint>

#include "fuzz/check.h"
#include "policy/host_policy.h"

namespace policy = korvan::policy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = policy::HostPolicy::from_bytes(korvan::fuzz::bytes_of(data, size));
  if (!read) {
    KORVAN_FUZZ_CHECK(!read.error().message().empty());
    return 0;
  }
  for (const auto& text : {read->compact(), read->pretty()}) {
    auto again = policy::HostPolicy::from_bytes(text);
    KORVAN_FUZZ_CHECK(again.has_value() && *again == *read);
  }
  for (auto feature : {policy::Feature::ScreenSharing, policy::Feature::RemoteControl,
                       policy::Feature::RunningCommands, policy::Feature::FileAccess, policy::Feature::PowerActions,
                       policy::Feature::RemoteManagement}) {
    if (!read->remote_access) KORVAN_FUZZ_CHECK(!read->allows(feature));
    if (!read->allows(feature)) KORVAN_FUZZ_CHECK(!read->refusal(feature).empty());
  }

  // The same object nested in a message reads the same way.
  auto doc = korvan::json::parse(std::string(R"({"policy":)") + read->compact() + "}");
  KORVAN_FUZZ_CHECK(doc.has_value());
  auto nested = policy::HostPolicy::from_json(*doc, doc->root()["policy"]);
  KORVAN_FUZZ_CHECK(nested.has_value() && *nested == *read);
  return 0;
}
