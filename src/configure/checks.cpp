// The checks of the server host, port and update address.
#include <arpa/inet.h>

#include <string>

#include "base/text.h"
#include "configure/configure.h"

namespace korvan::configure {

namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_ipv6(std::string_view s) {
  // inet_pton reads a C string: a NUL would end the address early and let what follows it by.
  if (s.find('\0') != std::string_view::npos) return false;
  std::string copy(s);
  in6_addr addr{};
  return ::inet_pton(AF_INET6, copy.c_str(), &addr) == 1;
}

}  // namespace

std::optional<std::string> host_problem(std::string_view value) {
  if (value.empty()) return "it is empty";
  if (value.size() > 253) return "it is longer than a host name can be";
  std::string_view inner = value;
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']') inner = value.substr(1, value.size() - 2);
  if (inner.find(':') != std::string_view::npos) {
    if (is_ipv6(inner)) return std::nullopt;
    return "it is not a host name, and not a valid IPv6 address";
  }
  if (value.starts_with('[') || value.ends_with(']')) return "it has brackets around something that is not an IPv6 address";
  for (char c : value) {
    if (!is_alnum(c) && c != '.' && c != '-')
      return "it has characters a host name never has (letters, digits, '.' and '-' only)";
  }
  if (value.starts_with('.') || value.starts_with('-') || value.find("..") != std::string_view::npos)
    return "it is not a well-formed host name";
  return std::nullopt;
}

std::optional<std::string> port_problem(std::string_view value) {
  bool ok = !value.empty() && value.size() <= 5;
  unsigned number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (ok && number >= 1 && number <= 65535) return std::nullopt;
  return "it is not a number from 1 to 65535";
}

std::optional<std::string> update_url_problem(std::string_view value) {
  if (value.empty()) return std::nullopt;
  if (value.find('@') != std::string_view::npos)
    return "userinfo: it has a user name in it (user@host); give the backend's address alone";
  for (char c : value) {
    if (!is_alnum(c) && std::string_view("._~%:/[]-").find(c) == std::string_view::npos)
      return "characters: it has characters a backend address never needs (letters, digits and . _ ~ % : / [ ] - "
             "only)";
  }
  std::string lower = text::ascii_lower(value);
  bool secure;
  std::string_view rest;
  if (lower.starts_with("https://")) {
    secure = true;
    rest = value.substr(8);
  } else if (lower.starts_with("http://")) {
    secure = false;
    rest = value.substr(7);
  } else {
    return "scheme: it does not start with https://";
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  std::string_view host;
  std::string_view after;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return "ipv6: its [address] is not closed";
    for (char c : authority.substr(1, close - 1)) {
      if (!is_hex(c) && c != ':' && c != '.') return "ipv6: its [address] is not an IPv6 address";
    }
    host = authority.substr(0, close + 1);
    after = authority.substr(close + 1);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (host.empty()) return "host: it has no host name";
    if (host.find_first_of("[]") != std::string_view::npos) return "ipv6: it has a bracket outside an [IPv6 address]";
  }
  if (host == "[]") return "host: it has no host name";
  if (!after.empty() && (!after.starts_with(':') || port_problem(after.substr(1))))
    return "port: its port is not a number from 1 to 65535";
  if (secure) return std::nullopt;
  if (host == "[::1]" || host == "127.0.0.1" || text::ascii_lower(host) == "localhost") return std::nullopt;
  return "plain-http: it is plain http:// to another machine (only 127.0.0.1, localhost and [::1] may use http://)";
}

}  // namespace korvan::configure
