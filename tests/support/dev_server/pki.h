// Test certificates made with OpenSSL when a development server starts: a CA, a server
// certificate for the TLS server name the agent pins, and a shared client certificate pair,
// all P-256 keys signed by the CA. Nothing is read from or written to disk unless asked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvan::testing {

struct TestPki {
  std::string ca_pem;
  std::string ca_key_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  // The shared client certificate pair an installation may carry.
  std::string client_cert_pem;
  std::string client_key_pem;

  // A fresh CA and the certificates it signs. The server certificate names `server_name`,
  // "localhost" and 127.0.0.1.
  static Result<TestPki> generate(std::string_view server_name);

  // A client certificate issued by the CA for the public key `public_key_der` (a DER
  // SubjectPublicKeyInfo, as registration sends it), with the given common name.
  Result<std::string> issue_client_certificate(std::string_view public_key_der,
                                               std::string_view common_name) const;

  // Writes ca.pem, server.pem, server-key.pem, client.pem and client-key.pem into `dir`
  // (which must exist); keys mode 0600.
  Status write_to(const std::filesystem::path& dir) const;
};

}  // namespace korvan::testing
