// URLs of the update address. The input is an address, a NUL, then a download path.
//
// A URL that parses writes out (href) as a text that parses again to the same text. An accepted
// update address is https, or http to a loopback host, without user info, query or fragment. A
// path joined onto it never leaves its origin, and a redirect the policy allows stays on its
// host.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz/check.h"
#include "update/transport.h"
#include "update/url.h"

namespace {

namespace transport = korvan::update::transport;
namespace url = korvan::update::url;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korvan::fuzz::bytes_of(data, size);
  const std::string_view address = korvan::fuzz::take_until(in, '\0');
  const std::string_view path = in;

  for (std::string_view text : {address, path}) {
    auto parsed = url::parse(text);
    if (!parsed) continue;
    const std::string href = parsed->href();
    auto again = url::parse(href);
    KORVAN_FUZZ_CHECK(again.has_value());
    KORVAN_FUZZ_CHECK(again->href() == href);
  }

  auto base = transport::check_base_url(address);
  if (!base) {
    KORVAN_FUZZ_CHECK(!base.error().message().empty() && base.error().message()[0] == '"');
    return 0;
  }
  KORVAN_FUZZ_CHECK(base->scheme == "https" || (base->scheme == "http" && transport::is_loopback(*base)));
  KORVAN_FUZZ_CHECK(base->username.empty() && base->password.empty());
  KORVAN_FUZZ_CHECK(!base->query && !base->fragment);

  auto joined = transport::join_path(*base, path);
  if (joined) {
    KORVAN_FUZZ_CHECK(joined->origin() == base->origin());
    KORVAN_FUZZ_CHECK(joined->host == base->host);
  }
  auto target = url::parse(path, &*base);
  if (target && transport::redirect_allowed(*base, *target)) {
    KORVAN_FUZZ_CHECK(target->host == base->host);
    KORVAN_FUZZ_CHECK(target->scheme == "https" || target->scheme == base->scheme);
  }
  return 0;
}
