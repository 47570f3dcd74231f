#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file.h"
#include "platform/trust_roots.h"

namespace korvan::platform {

namespace fs = std::filesystem;

std::vector<fs::path> trusted_root_files() {
  std::vector<fs::path> files = {"/etc/ssl/certs/ca-certificates.crt"};
  fs::path openssl_default(X509_get_default_cert_file());
  if (std::find(files.begin(), files.end(), openssl_default) == files.end()) files.push_back(openssl_default);
  return files;
}

Result<std::string> system_trusted_roots() { return trusted_roots_from(trusted_root_files()); }

Result<std::string> trusted_roots_from(const std::vector<fs::path>& candidates) {
  std::vector<std::string> looked;
  for (const auto& path : candidates) {
    // The bundles are usually links into the distribution's certificate store.
    auto text = files::read(path, files::kMaxCertificateBundle, files::Links::follow);
    if (text) return std::move(*text);
    if (!files::is_not_found(text.error()))
      return fail(std::move(text.error())
                      .context(fmt::format("could not read the system's trusted roots from {}", path.string())));
    looked.push_back(path.string());
  }
  return failf(
      "found no trusted root certificates on this computer: none of {} exists (the ca-certificates package "
      "installs them)",
      fmt::join(looked, ", "));
}

}  // namespace korvan::platform
