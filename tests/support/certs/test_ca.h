// Certificates made in the tests with OpenSSL: a test CA that issues certificates for any public
// key, and fresh keys.
//
//   certs::TestCa ca("Test CA");
//   std::string cert = ca.issue_for(key.public_key);      // PEM, for a DER SubjectPublicKeyInfo
//   auto server = ca.issue_server("agents.korvan.example");  // certificate and key PEM
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvan::testing::certs {

struct Pair {
  std::string certificate_pem;
  std::string key_pem;
};

// A new private key as PKCS#8 PEM: "P-256" (default), "P-384" or "RSA" (2048 bits).
std::string new_key_pem(const std::string& kind = "P-256");
// The DER SubjectPublicKeyInfo of a PEM private key.
std::vector<uint8_t> public_key_of(const std::string& key_pem);
// The DER of the first certificate in a PEM text.
std::vector<uint8_t> der_of(const std::string& certificate_pem);

// When a certificate is valid, in seconds from now (negative: in the past).
struct Validity {
  long not_before = -86400;
  long not_after = 86400L * 3650;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name);
  // An intermediate CA: its certificate is signed by `parent`.
  TestCa(const std::string& common_name, const TestCa& parent);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // A client certificate for the public key (DER SubjectPublicKeyInfo), signed by this CA.
  std::string issue_for(const std::vector<uint8_t>& public_key_der, const std::string& common_name = "agent") const;
  // A new key and a server certificate for `dns_name` (subject alternative name), signed by this
  // CA.
  Pair issue_server(const std::string& dns_name) const;
  // The same, valid only for `validity`.
  Pair issue_server(const std::string& dns_name, Validity validity) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string cert_pem_;
  std::string key_pem_;
};

// A new key and a server certificate for `dns_name` that signs itself (no CA).
Pair self_signed_server(const std::string& dns_name);

}  // namespace korvan::testing::certs
