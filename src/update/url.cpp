#include "update/url.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace korvan::update::url {

namespace {

// ---- Percent-encoding ----

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control set: C0 controls, DEL and non-ASCII
  if (set == EncodeSet::C0) return false;
  const bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::Fragment) return fragment;
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= ']') || c == '|';
}

std::string encode(std::string_view in, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// ---- Hosts ----

bool forbidden_host_byte(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F; }

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
// Values past 2^40 are held at that (they fail every range check anyway).
std::optional<uint64_t> ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    radix = 16;
    in.remove_prefix(2);
  } else if (in.size() >= 2 && in[0] == '0') {
    radix = 8;
    in.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : in) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = std::min<uint64_t>(value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d), uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = text::split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

Result<uint32_t> parse_ipv4(std::string_view in) {
  std::vector<std::string_view> parts = text::split(in, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(address);
}

Result<std::array<uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  auto bad = [] { return fail("invalid IPv6 address"); };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return bad();
    if (at(p) == ':') {
      if (compress) return bad();
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad();
      p -= length;
      if (piece > 6) return bad();
      int seen = 0;
      while (at(p) != -1) {
        std::optional<uint32_t> part;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return bad();
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return bad();
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          uint32_t n = static_cast<uint32_t>(at(p) - '0');
          if (!part) {
            part = n;
          } else if (*part == 0) {
            return bad();
          } else {
            part = *part * 10 + n;
          }
          if (*part > 255) return bad();
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return bad();
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return bad();
    } else if (at(p) != -1) {
      return bad();
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad();
  }
  return address;
}

Result<Host> parse_host(std::string_view in, bool special) {
  Host host;
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return fail("invalid IPv6 address");
    KORVAN_TRY(host.ipv6, parse_ipv6(in.substr(1, in.size() - 2)));
    host.kind = Host::Kind::Ipv6;
    return host;
  }
  if (!special) {
    for (char c : in) {
      if (forbidden_host_byte(static_cast<unsigned char>(c))) return fail("invalid host character");
    }
    host.kind = in.empty() ? Host::Kind::Empty : Host::Kind::Opaque;
    host.domain = encode(in, EncodeSet::C0);
    return host;
  }
  std::string domain = percent_decode(in);
  for (char c : domain) {
    // Such a host needs IDNA processing, which this parser leaves out: it refuses instead.
    if (static_cast<unsigned char>(c) >= 0x80) return fail("non-ASCII host names are not supported");
  }
  domain = text::ascii_lower(domain);
  if (domain.empty()) return fail("empty host");
  for (char c : domain) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return fail("invalid domain character");
  }
  if (ends_in_a_number(domain)) {
    KORVAN_TRY(host.ipv4, parse_ipv4(domain));
    host.kind = Host::Kind::Ipv4;
    return host;
  }
  host.kind = Host::Kind::Domain;
  host.domain = std::move(domain);
  return host;
}

// ---- Paths ----

bool single_dot(std::string_view s) { return s == "." || text::ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
  const std::string lower = text::ascii_lower(s);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

bool is_separator(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Appends the segments of `in` (up to a "?" or "#", which it leaves in `in`) to `segments`.
void parse_path(std::string_view& in, std::vector<std::string>& segments, bool special) {
  size_t end = in.find_first_of("?#");
  std::string_view path = in.substr(0, end);
  in = end == std::string_view::npos ? std::string_view() : in.substr(end);
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    const bool at_end = i == path.size();
    if (!at_end && !is_separator(path[i], special)) continue;
    std::string_view buffer = path.substr(start, i - start);
    if (double_dot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
    } else if (single_dot(buffer)) {
      if (at_end) segments.emplace_back();
    } else {
      segments.push_back(encode(buffer, EncodeSet::Path));
    }
    start = i + 1;
  }
}

std::string join_segments(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

std::vector<std::string> segments_of(const Url& url) {
  std::vector<std::string> out;
  if (url.path.empty()) return out;
  for (auto s : text::split(std::string_view(url.path).substr(1), '/')) out.emplace_back(s);
  return out;
}

// The query and fragment at the front of `in` ("?..." then "#...").
void parse_query_fragment(std::string_view in, Url& url) {
  if (!in.empty() && in.front() == '?') {
    size_t hash = in.find('#');
    url.query = encode(in.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                       url.special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    in = hash == std::string_view::npos ? std::string_view() : in.substr(hash);
  }
  if (!in.empty() && in.front() == '#') url.fragment = encode(in.substr(1), EncodeSet::Fragment);
}

// Path, query and fragment of a hierarchical URL, from the text after its authority.
void parse_rest(std::string_view in, Url& url, std::vector<std::string> segments, bool strip_leading) {
  const bool special = url.special();
  const bool had_separator = strip_leading && !in.empty() && is_separator(in.front(), special);
  if (had_separator) in.remove_prefix(1);
  if (special || had_separator || !segments.empty() || (!in.empty() && in.front() != '?' && in.front() != '#')) {
    parse_path(in, segments, special);
  }
  url.path = join_segments(segments);
  parse_query_fragment(in, url);
}

// The authority ("user:pass@host:port") at the front of `in`, then the rest of the URL.
Status parse_authority(std::string_view in, Url& url) {
  const bool special = url.special();
  size_t end = 0;
  while (end < in.size() && in[end] != '/' && in[end] != '?' && in[end] != '#' && !(special && in[end] == '\\')) ++end;
  std::string_view authority = in.substr(0, end);
  std::string_view rest = in.substr(end);

  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    url.username = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    authority = authority.substr(at + 1);
    if (authority.empty()) return fail("missing host");
  }
  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, colon);
  if (url.scheme == "file") {
    if (colon != std::string_view::npos) return fail("a file URL has no port");
    if (host_text.empty()) {
      url.host = Host{};
    } else {
      KORVAN_TRY(Host host, parse_host(host_text, true));
      if (host.kind == Host::Kind::Domain && host.domain == "localhost") host = Host{};
      url.host = std::move(host);
    }
  } else {
    if (special && host_text.empty()) return fail("empty host");
    if (!special && host_text.empty() && (colon != std::string_view::npos || at != std::string_view::npos)) {
      return fail("empty host");
    }
    KORVAN_TRY(url.host, parse_host(host_text, special));
  }
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), is_digit)) return fail("invalid port number");
    if (!port.empty()) {
      uint32_t value = 0;
      for (char c : port) {
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return fail("port number out of range");
      }
      if (default_port(url.scheme) != value) url.port = static_cast<uint16_t>(value);
    }
  }
  parse_rest(rest, url, {}, true);
  return {};
}

// `in` relative to `base` (hierarchical), in the base's scheme.
Result<Url> parse_relative(std::string_view in, const Url& base) {
  Url url;
  url.scheme = base.scheme;
  const bool special = url.special();
  if (in.size() >= 2 && is_separator(in[0], special) && is_separator(in[1], special)) {
    while (!in.empty() && is_separator(in.front(), special) && special) in.remove_prefix(1);
    if (!special) in.remove_prefix(2);
    KORVAN_TRY_STATUS(parse_authority(in, url));
    return url;
  }
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
  if (in.empty()) {
    url.path = base.path;
    url.query = base.query;
    return url;
  }
  if (is_separator(in.front(), special)) {
    parse_rest(in, url, {}, true);
  } else if (in.front() == '?' || in.front() == '#') {
    url.path = base.path;
    if (in.front() == '#') url.query = base.query;
    parse_query_fragment(in, url);
  } else {
    std::vector<std::string> segments = segments_of(base);
    if (!segments.empty()) segments.pop_back();
    parse_rest(in, url, std::move(segments), false);
  }
  return url;
}

}  // namespace

std::string Host::serialize() const {
  switch (kind) {
    case Kind::Domain:
    case Kind::Opaque:
      return domain;
    case Kind::Empty:
      return {};
    case Kind::Ipv4:
      return fmt::format("{}.{}.{}.{}", ipv4 >> 24, (ipv4 >> 16) & 255, (ipv4 >> 8) & 255, ipv4 & 255);
    case Kind::Ipv6: {
      // The first longest run of two or more zero pieces is written "::".
      size_t best_start = 8, best_len = 1;
      for (size_t i = 0; i < 8;) {
        if (ipv6[i] != 0) {
          ++i;
          continue;
        }
        size_t j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        if (j - i > best_len) {
          best_start = i;
          best_len = j - i;
        }
        i = j;
      }
      std::string out = "[";
      bool ignore0 = false;
      for (size_t i = 0; i < 8; ++i) {
        if (ignore0 && ipv6[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
          out += i == 0 ? "::" : ":";
          ignore0 = true;
          continue;
        }
        out += fmt::format("{:x}", ipv6[i]);
        if (i != 7) out += ':';
      }
      return out + "]";
    }
  }
  return {};
}

bool Url::special() const { return special_scheme(scheme); }

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host->serialize();
    if (port) out += fmt::format(":{}", *port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + (host ? host->serialize() : std::string());
    if (port) out += fmt::format(":{}", *port);
    return out;
  }
  return "null";
}

bool Url::same_origin(const Url& other) const {
  const std::string mine = origin();
  return mine != "null" && mine == other.origin();
}

Result<Url> parse(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view in = cleaned;

  size_t scheme_end = 0;
  if (!in.empty() && is_alpha(in[0])) {
    scheme_end = 1;
    while (scheme_end < in.size() && (is_alpha(in[scheme_end]) || is_digit(in[scheme_end]) || in[scheme_end] == '+' ||
                                      in[scheme_end] == '-' || in[scheme_end] == '.')) {
      ++scheme_end;
    }
    if (scheme_end >= in.size() || in[scheme_end] != ':') scheme_end = 0;
  }
  if (scheme_end == 0) {
    if (base == nullptr) return fail("relative URL without a base");
    if (base->opaque_path) {
      if (in.empty() || in.front() != '#') return fail("relative URL with a base that cannot have one");
      Url url = *base;
      url.fragment = encode(in.substr(1), EncodeSet::Fragment);
      return url;
    }
    return parse_relative(in, *base);
  }

  Url url;
  url.scheme = text::ascii_lower(in.substr(0, scheme_end));
  std::string_view rest = in.substr(scheme_end + 1);
  if (url.special()) {
    if (url.scheme != "file" && base != nullptr && base->scheme == url.scheme &&
        !(rest.size() >= 2 && rest[0] == '/' && rest[1] == '/')) {
      return parse_relative(rest, *base);
    }
    if (url.scheme == "file") {
      if (rest.size() >= 2 && is_separator(rest[0], true) && is_separator(rest[1], true)) {
        KORVAN_TRY_STATUS(parse_authority(rest.substr(2), url));
      } else {
        url.host = Host{};
        parse_rest(rest, url, {}, true);
      }
      return url;
    }
    while (!rest.empty() && is_separator(rest.front(), true)) rest.remove_prefix(1);
    KORVAN_TRY_STATUS(parse_authority(rest, url));
    return url;
  }
  if (rest.starts_with("//")) {
    KORVAN_TRY_STATUS(parse_authority(rest.substr(2), url));
    return url;
  }
  if (rest.starts_with("/")) {
    parse_rest(rest, url, {}, true);
    return url;
  }
  url.opaque_path = true;
  size_t end = rest.find_first_of("?#");
  url.path = encode(rest.substr(0, end), EncodeSet::C0);
  parse_query_fragment(end == std::string_view::npos ? std::string_view() : rest.substr(end), url);
  return url;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto serialize = [](std::string_view in, std::string& out) {
    for (char ch : in) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == ' ') {
        out += '+';
      } else if (is_alpha(ch) || is_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
        out += ch;
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    serialize(name, out);
    out += '=';
    serialize(value, out);
  }
  return out;
}

}  // namespace korvan::update::url
