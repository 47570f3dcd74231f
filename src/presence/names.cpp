#include "presence/names.h"

#include <cstdint>

#include "base/text.h"

namespace korvan::presence {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Characters that would make a name show something other than what it seems, or nothing.
bool is_dropped(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Decodes the scalar value at `i` of valid UTF-8 and moves `i` past it.
char32_t next_scalar(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

std::optional<std::string> clean_name(std::string_view text) {
  std::string valid = text::lossy_utf8(text);
  std::string out;
  out.reserve(valid.size());
  size_t chars = 0;
  // Byte length of `out` after its 63rd character, where a name that is too long is cut.
  size_t cut_at = 0;
  bool space_due = false;
  for (size_t i = 0; i < valid.size();) {
    size_t start = i;
    char32_t c = next_scalar(valid, i);
    if (is_white_space(c)) {
      space_due = !out.empty();
      continue;
    }
    if (is_dropped(c)) continue;
    if (space_due) {
      out.push_back(' ');
      if (++chars == kMaxNameChars - 1) cut_at = out.size();
      space_due = false;
    }
    out.append(valid, start, i - start);
    if (++chars == kMaxNameChars - 1) cut_at = out.size();
  }
  if (out.empty()) return std::nullopt;
  if (chars > kMaxNameChars) {
    out.resize(cut_at);
    out += "\u2026";
  }
  return out;
}

std::optional<std::string> name_from_field(std::string_view field) {
  std::string_view s = text::trim(field);
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (s.empty() || s.size() > kMaxNameFieldBytes) return std::nullopt;
  auto decoded = text::base64_decode_string(s, text::Base64::UrlSafeNoPad);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  return clean_name(*decoded);
}

}  // namespace korvan::presence
