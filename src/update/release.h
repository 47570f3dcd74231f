// What the self-update code judges releases with: release versions, file roles, the files a
// release lists, the refusals with their stable codes, the cleaning of outside texts, and the
// signed release statement with its SSHSIG signature file.
//
// A release statement is a short ASCII text:
//
//   korvan-release 1
//   version 0.1.130
//   platform linux-amd64
//   file agent quillmar-agent <sha256 hex> <size>
//   file session-helper quillmar-session-helper <sha256 hex> <size>      (optional)
//
// and travels with a signature file of one to eight "ssh-keygen -Y sign" blocks made in the
// namespace build::kReleaseSignatureNamespace. A release is accepted only through judge():
//
//   auto accepted = release::judge(statement, signature, keys::release_keys(),
//                                  release::kPlatform, running, offered);
//   if (!accepted) return fail(accepted.error().to_error());
//
// Refusal codes are stored data (update memory, promotion results, the `last` report value):
// never change a code, a class or the order of the kinds.
//
// Everything here is pure (no files, network or clock) and may run on any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "update/keys.h"

namespace korvan::update::release {

// The platform this build runs on, as a release names it: the update check asks for it and a
// release is accepted only when its statement names it. A build for an architecture no release
// is made for has no platform to name, so it does not compile rather than accept another's.
#if defined(__x86_64__)
inline constexpr std::string_view kPlatform = "linux-amd64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-arm64";
#else
#error "no release platform is named for this architecture"
#endif
// The first line of every release statement; its last word is the statement format.
inline constexpr std::string_view kStatementHeader = "korvan-release 1";
// The statement and the signature file are each at most this many bytes.
inline constexpr size_t kMaxReleaseFileBytes = 16384;
// Sizes a statement may list: 1 to 256 MiB.
inline constexpr uint64_t kMaxFileSize = 268'435'456;
// Signature blocks read from one signature file; later ones are never looked at.
inline constexpr size_t kMaxSignatureBlocks = 8;

// Outside text made fit to show, log or store: at most `limit` characters (not bytes), each
// control character (below U+0020, U+007F to U+009F) as "?", and "..." after a text that was
// cut. Invalid UTF-8 is read lossily.
std::string printable(std::string_view text, size_t limit);

// A release version: three unsigned 32-bit numbers, compared in order.
struct Version {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  auto operator<=>(const Version&) const = default;

  // The strict text form: three decimal parts separated by ".", no sign, no leading zero (but
  // "0" itself), no suffix or prefix, each at most 4294967295.
  static std::optional<Version> parse_strict(std::string_view text);
  // parse_strict, failing with the offending text cleaned by printable() to 40 characters.
  static Result<Version> from_string(std::string_view text);

  // "{major}.{minor}.{patch}".
  std::string to_string() const;
};
std::ostream& operator<<(std::ostream& out, const Version& v);  // the debugging form

// The role of a file in a release.
class Role {
 public:
  enum Value : uint8_t { Agent, SessionHelper };
  constexpr Role(Value v) : value_(v) {}  // NOLINT: a Role is its value
  constexpr operator Value() const { return value_; }

  // "agent" and "session-helper", byte for byte; nothing for any other text.
  static std::optional<Role> from_token(std::string_view token);
  std::string_view token() const;
  // The only file name a statement may give a file of this role.
  std::string_view file_name() const;

 private:
  Value value_;
};

// Whether a refusal can change when the same release is looked at again.
class RefusalClass {
 public:
  enum Value : uint8_t { Permanent, Transient };
  constexpr RefusalClass(Value v) : value_(v) {}  // NOLINT: a RefusalClass is its value
  constexpr operator Value() const { return value_; }

  // "permanent" and "transient" exactly; nothing otherwise.
  static std::optional<RefusalClass> from_token(std::string_view token);
  std::string_view token() const;

 private:
  Value value_;
};

// One file of a release as the signed statement lists it.
struct FileSpec {
  std::string name;
  std::array<uint8_t, 32> sha256{};
  uint64_t size = 0;

  bool operator==(const FileSpec&) const = default;
  // 64 lower-case hexadecimal digits.
  std::string sha256_hex() const;
};

// Why a release, an offer or a staged update is refused. The kinds are numbered in this fixed
// order; each has a wire code and a class (see code() and refusal_class()).
class Refusal {
 public:
  enum Kind : uint8_t {
    BadSignature,           // text
    UntrustedKey,           // text: the key's fingerprint
    MalformedStatement,     // text
    UnknownCritical,        // text: the keyword
    WrongPlatform,          // text
    NotNewer,               // versions: version, running
    VersionMismatch,        // versions: signed, offered
    MissingAgent,           // nothing
    ShaMismatch,            // text
    SizeMismatch,           // text
    HelperMismatch,         // text
    WrongVersionOutput,     // text
    MalformedOffer,         // text
    NoStatement,            // nothing
    Oversized,              // text
    CandidateTimeout,       // nothing
    CandidateSpawn,         // text
    CandidateFailed,        // text
    Io,                     // text
    StagingUnsafe,          // text
    MalformedRecord,        // text
    PromotionMissing,       // one version
    BudgetExceeded,         // text
    Authenticode,           // text
    AuthenticodeUnchecked,  // text
    AuthenticodeTimeout,    // nothing
  };
  static constexpr size_t kKinds = 26;

  // A refusal that carries a text (or nothing: the kinds that carry nothing ignore `text`).
  // The three kinds that carry versions are made with their own functions below.
  explicit Refusal(Kind kind, std::string text = {});
  static Refusal not_newer(Version version, Version running);
  static Refusal version_mismatch(Version signed_version, Version offered);
  static Refusal promotion_missing(Version version);

  Kind kind() const { return kind_; }
  // The stored wire code, for example "bad-signature".
  std::string_view code() const { return code_of(kind_); }
  RefusalClass refusal_class() const { return class_of(kind_); }
  // The carried text; for the version kinds their sentence; empty for the kinds without data.
  std::string detail() const;
  // The code alone when the detail is empty, else "{code}: {detail}".
  std::string to_string() const;
  // An Error with to_string() as its message that carries this refusal (Error::find<Refusal>).
  Error to_error() const;

  // The carried versions (NotNewer: version, running; VersionMismatch: signed, offered;
  // PromotionMissing: the first). Zero for the other kinds.
  const Version& first_version() const { return first_; }
  const Version& second_version() const { return second_; }
  const std::string& text() const { return text_; }

  static std::string_view code_of(Kind kind);
  static RefusalClass class_of(Kind kind);
  // The kind with this wire code; nothing for an unknown code.
  static std::optional<Kind> kind_from_code(std::string_view code);
  // "BadSignature", ... as written above.
  static std::string_view name_of(Kind kind);

  bool operator==(const Refusal&) const = default;

 private:
  Kind kind_;
  std::string text_;
  Version first_;
  Version second_;
};
std::ostream& operator<<(std::ostream& out, const Refusal& r);  // the debugging form

// A statement that parsed: the platform equals the build's.
struct Statement {
  Version version;
  std::string platform;
  FileSpec agent;
  std::optional<FileSpec> helper;
};

// A release that judge() accepted.
struct Accepted {
  std::string key_name;     // the trusted key whose signature was accepted
  std::string fingerprint;  // that key's fingerprint ("SHA256:...")
  Version version;
  FileSpec agent;
  std::optional<FileSpec> helper;
};

// A size of a listed file: decimal digits without a leading zero, 1 to kMaxFileSize.
std::optional<uint64_t> parse_size(std::string_view text);
// Exactly 64 lower-case hexadecimal digits.
std::optional<std::array<uint8_t, 32>> parse_sha256(std::string_view text);

// The 64 signature bytes of an SSH "ssh-ed25519" signature blob, or one of "truncated", "the
// signature is not ssh-ed25519", "the signature is not 64 bytes", "trailing bytes after the
// signature value".
std::expected<std::array<uint8_t, 64>, std::string> parse_signature_blob(std::span<const uint8_t> bytes);

// Parses a statement for `platform`. Refusals: MalformedStatement, UnknownCritical,
// WrongPlatform, MissingAgent.
std::expected<Statement, Refusal> parse_statement(std::string_view statement, std::string_view platform);

// The trusted key with a valid signature over `statement` in `signature_file`. Refusals:
// Oversized (either file over kMaxReleaseFileBytes), BadSignature (no block verified; the detail
// says why, for the first failing block "block {n}: {reason}"), UntrustedKey (a block verified
// under a key that is not trusted, whatever the other blocks say).
std::expected<keys::ReleaseKey, Refusal> verify_signatures(std::string_view statement,
                                                           std::string_view signature_file,
                                                           std::span<const keys::ReleaseKey> trusted);

// verify_signatures, parse_statement, then NotNewer (not above `running`) and VersionMismatch
// (an `offered` version that is not the signed one); the first refusal wins.
std::expected<Accepted, Refusal> judge(std::string_view statement, std::string_view signature_file,
                                       std::span<const keys::ReleaseKey> trusted, std::string_view platform,
                                       const Version& running, const std::optional<Version>& offered);

// The bytes of a file against its listing: SizeMismatch, then ShaMismatch.
std::expected<void, Refusal> check_bytes(std::string_view bytes, const FileSpec& listed);
// The two halves of check_bytes, for a file checked as it is read: SizeMismatch, ShaMismatch.
std::expected<void, Refusal> check_size(uint64_t size, const FileSpec& listed);
std::expected<void, Refusal> check_digest(const std::array<uint8_t, 32>& digest, const FileSpec& listed);

// A candidate binary's "--version" output: the last word of its first line must be `expected`.
// Refusal: WrongVersionOutput.
std::expected<void, Refusal> check_version_output(std::string_view output, const Version& expected);

}  // namespace korvan::update::release

template <>
struct fmt::formatter<korvan::update::release::Version> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvan::update::release::Version& v, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}.{}.{}", v.major, v.minor, v.patch);
  }
};

template <>
struct fmt::formatter<korvan::update::release::Refusal> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvan::update::release::Refusal& r, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", r.to_string());
  }
};
