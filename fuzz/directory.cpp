// Directory requests over any text: the op word for logs is one of a few fixed words (never
// the sent text), every answer is refused with "invalid" or "not_windows" as its JSON says, and
// only a request that reads is "not_windows".
#include <cstdint>
#include <string>

#include "base/json.h"
#include "directory/directory.h"
#include "fuzz/check.h"

namespace directory = korvan::directory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = korvan::fuzz::bytes_of(data, size);
  // Seeds are written without the marker; the bare input is tried too.
  for (const std::string& candidate : {std::string(text), std::string(directory::kMarker) + std::string(text)}) {
    const auto op = directory::loggable(candidate);
    KORVAN_FUZZ_CHECK(op.has_value() == candidate.starts_with(directory::kMarker));
    if (op) {
      bool fixed = false;
      for (std::string_view word : {"users", "user", "unlock", "enable", "disable", "set_password",
                                    "computers", "unknown", "unreadable"}) {
        fixed = fixed || *op == word;
      }
      KORVAN_FUZZ_CHECK(fixed);
    }
    const auto request = directory::parse(candidate);
    const directory::Answer answer = directory::answer(candidate);
    KORVAN_FUZZ_CHECK(!answer.ok);
    KORVAN_FUZZ_CHECK(answer.code == (request ? "not_windows" : "invalid"));
    if (!request) KORVAN_FUZZ_CHECK(answer.message == request.error());
    if (request) KORVAN_FUZZ_CHECK(*op != "unreadable" && *op != "unknown");
    auto json = korvan::json::parse(answer.json);
    KORVAN_FUZZ_CHECK(json.has_value());
    KORVAN_FUZZ_CHECK(json->root().is_object() && json->root().size() == 3);
    KORVAN_FUZZ_CHECK(json->root()["message"] == answer.message);
  }
  return 0;
}
