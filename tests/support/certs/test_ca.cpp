#include "support/certs/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace korvan::testing::certs {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Bio = std::unique_ptr<BIO, BioFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

Pkey make_key(const std::string& kind) {
  EVP_PKEY* k = nullptr;
  if (kind == "RSA") {
    k = EVP_RSA_gen(2048);
  } else {
    k = EVP_EC_gen(kind.c_str());
  }
  check(k != nullptr, "key generation");
  return Pkey(k);
}

std::string key_pem_of(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  return bio_text(bio.get());
}

Pkey key_from_pem(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Pkey k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(k != nullptr, "key from PEM");
  return k;
}

std::string cert_pem_of(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bio_text(bio.get());
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `subject_key`, signed by `issuer_key` (self-signed when `issuer` is null).
Cert make_cert(EVP_PKEY* subject_key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
               const std::string& dns, Validity validity = {}) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  uint64_t serial = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.not_after);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  // Key identifiers, as real CAs write them: they tell apart CAs that share a name.
  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, dns.empty() ? "clientAuth" : "serverAuth");
    if (!dns.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, ("DNS:" + dns).c_str());
  }
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

}  // namespace

std::string new_key_pem(const std::string& kind) { return key_pem_of(make_key(kind).get()); }

std::vector<uint8_t> public_key_of(const std::string& key_pem) {
  Pkey k = key_from_pem(key_pem);
  int len = i2d_PUBKEY(k.get(), nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_PUBKEY(k.get(), &p);
  return out;
}

std::vector<uint8_t> der_of(const std::string& certificate_pem) {
  Bio bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
  Cert c(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(c != nullptr, "certificate from PEM");
  int len = i2d_X509(c.get(), nullptr);
  std::vector<uint8_t> out(static_cast<size_t>(len));
  unsigned char* p = out.data();
  i2d_X509(c.get(), &p);
  return out;
}

struct TestCa::State {
  Pkey key;
  Cert cert;
};

TestCa::TestCa(const std::string& common_name) : state_(std::make_unique<State>()) {
  state_->key = make_key("P-256");
  state_->cert = make_cert(state_->key.get(), common_name, nullptr, state_->key.get(), true, "");
  cert_pem_ = cert_pem_of(state_->cert.get());
  key_pem_ = key_pem_of(state_->key.get());
}

TestCa::TestCa(const std::string& common_name, const TestCa& parent) : state_(std::make_unique<State>()) {
  state_->key = make_key("P-256");
  state_->cert =
      make_cert(state_->key.get(), common_name, parent.state_->cert.get(), parent.state_->key.get(), true, "");
  cert_pem_ = cert_pem_of(state_->cert.get());
  key_pem_ = key_pem_of(state_->key.get());
}

TestCa::~TestCa() = default;

std::string TestCa::issue_for(const std::vector<uint8_t>& public_key_der, const std::string& common_name) const {
  const unsigned char* p = public_key_der.data();
  Pkey pub(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_key_der.size())));
  check(pub != nullptr, "public key DER");
  Cert c = make_cert(pub.get(), common_name, state_->cert.get(), state_->key.get(), false, "");
  return cert_pem_of(c.get());
}

Pair TestCa::issue_server(const std::string& dns_name) const { return issue_server(dns_name, Validity{}); }

Pair TestCa::issue_server(const std::string& dns_name, Validity validity) const {
  Pkey key = make_key("P-256");
  Cert c = make_cert(key.get(), dns_name, state_->cert.get(), state_->key.get(), false, dns_name, validity);
  return Pair{cert_pem_of(c.get()), key_pem_of(key.get())};
}

Pair self_signed_server(const std::string& dns_name) {
  Pkey key = make_key("P-256");
  Cert c = make_cert(key.get(), dns_name, nullptr, key.get(), false, dns_name);
  return Pair{cert_pem_of(c.get()), key_pem_of(key.get())};
}

}  // namespace korvan::testing::certs
