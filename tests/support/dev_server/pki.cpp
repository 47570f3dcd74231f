#include "dev_server/pki.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvan::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Error openssl_error(std::string_view what) {
  char buf[256] = "unknown error";
  if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error(buf).context(std::string(what));
}

Result<Key> new_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) return fail(openssl_error("making a P-256 key"));
  return key;
}

Result<std::string> key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return fail(openssl_error("writing a key"));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Result<std::string> cert_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!PEM_write_bio_X509(bio.get(), cert)) return fail(openssl_error("writing a certificate"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

Status add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return fail(openssl_error("making a certificate extension"));
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return {};
}

enum class Kind { Ca, Server, Client };

// A certificate for `key`, signed by `issuer_key` (self-signed when `issuer` is null).
Result<Cert> make_cert(EVP_PKEY* key, std::string_view common_name, Kind kind, X509* issuer,
                       EVP_PKEY* issuer_key, std::string_view server_name = {}) {
  static std::atomic<long> serial{1};
  Cert cert(X509_new(), &X509_free);
  if (!cert) return fail(openssl_error("making a certificate"));
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++ + static_cast<long>(getpid()) * 1000);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Korvan development"), -1, -1, 0);
  std::string cn(common_name);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  if (!X509_set_pubkey(cert.get(), key)) return fail(openssl_error("setting a certificate key"));
  X509* signer = issuer ? issuer : cert.get();
  KORVAN_TRY_STATUS(add_ext(cert.get(), signer, NID_subject_key_identifier, "hash"));
  if (issuer) KORVAN_TRY_STATUS(add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid"));
  switch (kind) {
    case Kind::Ca:
      KORVAN_TRY_STATUS(add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE"));
      KORVAN_TRY_STATUS(add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign"));
      break;
    case Kind::Server:
      KORVAN_TRY_STATUS(add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE"));
      KORVAN_TRY_STATUS(add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth"));
      KORVAN_TRY_STATUS(add_ext(cert.get(), signer, NID_subject_alt_name,
                                fmt::format("DNS:{},DNS:localhost,IP:127.0.0.1", server_name)));
      break;
    case Kind::Client:
      KORVAN_TRY_STATUS(add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE"));
      KORVAN_TRY_STATUS(add_ext(cert.get(), signer, NID_ext_key_usage, "clientAuth"));
      break;
  }
  if (!X509_sign(cert.get(), issuer_key, EVP_sha256())) {
    return fail(openssl_error("signing a certificate"));
  }
  return cert;
}

Result<Cert> read_cert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return fail(openssl_error("reading a certificate"));
  return cert;
}

Result<Key> read_key(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key) return fail(openssl_error("reading a key"));
  return key;
}

Status write_file(const std::filesystem::path& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno_error(fmt::format("creating {}", path.string())));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = errno_error(fmt::format("writing {}", path.string()));
      ::close(fd);
      return fail(std::move(e));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<TestPki> TestPki::generate(std::string_view server_name) {
  TestPki pki;
  KORVAN_TRY(Key ca_key, new_key());
  KORVAN_TRY(Cert ca, make_cert(ca_key.get(), "Korvan development CA", Kind::Ca, nullptr, ca_key.get()));
  KORVAN_TRY(Key server_key, new_key());
  KORVAN_TRY(Cert server, make_cert(server_key.get(), server_name, Kind::Server, ca.get(),
                                    ca_key.get(), server_name));
  KORVAN_TRY(Key client_key, new_key());
  KORVAN_TRY(Cert client, make_cert(client_key.get(), "korvan-shared-client", Kind::Client,
                                    ca.get(), ca_key.get()));
  KORVAN_TRY(pki.ca_pem, cert_pem(ca.get()));
  KORVAN_TRY(pki.ca_key_pem, key_pem(ca_key.get()));
  KORVAN_TRY(pki.server_cert_pem, cert_pem(server.get()));
  KORVAN_TRY(pki.server_key_pem, key_pem(server_key.get()));
  KORVAN_TRY(pki.client_cert_pem, cert_pem(client.get()));
  KORVAN_TRY(pki.client_key_pem, key_pem(client_key.get()));
  return pki;
}

Result<std::string> TestPki::issue_client_certificate(std::string_view public_key_der,
                                                      std::string_view common_name) const {
  const auto* p = reinterpret_cast<const unsigned char*>(public_key_der.data());
  Key key(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_der.size())), &EVP_PKEY_free);
  if (!key) return fail(openssl_error("reading the public key"));
  KORVAN_TRY(Cert ca, read_cert(ca_pem));
  KORVAN_TRY(Key ca_key, read_key(ca_key_pem));
  KORVAN_TRY(Cert cert, make_cert(key.get(), common_name, Kind::Client, ca.get(), ca_key.get()));
  return cert_pem(cert.get());
}

Status TestPki::write_to(const std::filesystem::path& dir) const {
  KORVAN_TRY_STATUS(write_file(dir / "ca.pem", ca_pem, 0644));
  KORVAN_TRY_STATUS(write_file(dir / "server.pem", server_cert_pem, 0644));
  KORVAN_TRY_STATUS(write_file(dir / "server-key.pem", server_key_pem, 0600));
  KORVAN_TRY_STATUS(write_file(dir / "client.pem", client_cert_pem, 0644));
  KORVAN_TRY_STATUS(write_file(dir / "client-key.pem", client_key_pem, 0600));
  return {};
}

}  // namespace korvan::testing
