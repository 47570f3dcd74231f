// "--verify-update": whether this very build would accept a release, for administrators and
// release pipelines.
//
//   korvan-agent --verify-update --self-test [--expect-keys FP,FP]
//       prints what the build trusts (five "name=value" lines); with a list, 1 unless the build's
//       key fingerprints are exactly the listed ones
//   korvan-agent --verify-update DIR [--rehearse]
//       judges a release directory as an offer of it would be judged (statement, signatures,
//       platform, version, every listed file, the candidate's own "--version"), prints
//       "accept {version} key={name}" or "refuse {code} {detail}", and with --rehearse tries the
//       whole root promotion on a private copy (root/rehearse)
//
// Exit codes: 0 accepted (and rehearsed) or self-test passed; 1 refused; 2 unusable arguments
// (the message and the usage lines on standard error). Nothing outside a private directory is
// written; the release directory is only read, and the candidate runs from the private copy.
// Synchronous.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "update/keys.h"
#include "update/release.h"
#include "update/root_signing.h"

namespace korvan::update::verify_cli {

// What a successful verify() read and accepted.
struct Verified {
  release::Accepted accepted;
  std::string statement;
  std::string signature;
  std::string agent;
  std::optional<std::string> helper;
};

// Runs a candidate with "--version" (child::run_candidate_version in the product).
using CandidateRunner = std::function<std::expected<void, release::Refusal>(
    const std::filesystem::path&, const release::Version&, std::chrono::nanoseconds)>;

// The longest the candidate's "--version" may run.
inline constexpr std::chrono::seconds kCandidateLimit{30};

// A directory made for one verification, "quillmar-verify-{pid}-{nanos}-{n}" in the temporary
// directory, removed with everything in it when dropped. It is made by one exclusive mkdir of
// mode 0700: a name that already exists (a link included) is an error, never used.
class PrivateDir {
 public:
  static Result<PrivateDir> create();
  PrivateDir(PrivateDir&& other) noexcept;
  PrivateDir& operator=(PrivateDir&&) = delete;
  PrivateDir(const PrivateDir&) = delete;
  ~PrivateDir();

  const std::filesystem::path& path() const { return path_; }

  // The exclusive mkdir (mode 0700, set again against the umask) of `path` itself; create() gives
  // it the next name in the temporary directory. The system error.
  static Result<PrivateDir> create_at(const std::filesystem::path& path);

 private:
  explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// At most 16385 bytes of the file at `path` (links followed); `missing` when it does not exist;
// "io" "reading {path}: {error}" otherwise.
std::expected<std::string, release::Refusal> read_release_file(const std::filesystem::path& path,
                                                               release::Refusal missing);

// Judges the release directory `dir`: its statement and signatures against `keys`, `platform` and
// `running`; each listed file against its size and SHA-256; then the agent copied into a
// PrivateDir and run with `runner`. Refusals: "no-statement", judge()'s, "io" ("reading {path}:
// {error}", "making a private directory: {error}", "copying the candidate: {error}"),
// check_bytes()'s, and the runner's.
std::expected<Verified, release::Refusal> verify(const std::filesystem::path& dir,
                                                 std::span<const keys::ReleaseKey> keys, std::string_view platform,
                                                 const release::Version& running, const CandidateRunner& runner);

// The command with the arguments after "--verify-update", judging with the built-in keys.
int run(std::span<const std::string> args);
// The same with the keys to trust and the code-signing check the rehearsal uses.
int run(std::span<const std::string> args, std::span<const keys::ReleaseKey> keys,
        const root::unix::CodeSigning& signing = root::unix::NoCodeSigning());

}  // namespace korvan::update::verify_cli
