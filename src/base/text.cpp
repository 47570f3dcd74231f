#include "base/text.h"

#include <algorithm>
#include <array>

namespace korvan::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// One step of UTF-8 decoding. On success `len` is the sequence length and `cp` its scalar value;
// on failure `len` is the length of the maximal subpart to replace (at least 1) and ok is false.
struct Decoded {
  bool ok;
  size_t len;
  char32_t cp;
};

Decoded decode_one(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = b(0);
  if (lead < 0x80) return {true, 1, lead};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t cp;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {false, 1, 0};
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {false, k, 0};
    unsigned char c = b(k);
    unsigned char min = k == 1 ? lo : 0x80;
    unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return {false, k, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {true, need + 1, cp};
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters the debug form writes as \u{..}: controls, and the invisible format and separator
// characters that would otherwise hide in a quoted text.
bool needs_unicode_escape(char32_t c) {
  if (is_control(c)) return true;
  switch (c) {
    case 0xAD: case 0x61C: case 0x180E: case 0xFEFF: case 0xFFFE: case 0xFFFF:
      return true;
    default:
      return (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
             (c >= 0xFFF9 && c <= 0xFFFB);
  }
}

constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool url_safe(Base64 a) { return a == Base64::UrlSafe || a == Base64::UrlSafeNoPad; }
bool padded(Base64 a) { return a == Base64::Standard || a == Base64::UrlSafe; }

std::array<int8_t, 256> decode_table(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

char32_t next_code_point(std::string_view s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return c;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_one(bytes, i);
    if (d.ok) {
      out.append(bytes.substr(i, d.len));
    } else {
      out.append(kReplacement);
    }
    i += d.len;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    Decoded d = decode_one(bytes, i);
    if (!d.ok) return false;
    i += d.len;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_one(s, i);
    if (!d.ok || !is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward so that multi-byte characters are decoded from their start; remember where the
  // last non-space character ended.
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_one(s, i);
    i += d.len;
    if (!d.ok || !is_white_space(d.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string_view trim_ascii(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  size_t b = 0, e = s.size();
  while (b < e && space(s[b])) ++b;
  while (e > b && space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    Decoded d = decode_one(s, i);
    if (!d.ok) {
      for (size_t k = 0; k < d.len; ++k) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[i + k]));
      i += d.len;
      continue;
    }
    switch (d.cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(d.cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(d.cp));
        } else {
          out.append(s.substr(i, d.len));
        }
    }
    i += d.len;
  }
  out.push_back('"');
  return out;
}

std::string debug_duration(std::chrono::nanoseconds d) {
  std::string sign;
  uint64_t total;
  if (d.count() < 0) {
    sign = "-";
    total = static_cast<uint64_t>(-(d.count() + 1)) + 1;
  } else {
    total = static_cast<uint64_t>(d.count());
  }
  uint64_t whole, frac, frac_digits;
  std::string_view unit;
  if (total >= 1'000'000'000) {
    whole = total / 1'000'000'000, frac = total % 1'000'000'000, frac_digits = 9, unit = "s";
  } else if (total >= 1'000'000) {
    whole = total / 1'000'000, frac = total % 1'000'000, frac_digits = 6, unit = "ms";
  } else if (total >= 1'000) {
    whole = total / 1'000, frac = total % 1'000, frac_digits = 3, unit = "µs";
  } else {
    whole = total, frac = 0, frac_digits = 0, unit = "ns";
  }
  std::string out = sign + std::to_string(whole);
  if (frac > 0) {
    std::string digits = fmt::format("{:0{}}", frac, frac_digits);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += unit;
  return out;
}

int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

int64_t unix_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

int64_t unix_seconds_now() { return unix_seconds(std::chrono::system_clock::now()); }
int64_t unix_millis_now() { return unix_millis(std::chrono::system_clock::now()); }

std::string base64_encode(std::span<const uint8_t> bytes, Base64 alphabet) {
  std::string_view table = url_safe(alphabet) ? kUrlSafeAlphabet : kStandardAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(table[(n >> 18) & 63]);
    out.push_back(table[(n >> 12) & 63]);
    out.push_back(table[(n >> 6) & 63]);
    out.push_back(table[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t n = uint32_t{bytes[i]} << 16;
    if (rest == 2) n |= uint32_t{bytes[i + 1]} << 8;
    out.push_back(table[(n >> 18) & 63]);
    out.push_back(table[(n >> 12) & 63]);
    if (rest == 2) out.push_back(table[(n >> 6) & 63]);
    if (padded(alphabet)) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::string base64_encode(std::string_view bytes, Base64 alphabet) {
  return base64_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), alphabet);
}

Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64 alphabet) {
  static const auto standard = decode_table(kStandardAlphabet);
  static const auto url = decode_table(kUrlSafeAlphabet);
  const auto& table = url_safe(alphabet) ? url : standard;

  size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  size_t pad = text.size() - data_len;
  for (size_t i = 0; i < data_len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (table[c] < 0) return failf("invalid symbol {}, offset {}", c, i);
  }
  if (data_len % 4 == 1) return fail("invalid input length");
  size_t want_pad = padded(alphabet) ? (4 - data_len % 4) % 4 : 0;
  if (pad != want_pad) return fail("invalid padding");

  std::vector<uint8_t> out;
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Canonical form: the bits of the last symbol that no byte uses must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return failf("invalid last symbol {}, offset {}", static_cast<unsigned char>(text[data_len - 1]), data_len - 1);
  }
  return out;
}

Result<std::string> base64_decode_string(std::string_view text, Base64 alphabet) {
  auto bytes = base64_decode(text, alphabet);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return std::string(bytes->begin(), bytes->end());
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  return hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string printable(std::string_view s, size_t max_chars) {
  // Decodes as it goes, so that a long text costs only the characters kept.
  std::string out;
  size_t i = 0, taken = 0;
  while (i < s.size() && taken < max_chars) {
    Decoded d = decode_one(s, i);
    if (!d.ok) {
      out.append(kReplacement);
    } else if (is_control(d.cp)) {
      out.push_back('?');
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
    ++taken;
  }
  if (i < s.size()) out += "...";
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace korvan::text
