// The update address: the server the agent asks for updates, which also serves share codes and
// phone claims. check_base_url decides whether a configured address may be used at all.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvan::update::transport {

// An accepted update address: https, or http to a loopback host; no user name, password, query
// or fragment. `url` is the parsed address written out again (scheme and host lower-cased).
struct BaseUrl {
  std::string url;
  std::string scheme;  // "https" or "http"
  std::string host;    // lower-cased; IPv6 addresses in brackets
};

// Whether `host` (as a URL writes it) is exactly 127.0.0.1, localhost or [::1].
bool is_loopback(std::string_view host);

// Checks the configured address (trimmed of white space first). A refusal is an error whose
// message is the sentence for logs and administrators; it begins with the address as shown
// (control characters replaced, at most 100 characters) in double quotes. Never logs.
Result<BaseUrl> check_base_url(std::string_view address);

}  // namespace korvan::update::transport
