// Release statements and versions. The input is a statement text.
//
// A statement that parses names the build's platform and an agent file with the fixed name, a
// size in range and a hash that writes back to the 64 hex digits it was read from; the version
// it names writes back as the text of its version line. Refusals are statement refusals with a
// detail that is printable. Every line is also read as a version: one that parses writes back
// to the same text; one that does not is refused by reading too, with a cleaned text.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz/check.h"
#include "update/release.h"

namespace {

namespace release = korvan::update::release;
namespace text = korvan::text;

bool printable_text(std::string_view s) {
  if (!text::is_valid_utf8(s)) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = korvan::fuzz::bytes_of(data, size);

  auto parsed = release::parse_statement(in, release::kPlatform);
  if (parsed) {
    KORVAN_FUZZ_CHECK(parsed->platform == release::kPlatform);
    KORVAN_FUZZ_CHECK(parsed->agent.name == "quillmar-agent");
    KORVAN_FUZZ_CHECK(parsed->agent.size >= 1 && parsed->agent.size <= release::kMaxFileSize);
    KORVAN_FUZZ_CHECK(in.find("file agent quillmar-agent " + parsed->agent.sha256_hex() + " ") != std::string::npos);
    KORVAN_FUZZ_CHECK(in.find("version " + parsed->version.to_string()) != std::string::npos);
    if (parsed->helper) KORVAN_FUZZ_CHECK(parsed->helper->name == "quillmar-session-helper");
  } else {
    const auto kind = parsed.error().kind();
    KORVAN_FUZZ_CHECK(kind == release::Refusal::MalformedStatement || kind == release::Refusal::UnknownCritical ||
                      kind == release::Refusal::WrongPlatform || kind == release::Refusal::MissingAgent);
    KORVAN_FUZZ_CHECK(printable_text(parsed.error().to_string()));
  }

  for (std::string_view line : text::split(in, '\n')) {
    auto v = release::Version::parse_strict(line);
    auto read = release::Version::from_string(line);
    KORVAN_FUZZ_CHECK(v.has_value() == read.has_value());
    if (v) {
      KORVAN_FUZZ_CHECK(v->to_string() == line);
      KORVAN_FUZZ_CHECK(*read == *v);
    } else {
      KORVAN_FUZZ_CHECK(printable_text(read.error().message()));
    }
    auto size = release::parse_size(line);
    if (size) KORVAN_FUZZ_CHECK(std::to_string(*size) == line);
  }
  return 0;
}
