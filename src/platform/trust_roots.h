// The operating system's trusted root certificates, which the TLS client of the server
// connection trusts besides the configured CA file and the server's own roots.
//
// On macOS these are the system keychain's anchors; here they are OpenSSL's default bundle file
// (on Debian /usr/lib/ssl/cert.pem, the ca-certificates bundle). Read afresh at every call.
#pragma once

#include <string>

#include "base/error.h"

namespace korvan::platform {

// The trusted roots as PEM text. Error: "could not read the system's trusted roots from {path}"
// with the cause.
Result<std::string> system_trusted_roots();

}  // namespace korvan::platform
