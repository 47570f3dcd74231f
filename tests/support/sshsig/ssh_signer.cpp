#include "sshsig/ssh_signer.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "base/text.h"
#include "process/run_program.h"
#include "update/keys.h"

namespace korvan::testing {

namespace {

const char* const kSshKeygen = "/usr/bin/ssh-keygen";

}  // namespace

SshSigner::SshSigner() {
  auto made = run_program(kSshKeygen, {"-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", (dir_ / "key").string()});
  EXPECT_EQ(made.status, 0) << made.err;
  std::istringstream pub(read_file(dir_ / "key.pub"));
  std::string type, blob_text;
  pub >> type >> blob_text;
  EXPECT_EQ(type, "ssh-ed25519");
  auto blob = text::base64_decode(blob_text);
  EXPECT_TRUE(blob.has_value());
  if (!blob) return;
  auto key = update::keys::parse_public_key_blob(*blob);
  EXPECT_TRUE(key.has_value()) << (key ? "" : key.error());
  if (key) public_key_ = *key;
}

std::string SshSigner::openssh_fingerprint() const {
  auto listed = run_program(kSshKeygen, {"-l", "-E", "sha256", "-f", (dir_ / "key.pub").string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // "256 SHA256:... test (ED25519)"
  std::istringstream line(listed.out);
  std::string bits, fingerprint;
  line >> bits >> fingerprint;
  return fingerprint;
}

std::string SshSigner::sign(std::string_view data, std::string_view name_space) const {
  const auto message = dir_ / "message";
  std::filesystem::remove(dir_ / "message.sig");
  write_file(message, data);
  auto signed_ = run_program(kSshKeygen, {"-Y", "sign", "-q", "-f", (dir_ / "key").string(), "-n",
                                          std::string(name_space), message.string()});
  EXPECT_EQ(signed_.status, 0) << signed_.err;
  return read_file(dir_ / "message.sig");
}

}  // namespace korvan::testing
