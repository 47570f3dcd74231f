// The service configuration, read once from the environment at start and never again, and the
// data-directory rules the command-line tools share with the service.
//
// The service never opens agent.conf itself: its launch wrapper exports the file's assignments
// into the environment. Settings are QUILLMAR_* variables; a variable that is unset or not valid
// UTF-8 counts as absent, and no value is ever reported as wrong (each problem becomes a default
// or a logged warning).
//
//   auto cfg = config::Config::from_env();   // also loads or creates identity.json
//   cfg.server_url                           // "https://agents.example:50051"
//
// The command-line tools, which run without the service's environment, find the data directory
// with resolve_data_dir(): QUILLMAR_DATA_DIR when set and not blank, else the first data-directory
// line of the layout's settings files (the other layout's files only when none of its own exists,
// with a warning), else the per-user default.
//
// Everything here is synchronous with no state of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/identity.h"

namespace korvan::config {

struct TlsConfig {
  bool enabled = false;
  std::optional<std::filesystem::path> ca_cert;  // QUILLMAR_TLS_CA_CERT
  std::optional<std::filesystem::path> cert;     // QUILLMAR_TLS_CERT, the shared certificate
  std::optional<std::filesystem::path> key;      // QUILLMAR_TLS_KEY, the shared key

  // Whether the shared pair is configured and present: both paths set and not blank, and both
  // (trimmed) name regular files, links followed.
  bool has_shared_certificate() const;
};

struct Config {
  identity::AgentIdentity identity;
  std::string server_url;  // "{scheme}://{host}:{port}", nothing added or checked
  std::string agent_id;    // a copy of identity.agent_id
  std::filesystem::path data_dir;
  uint64_t max_buffered_metrics = 1000;
  std::string update_url;  // empty: no updates and no share codes
  TlsConfig tls;
  std::optional<std::string> pairing_token;
  std::optional<std::filesystem::path> pairing_token_file;
  // Set when identity.json exists but cannot be read (identity::UnreadableFile): `identity` and
  // `agent_id` are then empty and must not be used; nothing was written. The service waits and
  // calls retry_identity() until this is cleared, so the computer never enrols as a new agent
  // because its identity file was briefly out of reach.
  std::optional<Error> identity_unreadable;
  // Set by from_env(IdentitySaving::deferred) when the identity was made or its id changed and
  // identity.json has not been written: the caller saves `identity` before the agent id leaves
  // the process.
  bool identity_unsaved = false;

  enum class IdentitySaving { now, deferred };

  // Builds the configuration from the environment, loading or creating the agent identity on the
  // way (an identity that cannot be saved is logged at WARN "Could not persist agent identity:
  // {}" and held in memory only; one that exists but cannot be read sets identity_unreadable).
  // Never fails.
  // With IdentitySaving::deferred a new or changed identity is not written (identity_unsaved);
  // the service writes it while its start-up pause runs.
  static Config from_env(IdentitySaving saving = IdentitySaving::now);

  // Loads the identity again (with the same agent-id override) after identity_unreadable was
  // set; true when `identity` and `agent_id` are now usable. Nothing is logged here.
  bool retry_identity();
};

// The value of an environment variable, or none when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const char* name);

// A switch: on for "true" in any letter case, or exactly "1".
bool switch_on(std::string_view value);

// An unsigned decimal count: an optional "+", then ASCII digits only, fitting 64 bits.
std::optional<uint64_t> parse_count(std::string_view text);

// The pairing-token file: its UTF-8 text trimmed; none when that is empty. A read failure (text
// that is not UTF-8 included) is the error.
Result<std::optional<std::string>> read_token_file(const std::filesystem::path& path);

// The per-user default data directory: "{korvan|quillmar}" in the user's data directory, which
// is $XDG_DATA_HOME when that is an absolute path, else ".local/share" in the home directory
// ("." in its place when there is no home).
std::filesystem::path default_data_dir();

// The data directory as the command-line tools use it (see the file comment).
std::filesystem::path resolve_data_dir();

// The first data-directory value among the layout's own settings files when one of them exists;
// otherwise among the other layout's, logging WARN "No settings file of this agent's install
// layout ({}); using {} instead" when one is found there.
std::optional<std::string> data_dir_from_files(const std::vector<std::filesystem::path>& own,
                                               const std::vector<std::filesystem::path>& other);

// The first non-empty QUILLMAR_DATA_DIR= line of one settings file (trimmed, surrounding double
// quotes removed); none when the file is missing, unreadable or not UTF-8.
std::optional<std::string> data_dir_from_one_file(const std::filesystem::path& path);

}  // namespace korvan::config
