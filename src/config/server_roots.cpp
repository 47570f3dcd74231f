#include "config/server_roots.h"

#include <algorithm>

#include "base/file.h"
#include "base/openssl.h"
#include "config/pem.h"
#include "config/secret_file.h"

namespace korvan::config::server_roots {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "# korvan-ca: ";

std::string sha256_over(const std::vector<std::vector<uint8_t>>& sorted) {
  std::vector<uint8_t> all;
  for (const auto& c : sorted) all.insert(all.end(), c.begin(), c.end());
  return openssl::sha256_hex(all);
}

}  // namespace

fs::path roots_path(const fs::path& data_dir) { return data_dir / "server-roots.pem"; }

Result<std::string> version_of(std::vector<std::vector<uint8_t>>& certificates) {
  std::sort(certificates.begin(), certificates.end());
  if (std::adjacent_find(certificates.begin(), certificates.end()) != certificates.end()) {
    return fail("the same root appears twice");
  }
  return sha256_over(certificates);
}

std::optional<std::string> anchors_named(std::string_view ca_bytes) {
  pem::Reader r(ca_bytes);
  std::vector<std::vector<uint8_t>> certs;
  for (;;) {
    auto item = r.next();
    if (!item) continue;  // a malformed item is skipped; the reader has moved past it
    if (!*item) break;
    if ((*item)->label == pem::kCertificate) certs.push_back(std::move((*item)->der));
  }
  if (certs.empty()) return std::nullopt;
  std::sort(certs.begin(), certs.end());
  certs.erase(std::unique(certs.begin(), certs.end()), certs.end());
  return sha256_over(certs);
}

Result<ServerRoots> ServerRoots::parse(std::string_view text) {
  if (text.size() > kMaxBytes) {
    return failf("{} bytes of roots; more than {} is not a set of roots", text.size(), kMaxBytes);
  }
  pem::Reader r(text);
  std::vector<std::vector<uint8_t>> certs;
  for (;;) {
    auto item = r.next();
    if (!item) return fail(std::move(item.error()).context("the roots are not PEM"));
    if (!*item) break;
    if ((*item)->label != pem::kCertificate) return fail("the roots hold something that is not a certificate");
    auto cert = openssl::parse_certificate((*item)->der);
    if (!cert) return failf("a root cannot be trusted: {}", openssl::last_error());
    if (X509_get_subject_name(cert.get()) == nullptr || X509_get_X509_PUBKEY(cert.get()) == nullptr) {
      return fail("a root cannot be trusted: it has no subject or public key");
    }
    certs.push_back(std::move((*item)->der));
  }
  if (certs.empty()) return fail("no certificates among the roots");
  if (certs.size() > kMaxRoots) return failf("{} roots; at most {}", certs.size(), kMaxRoots);
  KORVAN_TRY(std::string version, version_of(certs));
  return ServerRoots{std::string(text), std::move(version)};
}

Result<std::optional<ServerRoots>> ServerRoots::load(const fs::path& data_dir, std::string_view ca_name) {
  fs::path path = roots_path(data_dir);
  auto contents = files::read(path, files::kMaxCertificateBundle);
  if (!contents) {
    if (files::is_not_found(contents.error())) return std::optional<ServerRoots>();
    return fail(std::move(contents.error()).context(fmt::format("could not read {}", path.string())));
  }
  std::string_view all = *contents;
  size_t nl = all.find('\n');
  std::string_view first = all.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t' || first.back() == '\r' ||
                            first.back() == '\f' || first.back() == '\v')) {
    first.remove_suffix(1);
  }
  if (!first.starts_with(kHeader) || first.substr(kHeader.size()) != ca_name) {
    return failf("{} was kept for another ca file than this agent's", path.string());
  }
  auto roots = parse(rest);
  if (!roots) return fail(std::move(roots.error()).context(fmt::format("{} cannot be used", path.string())));
  return std::optional<ServerRoots>(std::move(*roots));
}

Status ServerRoots::store(const fs::path& data_dir, std::string_view ca_name) const {
  std::string text;
  text.reserve(kHeader.size() + ca_name.size() + 1 + pem.size());
  text += kHeader;
  text += ca_name;
  text += '\n';
  text += pem;
  return secret_file::write_secret(roots_path(data_dir), text);
}

}  // namespace korvan::config::server_roots
