// Releases and offers made in the tests: small shell programs as release files, statements
// signed with "ssh-keygen -Y sign" under keys made for the test, and the manifests that offer them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/openssl.h"
#include "base/text.h"
#include "build_config.h"
#include "sshsig/ssh_signer.h"
#include "update/keys.h"
#include "update/manifest.h"
#include "update/updater.h"

namespace korvan::update::testing {

inline std::string sha256_of(std::string_view bytes) {
  return openssl::sha256_hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// A program that answers "--version" (and everything else) with one line.
inline std::string program_printing(std::string_view version) {
  return fmt::format("#!/bin/sh\necho korvan-agent {}\n", version);
}

struct ReleaseFiles {
  std::string version;
  std::string agent;
  std::optional<std::string> helper;
  std::string statement;
  std::string signatures;
};

inline std::string statement_for(std::string_view version, std::string_view agent,
                                 const std::optional<std::string>& helper,
                                 std::string_view platform = release::kPlatform) {
  std::string out = fmt::format("korvan-release 1\nversion {}\nplatform {}\nfile agent quillmar-agent {} {}\n", version,
                                platform, sha256_of(agent), agent.size());
  if (helper) {
    out += fmt::format("file session-helper quillmar-session-helper {} {}\n", sha256_of(*helper), helper->size());
  }
  return out;
}

inline ReleaseFiles make_release(const korvan::testing::SshSigner& signer, std::string_view version,
                                 std::optional<std::string> helper = std::nullopt,
                                 std::optional<std::string> agent = std::nullopt) {
  ReleaseFiles r;
  r.version = std::string(version);
  r.agent = agent ? *agent : program_printing(version);
  r.helper = std::move(helper);
  r.statement = statement_for(version, r.agent, r.helper);
  r.signatures = signer.sign(r.statement, build::kReleaseSignatureNamespace);
  return r;
}

inline AvailableUpdate offer_for(const ReleaseFiles& r, std::string agent_path = "/files/agent",
                                 std::string helper_path = "/files/helper") {
  AvailableUpdate offer;
  offer.version = r.version;
  offer.sha256 = sha256_of(r.agent);
  offer.size = r.agent.size();
  offer.download_url = std::move(agent_path);
  offer.statement = r.statement;
  offer.statement_sig = r.signatures;
  if (r.helper) {
    offer.helper_sha256 = sha256_of(*r.helper);
    offer.helper_download_url = std::move(helper_path);
  }
  return offer;
}

// The manifest the update API sends for an offer.
inline std::string manifest_of(const AvailableUpdate& offer) {
  json::Value v = json::Value::object();
  v["version"] = offer.version;
  v["sha256"] = offer.sha256;
  v["size"] = offer.size;
  v["mandatory"] = offer.mandatory;
  v["downloadUrl"] = offer.download_url;
  if (offer.statement) v["statement"] = text::base64_encode(*offer.statement);
  if (offer.statement_sig) v["statementSig"] = text::base64_encode(*offer.statement_sig);
  if (offer.helper_sha256) v["helperSha256"] = *offer.helper_sha256;
  if (offer.helper_download_url) v["helperDownloadUrl"] = *offer.helper_download_url;
  return json::compact(v);
}

inline std::vector<keys::ReleaseKey> keys_of(const korvan::testing::SshSigner& a,
                                             const korvan::testing::SshSigner& b) {
  return {keys::ReleaseKey{"korvan-release-a", a.public_key()}, keys::ReleaseKey{"korvan-release-b", b.public_key()}};
}

}  // namespace korvan::update::testing
