// The display id parser over any bytes: what it accepts is an optional "+" and ASCII digits of
// a value that fits in 32 bits, and it reads that value; everything else is refused.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "screen/display_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korvan::fuzz::bytes_of(data, size);
  const std::optional<uint32_t> id = korvan::screen::capture::parse_display_id(in);

  std::string_view digits = in.starts_with('+') ? in.substr(1) : in;
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) {
    KORVAN_FUZZ_CHECK(!id);
    return 0;
  }
  // Digits only: accepted exactly when the value (leading zeros aside) fits in 32 bits.
  size_t first = digits.find_first_not_of('0');
  std::string_view significant = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  const bool fits = significant.size() < 10 || (significant.size() == 10 && significant <= "4294967295");
  KORVAN_FUZZ_CHECK(id.has_value() == fits);
  if (id) KORVAN_FUZZ_CHECK(std::to_string(*id) == significant);
  return 0;
}
