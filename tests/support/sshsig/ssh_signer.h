// Release signatures made the way releases are signed: OpenSSH's "ssh-keygen -Y sign" with an
// Ed25519 key generated for the test (no private key is ever kept in the tree).
//
//   testing::SshSigner signer;                       // a fresh key in a temporary directory
//   std::string sig = signer.sign(statement, "releases@korvan.example");
//   update::keys::ReleaseKey key{"korvan-release-a", signer.public_key()};
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/temp_dir.h"

namespace korvan::testing {

class SshSigner {
 public:
  // Generates the key pair; fails the test when ssh-keygen cannot.
  SshSigner();

  // The 32 bytes of the Ed25519 public key.
  const std::array<uint8_t, 32>& public_key() const { return public_key_; }
  // The fingerprint that "ssh-keygen -l" prints for the key ("SHA256:...").
  std::string openssh_fingerprint() const;
  // The armored signature file "ssh-keygen -Y sign -n <name_space>" writes for `data`.
  std::string sign(std::string_view data, std::string_view name_space) const;

 private:
  TempDir dir_;
  std::array<uint8_t, 32> public_key_{};
};

}  // namespace korvan::testing
