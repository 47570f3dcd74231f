// The small text records through which the service and the root promotion step hand an update
// to each other, and the keys the update memory files releases and offers under.
//
//   update-staged     (data directory)          "staged {version} {key}\n"
//   pending-update    (root staging directory)  version, agent hash, agent path, [helper hash,
//                                               helper path,] "key {key}", one per line
//   promotion-result  (root staging directory)  "promoted {version} {key|-}[ env-warning]\n" or
//                     "refused {version|-} {code} {class} {key|-}[ env-warning]\n"
//
// These are stored data read by another process: never change a form. Readers are strict; every
// refusal is "malformed-record" with a detail beginning with the record's file name. The
// promotion-result writer never writes a field its reader would refuse. A key is exactly 64
// lower-case hexadecimal digits. Everything here is pure.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "update/release.h"

namespace korvan::update::record {

// Exactly 64 characters from "0"-"9" and "a"-"f".
bool is_key(std::string_view text);

// The staged-update marker; its writer forms the line "staged {version} {key}\n" itself.
struct StagedMarker {
  release::Version version;
  std::string key;
  static std::expected<StagedMarker, release::Refusal> parse(std::string_view bytes);
  bool operator==(const StagedMarker&) const = default;
};

// What parse_record reads of the pending-update record.
struct PendingUpdate {
  release::Version version;
  std::optional<std::string> key;
  bool operator==(const PendingUpdate&) const = default;
};

// A staged file named by the pending-update record: its SHA-256 in lower-case hex and its path.
struct StagedFile {
  std::string sha256_hex;
  std::filesystem::path path;
};

std::string render_record(const release::Version& version, std::string_view agent_sha256_hex,
                          const std::filesystem::path& agent_path, const std::optional<StagedFile>& helper,
                          std::string_view key);
// Only the version and the key line are read; the other lines are ignored.
std::expected<PendingUpdate, release::Refusal> parse_record(std::string_view bytes);

// The root step's outcome.
struct Promoted {
  release::Version version;
  std::optional<std::string> key;
  bool operator==(const Promoted&) const = default;
};
struct Refused {
  std::optional<release::Version> version;
  std::string code;  // a refusal code; one unknown to this build is kept as it came
  release::RefusalClass refusal_class = release::RefusalClass::Permanent;
  std::optional<std::string> key;
  bool operator==(const Refused&) const = default;
};

struct ParsedPromotion;

struct PromotionResult {
  std::variant<Promoted, Refused> outcome;

  // One line ended by a newline; " env-warning" before the newline when `env_warning` is set
  // (the root step ran with loader variables in its environment).
  std::string render(bool env_warning) const;
  static std::expected<ParsedPromotion, release::Refusal> parse(std::string_view bytes);
  static PromotionResult refused(const std::optional<release::Version>& version, const release::Refusal& refusal,
                                 const std::optional<std::string>& key);
  bool operator==(const PromotionResult&) const = default;
};

struct ParsedPromotion {
  PromotionResult result;
  bool env_warning = false;
};

// The key of a judged release: SHA-256 over a header (version, agent hash, helper hash, the
// accepted key's fingerprint, the statement's length) and the statement. The signature file is
// not part of it.
std::string judged_key(const release::Accepted& accepted, std::string_view statement);
// The key of an offer: SHA-256 over a header (version, the hash texts as given, the statement's
// length), the statement and the signatures.
std::string memory_key(const release::Version& version, std::string_view agent_hash,
                       const std::optional<std::string>& helper_hash, std::string_view statement,
                       std::string_view signatures);

}  // namespace korvan::update::record
