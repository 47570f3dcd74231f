#include "update/transport.h"

#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/text.h"

namespace korvan::update::transport {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL; empty when the URL has none.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

bool is_loopback(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

Result<BaseUrl> check_base_url(std::string_view address) {
  const std::string_view trimmed = text::trim(address);
  const std::string shown = text::debug_quoted(text::printable(trimmed, 100));

  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return failf("{} is not a URL: out of memory", shown);
  const std::string owned(trimmed);
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return failf("{} is not a URL: {}", shown, curl_url_strerror(rc));
  }
  if (!part(url.get(), CURLUPART_USER).empty() || !part(url.get(), CURLUPART_PASSWORD).empty()) {
    return failf("{} carries a user name or password, which the update address never needs", shown);
  }
  // A "?" or "#" can only begin a query or a fragment in a URL that parsed; an empty one counts.
  if (owned.find_first_of("?#") != std::string::npos) {
    return failf("{} has a query or fragment; the update address is a server, nothing more", shown);
  }
  BaseUrl base;
  base.scheme = text::ascii_lower(part(url.get(), CURLUPART_SCHEME));
  base.host = text::ascii_lower(part(url.get(), CURLUPART_HOST));
  if (base.scheme == "http" && !is_loopback(base.host)) {
    return failf(
        "{} is plain HTTP, and the agent's secret would cross the network unencrypted; use https:// (plain http:// "
        "is accepted only for 127.0.0.1, localhost and [::1])",
        shown);
  }
  if (base.scheme != "https" && base.scheme != "http") {
    return failf("{} uses {}:, not https:", shown, base.scheme);
  }
  CURLU* normal = url.get();
  curl_url_set(normal, CURLUPART_SCHEME, base.scheme.c_str(), 0);
  curl_url_set(normal, CURLUPART_HOST, base.host.c_str(), 0);
  base.url = part(normal, CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  return base;
}

}  // namespace korvan::update::transport
