#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>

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

Result<std::string> system_trusted_roots_version() { return trusted_roots_version_from(trusted_root_files()); }

Result<std::string> trusted_roots_version_from(const std::vector<fs::path>& candidates) {
  std::vector<std::string> looked;
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      return fmt::format("{}|{}:{}|{}|{}.{}|{}.{}", path.string(), st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                         st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    }
    if (errno != ENOENT && errno != ENOTDIR) {
      return fail(errno_error(fmt::format("could not read the system's trusted roots from {}", path.string())));
    }
    looked.push_back(path.string());
  }
  return failf(
      "found no trusted root certificates on this computer: none of {} exists (the ca-certificates package "
      "installs them)",
      fmt::join(looked, ", "));
}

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
