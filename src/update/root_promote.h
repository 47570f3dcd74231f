// The body of the root promotion step: from a "pending-update" record in the root staging
// directory to the installed programs and the one-line "promotion-result" the service reads.
//
// It trusts nothing the service account could have written. Every directory on the way to the
// staging directory must belong to the layout's owner or to the staging directory's own owner and
// be writable by neither group nor others; the record is renamed to "pending-update.taken" as
// soon as it is found (a record that is not a plain file is removed); the staged statement is
// judged again against the release keys; the staged programs are read by size and SHA-256
// against it; the agent is installed (with a trial run), then the session helper; the outcome is
// recorded; and the taken record and the staged files of the record's version are removed,
// promoted or refused. Refusals found before the record is opened write no result and leave
// every file in place.
//
// A step stopped anywhere (a kill, a power cut) leaves the installed programs whole, and the next
// start finishes it from the taken record when no new record has come: the release is checked
// again from the start, and an agent already swapped in (the next start then runs the new agent,
// whose own version is the staged one) is taken as in place when it is byte for byte the signed
// one.
//
//   auto env = unix::RootEnv::from_process();
//   auto outcome = unix::promote_with(layout, "korvan-agent", running, keys, unix::Budget::start_now(),
//                                     env, unix::NoCodeSigning());
//
// Synchronous, on the calling thread (child runs add their own output readers). Writes the
// loader warning and a failure to record the outcome on standard error.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "update/keys.h"
#include "update/record.h"
#include "update/release.h"
#include "update/root_files.h"
#include "update/root_install.h"
#include "update/root_signing.h"

namespace korvan::update::root::unix {

// What the step found in its own environment; no other value is kept.
struct RootEnv {
  std::vector<std::string> loader_vars;  // names that change how a program is loaded, byte order
  std::optional<std::filesystem::path> staging_override;   // QUILLMAR_UPDATE_STAGING_DIR
  std::optional<std::filesystem::path> data_dir_override;  // QUILLMAR_DATA_DIR

  // From `environ`: every name beginning with "LD_", GCONV_PATH, and names of five or more
  // characters beginning with "DYLD_" are loader variables.
  static RootEnv from_process();
  // The same from a list of "NAME=value" entries (the environment's own form).
  static RootEnv from_entries(std::span<const std::string> entries);
  // from_process without the two overrides.
  static RootEnv for_rehearsal();
};

// What became of the session helper of an installed release.
struct HelperOutcome {
  enum Kind { NotInRelease, Updated, NotInstalled };
  Kind kind = NotInRelease;
  std::string text;  // NotInstalled: the refusal's display form ("{code}" or "{code}: {detail}")
  bool operator==(const HelperOutcome&) const = default;
};

struct NothingStaged {};
struct Installed {
  std::optional<std::string> key;
  release::Version version;
  HelperOutcome helper;
};
struct Rejected {
  std::optional<std::string> key;
  std::optional<release::Version> version;
  release::Refusal refusal;
};
using Promotion = std::variant<NothingStaged, Installed, Rejected>;

// The staged file names of a version.
std::string statement_name(const release::Version& version);
std::string signature_name(const release::Version& version);
std::string staged_agent_name(const release::Version& version);
std::string staged_helper_name(const release::Version& version);

inline constexpr std::string_view kPendingUpdate = "pending-update";
// Where a record lies while a promotion acts on it.
inline constexpr std::string_view kTakenUpdate = "pending-update.taken";
inline constexpr std::string_view kPromotionResult = "promotion-result";

// One promotion. `agent_name` is the installed agent's file name in `layout.bin_dir`, `installed`
// the running program's version. `steps` is told of each file changed (tests only).
Promotion promote_with(const RootLayout& layout, std::string_view agent_name, const release::Version& installed,
                       std::span<const keys::ReleaseKey> keys, const Budget& budget, const RootEnv& env,
                       const CodeSigning& signing, FileSteps* steps = nullptr);

// Judges and installs the staged `version`.
std::expected<HelperOutcome, release::Refusal> promote_version(const RootLayout& layout, int staging_fd,
                                                               std::string_view agent_name,
                                                               const release::Version& version,
                                                               const release::Version& installed,
                                                               std::span<const keys::ReleaseKey> keys,
                                                               const Budget& budget, const CodeSigning& signing,
                                                               FileSteps* steps = nullptr);

// Writes "promotion-result": the whole record under "promotion-result.part" (0600 while written,
// then 0644), renamed into place, so a reader finds the earlier record, none or this one. A
// failure is only printed.
void write_result(int staging_fd, const record::PromotionResult& result, bool loader_flag,
                  FileSteps* steps = nullptr);

// Unlinks the four staged names of `version`; missing or stuck names are skipped.
void remove_staged(int staging_fd, const release::Version& version, FileSteps* steps = nullptr);

}  // namespace korvan::update::root::unix
