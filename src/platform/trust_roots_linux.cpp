#include <openssl/x509.h>

#include <filesystem>

#include "base/file.h"
#include "platform/trust_roots.h"

namespace korvan::platform {

Result<std::string> system_trusted_roots() {
  std::filesystem::path path(X509_get_default_cert_file());
  auto text = files::read(path, files::kMaxCertificateBundle, files::Links::follow);
  if (!text) return fail(std::move(text.error()).context(fmt::format("could not read the system's trusted roots from {}", path.string())));
  return std::move(*text);
}

}  // namespace korvan::platform
