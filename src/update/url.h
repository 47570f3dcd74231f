// URLs as the WHATWG URL Standard parses and writes them, for the update address and the
// addresses derived from it (joined download paths, redirect targets).
//
// This is the part of the standard those need, not all of it:
//   - special schemes (http, https, ws, wss, ftp, file) with their default ports dropped, "\" read
//     as "/", the host lower-cased, an empty path written "/", and "." and ".." segments resolved;
//   - hosts: domains (ASCII only: a host that would need IDNA is refused), IPv4 in every form the
//     standard reads ("127.1", "2130706433", "0x7f.1", octal parts) and IPv6 with "::" written in
//     its shortest form; other schemes keep an opaque host or an opaque path;
//   - percent-encoding of user info, path, query and fragment with the standard's sets; a bare
//     "?" or "#" gives an empty query or fragment, which is not the same as none;
//   - relative references against a base (for a redirect's Location);
//   - origins, and the application/x-www-form-urlencoded serialiser for query pairs.
//
//   auto url = url::parse("https://Updates.Example.com:443/agents/");
//   url->href();    // "https://updates.example.com/agents/"
//   url->origin();  // "https://updates.example.com"
//
// Pure functions and values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace korvan::update::url {

struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
  Kind kind = Kind::Empty;
  std::string domain;  // Domain (lower-case ASCII) and Opaque
  uint32_t ipv4 = 0;
  std::array<uint16_t, 8> ipv6{};

  // "example.com", "127.0.0.1", "[::1]".
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<uint16_t> port;  // none when absent or the scheme's default
  // The serialised path: "/a/b" for hierarchical URLs; the opaque text after "scheme:" for the
  // others (opaque_path set).
  std::string path;
  bool opaque_path = false;
  std::optional<std::string> query;     // without "?"; empty for a bare "?"
  std::optional<std::string> fragment;  // without "#"; empty for a bare "#"

  bool special() const;
  // The whole URL as the standard writes it.
  std::string href() const;
  // The serialised origin: "https://host[:port]" for http, https, ws, wss and ftp; "null" for
  // every other URL (an opaque origin, equal to no other).
  std::string origin() const;
  // Whether two URLs have the same origin. Opaque origins never match.
  bool same_origin(const Url& other) const;
  // The explicit port, else the scheme's default; none for schemes without one.
  std::optional<uint16_t> port_or_default() const;

  bool operator==(const Url&) const = default;
};

// Parses `input` as an absolute URL, or as a reference relative to `base` when one is given.
// The error is a short description of the fault ("relative URL without a base", "invalid port
// number", "invalid IPv4 address", ...).
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: "name=value" pairs joined with "&", spaces as "+", and
// every byte outside "*-._" and ASCII letters and digits as %XX.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace korvan::update::url
