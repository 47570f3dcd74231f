#include "host_window/display_text.h"

#include <algorithm>

#include "base/text.h"

namespace korvan::host_ui {

namespace {

bool hidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // Zero-width and direction marks, which would make a name look like another.
  if (c == 0x200B || c == 0x200C || c == 0x200D || c == 0x200E || c == 0x200F || c == 0x2060 || c == 0xFEFF) return true;
  if (c >= 0x202A && c <= 0x202E) return true;
  if (c >= 0x2066 && c <= 0x2069) return true;
  return false;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string display_text(std::string_view text, size_t max_chars) {
  const std::string valid = text::lossy_utf8(text);
  std::string out;
  out.reserve(std::min(valid.size(), max_chars * 4));
  size_t kept = 0;
  for (size_t i = 0; i < valid.size() && kept < max_chars;) {
    const char32_t c = text::next_code_point(valid, i);
    if (hidden(c)) continue;
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

}  // namespace korvan::host_ui
