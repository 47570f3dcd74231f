// The steps between an update offer and a release ready to run: where this process stages, the
// checks of an offer before and after its signed statement is judged, the memory keys of offers,
// the hand-off to the root promotion step, the self-swap of the installed binaries and the
// clean-up of staging left-overs.
//
// Two ways end a staging. When the service may write the directory of the running binary it
// stages there ("in place"): the downloaded files are checked once more and moved over the
// installed ones (complete_swap). Otherwise it stages in the pending directory and hands the
// release to the root step (write_deferred), "pending-update" written last: its appearance
// starts the root job.
//
// Names in the staging directory (version "x.y.z"): "quillmar-agent-{v}.new",
// "quillmar-session-helper-{v}.new", "release-{v}.statement", "release-{v}.statement.sig",
// "pending-update", and any of these with ".part" while being written.
//
// Only the update tick calls these, one at a time; nothing here keeps state or takes locks.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "update/keys.h"
#include "update/manifest.h"
#include "update/release.h"
#include "update/url.h"

namespace korvan::update {

// Puts `fresh` in place of `target`: the target gets a second name, its name with the extension
// "old" (an earlier file there is removed first), then `fresh` is renamed over the target, so the
// target's name never goes missing; when that fails the old file is left as it was. Gives the
// set-aside path, or nothing when no file was at the target yet (`fresh` is then simply moved
// there). Errors: "moving {} aside", "moving the new binary into place", each over the system
// error.
Result<std::optional<std::filesystem::path>> swap_in(const std::filesystem::path& target,
                                                     const std::filesystem::path& fresh);

// The pending directory: QUILLMAR_UPDATE_STAGING_DIR as given when it is set, else
// QUILLMAR_DATA_DIR joined with "updates" when that is set, else the layout's root staging
// directory. Never fails.
std::filesystem::path pending_dir();

// Where a process running `exe` stages: the binary's own directory when an empty probe file can
// be created there (it is removed at once), else pending_dir(). Fails only with "the running
// binary has no parent directory".
Result<std::filesystem::path> staging_dir(const std::filesystem::path& exe);

namespace stage {

// Runs a candidate binary with "--version" under a time limit (child::run_candidate_version).
using VersionRunner = std::function<std::expected<void, release::Refusal>(
    const std::filesystem::path&, const release::Version&, std::chrono::nanoseconds)>;

// How this process stages.
struct Layout {
  std::filesystem::path executable;
  std::filesystem::path staging_dir;
  std::filesystem::path data_dir;
  VersionRunner run_version;
  bool in_place = false;

  // The layout of this process: its launch path (layout::launch_path) through for_executable.
  // Refusal "io": "locating the running binary: {}".
  static std::expected<Layout, release::Refusal> for_this_process(std::filesystem::path data_dir);
  // The layout of a process running `executable`. Refusal "io": "the running binary has no
  // parent directory".
  static std::expected<Layout, release::Refusal> for_executable(std::filesystem::path executable,
                                                                std::filesystem::path data_dir);
};

// Whether two paths name the same directory component by component ("a//b" and "a/./b" are "a/b").
bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace stage

// Logs a WARN when staging is not in place and its directory is not the layout's root staging
// directory (which the root step alone promotes from). Repeats at every staging.
void warn_if_staging_moved(const stage::Layout& layout);

namespace stage {

// One downloaded file waiting to be used.
struct StagedFile {
  std::filesystem::path staged;
  std::filesystem::path target;
  release::FileSpec entry;
};

// A complete staged release.
struct PendingSwap {
  std::string key;  // the judged key
  StagedFile agent;
  std::filesystem::path data_dir;
  std::optional<StagedFile> helper;
  release::Version version;
};

// Why a staging did not start or finish.
struct StageError {
  enum class Kind { Refused, NotDue, AwaitingRoot };
  Kind kind;
  std::optional<release::Version> version;
  std::optional<release::Refusal> refusal;  // Refused
  std::string code;                         // NotDue: the remembered refusal code

  static StageError refused(std::optional<release::Version> v, release::Refusal r) {
    return {Kind::Refused, v, std::move(r), {}};
  }
  static StageError not_due(std::optional<release::Version> v, std::string code) {
    return {Kind::NotDue, v, std::nullopt, std::move(code)};
  }
  static StageError awaiting_root(release::Version v) { return {Kind::AwaitingRoot, v, std::nullopt, {}}; }

  // "agent {v} refused: {refusal}", "agent {v} was refused before ({code}) and is not due another
  // look yet", "agent {v} is staged and waiting for the root step"; "-" for no version.
  std::string to_string() const;
};

// The form of an offer: a strict version, download paths that stay on the update server, and a
// helper hash and helper path given together. Refusal "malformed-offer".
std::expected<release::Version, release::Refusal> validate_offer(const AvailableUpdate& offer, const url::Url& base);

// The signed statement of the offer judged against the trusted keys, then the offer's hashes
// against the signed ones.
std::expected<release::Accepted, release::Refusal> judge_offer(const AvailableUpdate& offer,
                                                               const release::Version& offered,
                                                               const std::vector<keys::ReleaseKey>& keys,
                                                               std::string_view platform,
                                                               const release::Version& running);

// The memory key of a valid offer; blind to the case of its hashes.
std::string offer_key(const AvailableUpdate& offer, const release::Version& version);
// The memory key of an offer that validate_offer refused: every field as sent, length-prefixed.
std::string malformed_offer_key(const AvailableUpdate& offer);

// The hand-off to the root step: statement, signatures, then "pending-update" in `staging_dir`,
// then the "update-staged" marker in the data directory (a marker failure is only logged).
// Refusal "io".
std::expected<void, release::Refusal> write_deferred(const std::filesystem::path& staging_dir,
                                                     const PendingSwap& swap, std::string_view statement,
                                                     std::string_view signatures);

// The staged file read again (a regular file, at most its size + 1 bytes) and checked against
// its entry.
std::expected<void, release::Refusal> recheck(const StagedFile& file);

// Both staged files re-checked, then the agent swapped in (a refusal "io" when it cannot be),
// then the helper (a failure is a WARN, and the staged helper is removed; a helper the release
// brings for the first time is installed). Gives where the previous agent binary is kept (empty
// when there was none).
std::expected<std::filesystem::path, release::Refusal> complete_swap(const PendingSwap& swap);

// Removes "pending-update", then every entry is_staging_leftover accepts.
void clean_staging(const std::filesystem::path& staging_dir);

bool is_staging_leftover(std::string_view name);

// The names of the downloaded files.
std::string agent_file_name(const release::Version& version);
std::string helper_file_name(const release::Version& version);

}  // namespace stage
}  // namespace korvan::update
