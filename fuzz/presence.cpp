// Requester names and session records from outside: a cleaned name is valid UTF-8 of at most 64
// scalar values, with single inner spaces only and no control or invisible characters, and
// cleaning it again changes nothing; a decoded name field is such a name; a session record that
// reads writes back to a record that reads the same.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "fuzz/check.h"
#include "presence/names.h"
#include "presence/session.h"

namespace {

namespace presence = korvan::presence;
namespace text = korvan::text;

// The scalar values of valid UTF-8.
std::u32string scalars(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

void check_name(const std::optional<std::string>& name) {
  if (!name) return;
  KORVAN_FUZZ_CHECK(!name->empty());
  KORVAN_FUZZ_CHECK(text::is_valid_utf8(*name));
  std::u32string cs = scalars(*name);
  KORVAN_FUZZ_CHECK(cs.size() <= presence::kMaxNameChars);
  KORVAN_FUZZ_CHECK(cs.front() != U' ' && cs.back() != U' ');
  for (size_t i = 0; i < cs.size(); ++i) {
    char32_t c = cs[i];
    KORVAN_FUZZ_CHECK(c >= 0x20 && !(c >= 0x7F && c <= 0xA0) && c != 0xAD && c != 0x3000);
    KORVAN_FUZZ_CHECK(!(c >= 0x2000 && c <= 0x200F) && !(c >= 0x2028 && c <= 0x202F));
    KORVAN_FUZZ_CHECK(!(c >= 0x2060 && c <= 0x206F) && c != 0xFEFF && !(c >= 0xFFF9 && c <= 0xFFFB));
    KORVAN_FUZZ_CHECK(c != 0x61C && c != 0x1680 && c != 0x180E && c != 0x205F);
    KORVAN_FUZZ_CHECK(!(c == U' ' && i > 0 && cs[i - 1] == U' '));
  }
  KORVAN_FUZZ_CHECK(presence::clean_name(*name) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korvan::fuzz::bytes_of(data, size);
  check_name(presence::clean_name(in));

  auto decoded = presence::name_from_field(in);
  check_name(decoded);
  if (decoded) {
    std::string_view field = text::trim(in);
    while (!field.empty() && field.back() == '=') field.remove_suffix(1);
    KORVAN_FUZZ_CHECK(field.size() <= presence::kMaxNameFieldBytes);
  }

  auto doc = korvan::json::parse(in);
  if (doc) {
    auto session = presence::RemoteSession::from_json(*doc, doc->root());
    if (session) {
      KORVAN_FUZZ_CHECK(!session->user.has_value());
      auto again = korvan::json::parse(korvan::json::compact(session->to_json()));
      KORVAN_FUZZ_CHECK(again.has_value());
      auto back = presence::RemoteSession::from_json(*again, again->root());
      KORVAN_FUZZ_CHECK(back.has_value() && *back == *session);
    }
  }
  return 0;
}
