// The operating system's trusted root certificates, which the TLS client of the server
// connection trusts besides the configured CA file and the server's own roots.
//
// On Linux these are the bundle files of the distribution: Debian's ca-certificates bundle
// "/etc/ssl/certs/ca-certificates.crt", then OpenSSL's default certificate file. The first of
// them that exists is read. Its version (which file, and that file's identity and times) tells
// without reading it whether it may have changed since it was read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvan::platform {

// The bundle files looked at, in order, without duplicates.
std::vector<std::filesystem::path> trusted_root_files();

// The trusted roots as PEM text, from the first of trusted_root_files() that exists.
Result<std::string> system_trusted_roots();

// The same over `candidates`. A missing file passes to the next one; a file that exists but
// cannot be read (not a regular file, too large, no access) is the error "could not read the
// system's trusted roots from {path}" with the cause. When none exists: "found no trusted root
// certificates on this computer: none of {paths} exists (the ca-certificates package installs
// them)".
Result<std::string> trusted_roots_from(const std::vector<std::filesystem::path>& candidates);

// A text naming the bundle system_trusted_roots() reads now, with its device, inode, size and
// modification and change times (to the nanosecond): a different text whenever the bundle may
// have been written, replaced or relinked since. Errors as trusted_roots_from.
Result<std::string> system_trusted_roots_version();
Result<std::string> trusted_roots_version_from(const std::vector<std::filesystem::path>& candidates);

}  // namespace korvan::platform
