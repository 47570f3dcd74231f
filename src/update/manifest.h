// The update manifest: the update API's answer to an update check when a release is offered.
//
//   {"version": "0.1.130", "sha256": "<hex>", "size": 123, "mandatory": false,
//    "downloadUrl": "/downloads/agent", "statement": "<base64>", "statementSig": "<base64>",
//    "helperSha256": "<hex>", "helperDownloadUrl": "/downloads/helper"}
//
// Unknown keys are ignored, a known key given twice is refused, "version" and "sha256" are
// required. "statement" and "statementSig" are canonical standard base64 (or null). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvan::update {

struct AvailableUpdate {
  std::string version;
  std::string sha256;
  uint64_t size = 0;
  bool mandatory = false;
  std::string download_url;
  std::optional<std::string> statement;      // decoded bytes
  std::optional<std::string> statement_sig;  // decoded bytes
  std::optional<std::string> helper_sha256;
  std::optional<std::string> helper_download_url;

  // The JSON reader's error (missing, repeated or mistyped keys; a base64 text that does not
  // decode, with the decoder's description).
  static Result<AvailableUpdate> parse(std::string_view json);
  bool operator==(const AvailableUpdate&) const = default;
};

}  // namespace korvan::update
