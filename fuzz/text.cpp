// The text helpers over any bytes: lossy UTF-8 always gives valid UTF-8 and leaves valid text as
// it is, trims give parts of their input, the debug and printable forms are valid UTF-8, base64
// decoding accepts only what encoding gives back unchanged, and split pieces join to the input.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/text.h"
#include "fuzz/check.h"

namespace {

namespace text = korvan::text;

bool part_of(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void base64_round_trip(std::string_view in, text::Base64 alphabet) {
  std::string encoded = text::base64_encode(in, alphabet);
  auto decoded = text::base64_decode_string(encoded, alphabet);
  KORVAN_FUZZ_CHECK(decoded.has_value() && *decoded == in);

  // Strict decoding: whatever decodes is the canonical form of its bytes.
  auto bytes = text::base64_decode(in, alphabet);
  if (bytes) {
    KORVAN_FUZZ_CHECK(text::base64_encode(std::span<const uint8_t>(*bytes), alphabet) == in);
  } else {
    KORVAN_FUZZ_CHECK(!bytes.error().message().empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korvan::fuzz::bytes_of(data, size);
  const bool valid = text::is_valid_utf8(in);

  std::string lossy = text::lossy_utf8(in);
  KORVAN_FUZZ_CHECK(text::is_valid_utf8(lossy));
  KORVAN_FUZZ_CHECK(valid == (lossy == in));
  KORVAN_FUZZ_CHECK(text::lossy_utf8(lossy) == lossy);

  for (auto trimmed : {text::trim(in), text::trim_start(in), text::trim_end(in), text::trim_ascii(in)}) {
    KORVAN_FUZZ_CHECK(part_of(trimmed, in));
  }
  if (valid) {
    std::string_view t = text::trim(in);
    KORVAN_FUZZ_CHECK(text::is_valid_utf8(t));
    KORVAN_FUZZ_CHECK(text::trim(t) == t);
  }

  std::string lower = text::ascii_lower(in);
  KORVAN_FUZZ_CHECK(lower.size() == in.size());

  std::string quoted = text::debug_quoted(in);
  KORVAN_FUZZ_CHECK(text::is_valid_utf8(quoted));
  KORVAN_FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"');
  for (char c : quoted) KORVAN_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

  size_t max_chars = size == 0 ? 0 : data[0];
  std::string shown = text::printable(in, max_chars);
  KORVAN_FUZZ_CHECK(text::is_valid_utf8(shown));
  for (char c : shown) KORVAN_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);

  for (auto alphabet : {text::Base64::Standard, text::Base64::StandardNoPad, text::Base64::UrlSafe,
                        text::Base64::UrlSafeNoPad}) {
    base64_round_trip(in, alphabet);
  }

  std::string hex = text::hex(in);
  KORVAN_FUZZ_CHECK(hex.size() == 2 * in.size());

  char sep = size == 0 ? ',' : static_cast<char>(data[size - 1]);
  std::string joined;
  auto parts = text::split(in, sep);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += sep;
    joined += parts[i];
  }
  KORVAN_FUZZ_CHECK(joined == in);

  if (size >= 8) {
    int64_t n;
    std::memcpy(&n, data, sizeof n);
    std::string d = text::debug_duration(std::chrono::nanoseconds(n));
    KORVAN_FUZZ_CHECK(!d.empty() && text::is_valid_utf8(d));
    auto at = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(n)));
    KORVAN_FUZZ_CHECK(text::unix_seconds(at) >= 0 && text::unix_millis(at) >= 0);
  }
  return 0;
}
