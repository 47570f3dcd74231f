// The root certificates the management server distributes, trusted in addition to the
// configured CA file from the next connection on.
//
// A set is 1 to 8 certificates in at most 65536 bytes of PEM text. Its version is the SHA-256
// over the DER certificates sorted by their bytes and concatenated, in lower-case hex, so the
// server and the agent compute the same version whatever the order the certificates came in.
//
// The set is kept in "server-roots.pem" in the data directory, bound to the certificates of the
// CA file it was taken under: the first line is "# korvan-ca: {name}\n", where the name is the
// same kind of digest over the CA file's certificates (anchors_named), and the received text
// follows unchanged. A kept set whose first line names another CA set is not used. The file is
// written only through config::secret_file::write_secret.
//
// Every operation returns its error and logs nothing; config::machine_key::MachineIdentity
// decides when sets are loaded, taken and stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvan::config::server_roots {

inline constexpr size_t kMaxBytes = 65536;
inline constexpr size_t kMaxRoots = 8;

struct ServerRoots {
  std::string pem;      // exactly as received
  std::string version;  // 64 lower-case hex digits

  bool operator==(const ServerRoots&) const = default;

  // Checks a received set, in this order: its size ("{} bytes of roots; more than {} is not a
  // set of roots"), each PEM item ("the roots are not PEM", "the roots hold something that is
  // not a certificate", "a root cannot be trusted: {}"), the count ("no certificates among the
  // roots", "{} roots; at most {}"), then duplicates ("the same root appears twice").
  static Result<ServerRoots> parse(std::string_view pem);

  // The set kept in `data_dir` under the CA file named `ca_name`: none when there is no file;
  // errors "could not read {}", "{} was kept for another ca file than this agent's" and "{}
  // cannot be used" (wrapping the parse error).
  static Result<std::optional<ServerRoots>> load(const std::filesystem::path& data_dir, std::string_view ca_name);

  // Writes the header line and the set to "server-roots.pem" in `data_dir`.
  Status store(const std::filesystem::path& data_dir, std::string_view ca_name) const;
};

// The version of a list of DER certificates (sorted in place); "the same root appears twice"
// when two are equal.
Result<std::string> version_of(std::vector<std::vector<uint8_t>>& certificates);

// The name of a CA file's certificate set: the version of its distinct certificates (items that
// do not decode and items that are not certificates are skipped); none without a certificate.
std::optional<std::string> anchors_named(std::string_view ca_bytes);

// "server-roots.pem" in `data_dir`.
std::filesystem::path roots_path(const std::filesystem::path& data_dir);

}  // namespace korvan::config::server_roots
