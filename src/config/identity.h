// Who this computer is to the management server: the file "identity.json" in the data
// directory.
//
// The agent id is made once (a random version-4 UUID in lower-case hyphenated text) and survives
// restarts and updates; registration marks the identity enrolled with the tenant and secret the
// server gave, and a reset clears the enrolment while keeping the id. The file is written only
// through config::secret_file::write_secret (mode 0600, one rename), pretty-printed with members
// in the order "agent_id", "tenant_id", "enrolled", "enrolled_at", "agent_secret", absent optional
// members left out, and no final newline.
//
// Reading is strict: only "agent_id" is required; a known key given twice, a value of the wrong
// type or anything but white space after the object is an error; null reads as absent; unknown
// keys are ignored.
//
// Synchronous; the record is owned by whoever loaded it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvan::config::identity {

// The refusal of load_or_create when "identity.json" exists but cannot be read: the file is
// left as it is and nothing is written, and the caller must not take up a new identity in its
// place (found with Error::has<UnreadableFile>()).
struct UnreadableFile {};

struct AgentIdentity {
  std::string agent_id;
  std::optional<std::string> tenant_id;
  bool enrolled = false;
  std::optional<int64_t> enrolled_at;
  std::optional<std::string> agent_secret;

  bool operator==(const AgentIdentity&) const = default;

  // Loads "identity.json" from `data_dir`, or starts a new identity when there is none.
  //
  // A file whose content does not parse is logged at WARN ("Could not read agent identity at {}
  // ({}); creating a new one") and replaced by a new identity. A file that exists but cannot be
  // read (permission denied, an I/O error, a link or special file in its place, more than a
  // megabyte) is an UnreadableFile error ("could not read {path}") and nothing is written, so the
  // agent id is never lost to a permission problem. The file is opened without following links
  // and narrowed to 0600 through its descriptor (secret_file::read_tightened). A non-empty `override` that
  // differs from the stored id replaces it. The file is written only when the id changed; a failed
  // write is the error.
  static Result<AgentIdentity> load_or_create(const std::filesystem::path& data_dir,
                                              std::optional<std::string_view> override);
  // The same, except that an identity whose id changed is not written here: `unsaved` is set
  // instead and the caller saves it (save) before the id is used anywhere outside the process.
  static Result<AgentIdentity> load_or_make(const std::filesystem::path& data_dir,
                                            std::optional<std::string_view> override, bool& unsaved);

  // Writes the identity to "identity.json" in `data_dir` (creating the directory).
  Status save(const std::filesystem::path& data_dir) const;

  // Enrolled now: the tenant is replaced (cleared when absent), the secret only when given.
  // The record keeps the changes even when saving fails.
  Status mark_enrolled(const std::filesystem::path& data_dir, std::optional<std::string> tenant,
                       std::optional<std::string> secret);

  // Not enrolled, no tenant, secret or time; the agent id stays.
  Status reset_enrolment(const std::filesystem::path& data_dir);

  // The file's text and back. parse() errors are the JSON reader's own texts.
  static Result<AgentIdentity> parse(std::string_view text);
  std::string to_json() const;
};

// The path of "identity.json" in `data_dir`.
std::filesystem::path identity_path(const std::filesystem::path& data_dir);

// A new random version-4 UUID in lower-case hyphenated form.
std::string new_agent_id();

}  // namespace korvan::config::identity
