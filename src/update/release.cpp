#include "update/release.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "base/text.h"
#include "build_config.h"

namespace korvan::update::release {

namespace {

struct KindInfo {
  std::string_view name;
  std::string_view code;
  RefusalClass::Value refusal_class;
};

constexpr KindInfo kKindTable[Refusal::kKinds] = {
    {"BadSignature", "bad-signature", RefusalClass::Permanent},
    {"UntrustedKey", "untrusted-key", RefusalClass::Permanent},
    {"MalformedStatement", "malformed-statement", RefusalClass::Permanent},
    {"UnknownCritical", "unknown-critical", RefusalClass::Permanent},
    {"WrongPlatform", "wrong-platform", RefusalClass::Permanent},
    {"NotNewer", "not-newer", RefusalClass::Permanent},
    {"VersionMismatch", "version-mismatch", RefusalClass::Permanent},
    {"MissingAgent", "missing-agent", RefusalClass::Permanent},
    {"ShaMismatch", "sha-mismatch", RefusalClass::Permanent},
    {"SizeMismatch", "size-mismatch", RefusalClass::Permanent},
    {"HelperMismatch", "helper-mismatch", RefusalClass::Permanent},
    {"WrongVersionOutput", "wrong-version-output", RefusalClass::Permanent},
    {"MalformedOffer", "malformed-offer", RefusalClass::Permanent},
    {"NoStatement", "no-statement", RefusalClass::Transient},
    {"Oversized", "oversized", RefusalClass::Transient},
    {"CandidateTimeout", "candidate-timeout", RefusalClass::Transient},
    {"CandidateSpawn", "candidate-spawn", RefusalClass::Transient},
    {"CandidateFailed", "candidate-failed", RefusalClass::Transient},
    {"Io", "io", RefusalClass::Transient},
    {"StagingUnsafe", "staging-unsafe", RefusalClass::Transient},
    {"MalformedRecord", "malformed-record", RefusalClass::Transient},
    {"PromotionMissing", "promotion-missing", RefusalClass::Transient},
    {"BudgetExceeded", "budget-exceeded", RefusalClass::Transient},
    {"Authenticode", "authenticode", RefusalClass::Permanent},
    {"AuthenticodeUnchecked", "authenticode-unchecked", RefusalClass::Transient},
    {"AuthenticodeTimeout", "authenticode-timeout", RefusalClass::Transient},
};

bool carries_nothing(Refusal::Kind kind) {
  return kind == Refusal::MissingAgent || kind == Refusal::NoStatement || kind == Refusal::CandidateTimeout ||
         kind == Refusal::AuthenticodeTimeout;
}
bool carries_versions(Refusal::Kind kind) {
  return kind == Refusal::NotNewer || kind == Refusal::VersionMismatch || kind == Refusal::PromotionMissing;
}

// A cleaned outside text in double quotes, with double quotes and backslashes escaped.
std::string quoted(std::string_view text, size_t limit) {
  std::string out = "\"";
  for (char c : printable(text, limit)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

Refusal malformed(std::string detail) { return Refusal(Refusal::MalformedStatement, std::move(detail)); }

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void put_string(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  const auto n = static_cast<uint32_t>(bytes.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Reads SSH wire data front to back; every read fails once the data runs out.
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> in) : in_(in) {}
  std::optional<uint32_t> u32() {
    if (in_.size() < 4) return std::nullopt;
    uint32_t n = (uint32_t{in_[0]} << 24) | (uint32_t{in_[1]} << 16) | (uint32_t{in_[2]} << 8) | uint32_t{in_[3]};
    in_ = in_.subspan(4);
    return n;
  }
  std::optional<std::span<const uint8_t>> string() {
    auto n = u32();
    if (!n || *n > in_.size()) return std::nullopt;
    auto out = in_.first(*n);
    in_ = in_.subspan(*n);
    return out;
  }
  bool empty() const { return in_.empty(); }

 private:
  std::span<const uint8_t> in_;
};

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The bytes every block's Ed25519 signature covers, as the SSHSIG format defines them.
std::vector<uint8_t> signed_data(std::string_view statement) {
  std::array<uint8_t, SHA512_DIGEST_LENGTH> digest{};
  SHA512(reinterpret_cast<const uint8_t*>(statement.data()), statement.size(), digest.data());
  std::vector<uint8_t> out;
  out.reserve(6 + 4 + build::kReleaseSignatureNamespace.size() + 4 + 4 + 6 + 4 + digest.size());
  out.insert(out.end(), {'S', 'S', 'H', 'S', 'I', 'G'});
  put_string(out, as_bytes(build::kReleaseSignatureNamespace));
  put_string(out, {});
  put_string(out, as_bytes("sha512"));
  put_string(out, digest);
  return out;
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519_verifies(const std::array<uint8_t, 32>& key, const std::array<uint8_t, 64>& signature,
                      std::span<const uint8_t> data) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
}

// One block that verified: its key. A block that did not: why.
struct BlockKey {
  std::array<uint8_t, 32> key{};
};

std::expected<BlockKey, std::string> examine_block(std::string_view body, std::span<const uint8_t> data) {
  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (!is_ascii_space(c)) compact += c;
  }
  auto decoded = text::base64_decode(compact, text::Base64::Standard);
  if (!decoded) return std::unexpected(std::string("not valid base64"));
  std::span<const uint8_t> blob(*decoded);

  if (blob.size() < 6) return std::unexpected(std::string("truncated"));
  if (as_text(blob.first(6)) != "SSHSIG") return std::unexpected(std::string("not an SSHSIG signature"));
  WireReader in(blob.subspan(6));
  auto version = in.u32();
  if (!version) return std::unexpected(std::string("truncated"));
  if (*version != 1) return std::unexpected(fmt::format("SSHSIG version {}, not {}", *version, 1));
  auto public_key = in.string();
  auto ns = public_key ? in.string() : std::nullopt;
  auto reserved = ns ? in.string() : std::nullopt;
  auto hash = reserved ? in.string() : std::nullopt;
  auto signature = hash ? in.string() : std::nullopt;
  if (!signature) return std::unexpected(std::string("truncated"));
  if (!in.empty()) return std::unexpected(std::string("trailing bytes after the signature"));

  auto key = keys::parse_public_key_blob(*public_key);
  if (!key) return std::unexpected(std::move(key.error()));
  if (as_text(*ns) != build::kReleaseSignatureNamespace) {
    return std::unexpected(fmt::format("signed in namespace {}, not {}", quoted(text::lossy_utf8(as_text(*ns)), 64),
                                       build::kReleaseSignatureNamespace));
  }
  if (!reserved->empty()) return std::unexpected(std::string("the reserved field is not empty"));
  if (as_text(*hash) != "sha512") {
    return std::unexpected(fmt::format("hash algorithm {}, not {}", quoted(text::lossy_utf8(as_text(*hash)), 32),
                                       "sha512"));
  }
  auto sig = parse_signature_blob(*signature);
  if (!sig) return std::unexpected(std::move(sig.error()));
  if (!ed25519_verifies(*key, *sig, data)) return std::unexpected(std::string("the signature does not verify"));
  return BlockKey{*key};
}

constexpr std::string_view kBeginLine = "-----BEGIN SSH SIGNATURE-----";
constexpr std::string_view kEndLine = "-----END SSH SIGNATURE-----";

}  // namespace

std::string printable(std::string_view text, size_t limit) { return text::printable(text, limit); }

// ---- Version ----

std::optional<Version> Version::parse_strict(std::string_view text) {
  uint32_t parts[3] = {0, 0, 0};
  size_t index = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '.') continue;
    if (index == 3) return std::nullopt;  // a fourth part
    std::string_view part = text.substr(start, i - start);
    if (part.empty()) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > UINT32_MAX) return std::nullopt;
    }
    parts[index++] = static_cast<uint32_t>(value);
    start = i + 1;
  }
  if (index != 3) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

Result<Version> Version::from_string(std::string_view text) {
  if (auto v = parse_strict(text)) return *v;
  return fail(printable(text, 40));
}

std::string Version::to_string() const { return fmt::format("{}.{}.{}", major, minor, patch); }

std::ostream& operator<<(std::ostream& out, const Version& v) {
  return out << "Version { major: " << v.major << ", minor: " << v.minor << ", patch: " << v.patch << " }";
}

// ---- Role, RefusalClass, FileSpec ----

std::optional<Role> Role::from_token(std::string_view token) {
  if (token == "agent") return Role(Agent);
  if (token == "session-helper") return Role(SessionHelper);
  return std::nullopt;
}

std::string_view Role::token() const { return value_ == Agent ? "agent" : "session-helper"; }

std::string_view Role::file_name() const {
  return value_ == Agent ? "quillmar-agent" : "quillmar-session-helper";
}

std::optional<RefusalClass> RefusalClass::from_token(std::string_view token) {
  if (token == "permanent") return RefusalClass(Permanent);
  if (token == "transient") return RefusalClass(Transient);
  return std::nullopt;
}

std::string_view RefusalClass::token() const { return value_ == Permanent ? "permanent" : "transient"; }

std::string FileSpec::sha256_hex() const { return text::hex(std::span<const uint8_t>(sha256)); }

// ---- Refusal ----

Refusal::Refusal(Kind kind, std::string text) : kind_(kind) {
  if (!carries_nothing(kind) && !carries_versions(kind)) text_ = std::move(text);
}

Refusal Refusal::not_newer(Version version, Version running) {
  Refusal r(NotNewer);
  r.first_ = version;
  r.second_ = running;
  return r;
}

Refusal Refusal::version_mismatch(Version signed_version, Version offered) {
  Refusal r(VersionMismatch);
  r.first_ = signed_version;
  r.second_ = offered;
  return r;
}

Refusal Refusal::promotion_missing(Version version) {
  Refusal r(PromotionMissing);
  r.first_ = version;
  return r;
}

std::string Refusal::detail() const {
  switch (kind_) {
    case NotNewer:
      return fmt::format("{} is not newer than the running {}", first_, second_);
    case VersionMismatch:
      return fmt::format("the statement is for {}, the offer is {}", first_, second_);
    case PromotionMissing:
      return fmt::format("{} was staged but never promoted", first_);
    default:
      return text_;
  }
}

std::string Refusal::to_string() const {
  std::string d = detail();
  if (d.empty()) return std::string(code());
  return fmt::format("{}: {}", code(), d);
}

Error Refusal::to_error() const { return Error::typed(*this, to_string()); }

std::string_view Refusal::code_of(Kind kind) { return kKindTable[kind].code; }
RefusalClass Refusal::class_of(Kind kind) { return kKindTable[kind].refusal_class; }
std::string_view Refusal::name_of(Kind kind) { return kKindTable[kind].name; }

std::optional<Refusal::Kind> Refusal::kind_from_code(std::string_view code) {
  for (size_t i = 0; i < kKinds; ++i) {
    if (kKindTable[i].code == code) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& out, const Refusal& r) {
  out << Refusal::name_of(r.kind());
  switch (r.kind()) {
    case Refusal::NotNewer:
      return out << " { version: " << r.first_version() << ", running: " << r.second_version() << " }";
    case Refusal::VersionMismatch:
      return out << " { signed: " << r.first_version() << ", offered: " << r.second_version() << " }";
    case Refusal::PromotionMissing:
      return out << "(" << r.first_version() << ")";
    case Refusal::MissingAgent:
    case Refusal::NoStatement:
    case Refusal::CandidateTimeout:
    case Refusal::AuthenticodeTimeout:
      return out;
    default:
      return out << "(" << text::debug_quoted(r.text()) << ")";
  }
}

// ---- Small parsers ----

std::optional<uint64_t> parse_size(std::string_view text) {
  if (text.empty() || text[0] == '0') return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked at every digit, so the value never nears the 64-bit limit.
    if (value > kMaxFileSize) return std::nullopt;
  }
  return value;
}

std::optional<std::array<uint8_t, 32>> parse_sha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<uint8_t, 32> out{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(text[2 * i]);
    int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::expected<std::array<uint8_t, 64>, std::string> parse_signature_blob(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 64> signature{};
  auto parsed = keys::detail::parse_ed25519_blob(
      bytes, signature,
      {"the signature is not ssh-ed25519", "the signature is not 64 bytes", "trailing bytes after the signature value"});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return signature;
}

// ---- The statement ----

std::expected<Statement, Refusal> parse_statement(std::string_view statement, std::string_view platform) {
  for (char c : statement) {
    const auto b = static_cast<unsigned char>(c);
    if (b != 0x0A && b != 0x0D && (b < 0x20 || b > 0x7E)) return std::unexpected(malformed("not printable ASCII"));
  }
  if (statement.empty() || statement.back() != '\n') {
    return std::unexpected(malformed("does not end with a line feed"));
  }
  std::vector<std::string_view> lines = text::split(statement.substr(0, statement.size() - 1), '\n');
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  if (lines.front() != kStatementHeader) {
    return std::unexpected(malformed("the first line is not \"korvan-release 1\""));
  }

  std::optional<Version> version;
  std::optional<std::string> stated_platform;
  // Files in listing order, at most one per role.
  std::vector<std::pair<Role, FileSpec>> files;

  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.find('\r') != std::string_view::npos) return std::unexpected(malformed("a carriage return inside a line"));
    std::vector<std::string_view> fields = text::split(line, ' ');
    if (std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); })) {
      return std::unexpected(malformed("an empty line, or a field separated by more than one space"));
    }
    const std::string_view keyword = fields[0];
    if (keyword == "korvan-release") return std::unexpected(malformed("a second korvan-release line"));
    if (keyword.starts_with('!')) return std::unexpected(Refusal(Refusal::UnknownCritical, printable(keyword, 64)));
    if (keyword == "file") {
      if (fields.size() < 2) return std::unexpected(malformed("a file line with no role"));
      auto role = Role::from_token(fields[1]);
      if (!role) continue;  // a role this build does not know: the whole line is ignored
      const std::string_view token = role->token();
      if (fields.size() < 5) {
        return std::unexpected(malformed(fmt::format("the {} file line needs a name, a sha256 and a size", token)));
      }
      auto sha = parse_sha256(fields[3]);
      if (!sha) return std::unexpected(malformed(fmt::format("the {} sha256 is not 64 lowercase hex digits", token)));
      auto size = parse_size(fields[4]);
      if (!size) {
        return std::unexpected(
            malformed(fmt::format("the {} size is not a whole number from 1 to {}", token, kMaxFileSize)));
      }
      if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == *role; })) {
        return std::unexpected(malformed(fmt::format("the {} file is listed twice", token)));
      }
      files.emplace_back(*role, FileSpec{std::string(fields[2]), *sha, *size});
    } else if (keyword == "version") {
      if (fields.size() != 2) return std::unexpected(malformed("the version line is not `version x.y.z`"));
      if (version) return std::unexpected(malformed("more than one version line"));
      version = Version::parse_strict(fields[1]);
      if (!version) {
        return std::unexpected(malformed(fmt::format("{} is not a version of the form x.y.z", quoted(fields[1], 40))));
      }
    } else if (keyword == "platform") {
      if (fields.size() != 2) return std::unexpected(malformed("the platform line is not `platform <name>`"));
      if (stated_platform) return std::unexpected(malformed("more than one platform line"));
      stated_platform = std::string(fields[1]);
    }
    // Any other keyword: room for additions that older builds may ignore.
  }

  if (!version) return std::unexpected(malformed("no version line"));
  if (!stated_platform) return std::unexpected(malformed("no platform line"));
  if (*stated_platform != platform) {
    return std::unexpected(Refusal(Refusal::WrongPlatform, fmt::format("the statement is for {}, this build is {}",
                                                                       printable(*stated_platform, 64), platform)));
  }
  Statement out;
  out.version = *version;
  out.platform = *stated_platform;
  bool have_agent = false;
  for (const auto& [role, listed] : files) {
    if (listed.name != role.file_name()) {
      return std::unexpected(malformed(
          fmt::format("the {} file is named {}, not {}", role.token(), printable(listed.name, 64), role.file_name())));
    }
  }
  for (auto& [role, listed] : files) {
    if (role == Role::Agent) {
      out.agent = std::move(listed);
      have_agent = true;
    } else {
      out.helper = std::move(listed);
    }
  }
  if (!have_agent) return std::unexpected(Refusal(Refusal::MissingAgent));
  return out;
}

// ---- Signatures ----

std::expected<keys::ReleaseKey, Refusal> verify_signatures(std::string_view statement,
                                                           std::string_view signature_file,
                                                           std::span<const keys::ReleaseKey> trusted) {
  if (statement.size() > kMaxReleaseFileBytes) {
    return std::unexpected(Refusal(Refusal::Oversized, fmt::format("the statement is {} bytes, more than {}",
                                                                   statement.size(), kMaxReleaseFileBytes)));
  }
  if (signature_file.size() > kMaxReleaseFileBytes) {
    return std::unexpected(Refusal(Refusal::Oversized, fmt::format("the signature file is {} bytes, more than {}",
                                                                   signature_file.size(), kMaxReleaseFileBytes)));
  }
  auto bad = [](std::string detail) { return std::unexpected(Refusal(Refusal::BadSignature, std::move(detail))); };
  if (!text::is_valid_utf8(signature_file)) return bad("the signature file is not text");

  std::vector<std::string_view> bodies;
  std::string_view rest = signature_file;
  while (bodies.size() < kMaxSignatureBlocks) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    if (!rest.starts_with(kBeginLine)) return bad("the signature file holds something other than signature blocks");
    rest.remove_prefix(kBeginLine.size());
    size_t end = rest.find(kEndLine);
    if (end == std::string_view::npos) return bad("a signature block has no end line");
    bodies.push_back(rest.substr(0, end));
    rest.remove_prefix(end + kEndLine.size());
  }
  if (bodies.empty()) return bad("no signature blocks");

  const std::vector<uint8_t> data = signed_data(statement);
  std::optional<std::string> block_failure;
  std::optional<std::string> untrusted;
  for (size_t i = 0; i < bodies.size(); ++i) {
    auto block = examine_block(bodies[i], data);
    if (!block) {
      if (!block_failure) block_failure = fmt::format("block {}: {}", i + 1, block.error());
      continue;
    }
    for (const auto& key : trusted) {
      if (key.key == block->key) return key;
    }
    if (!untrusted) untrusted = keys::fingerprint_of(block->key);
  }
  if (untrusted) return std::unexpected(Refusal(Refusal::UntrustedKey, *untrusted));
  return bad(*block_failure);
}

std::expected<Accepted, Refusal> judge(std::string_view statement, std::string_view signature_file,
                                       std::span<const keys::ReleaseKey> trusted, std::string_view platform,
                                       const Version& running, const std::optional<Version>& offered) {
  auto key = verify_signatures(statement, signature_file, trusted);
  if (!key) return std::unexpected(std::move(key.error()));
  auto parsed = parse_statement(statement, platform);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!(parsed->version > running)) return std::unexpected(Refusal::not_newer(parsed->version, running));
  if (offered && *offered != parsed->version) {
    return std::unexpected(Refusal::version_mismatch(parsed->version, *offered));
  }
  return Accepted{key->name, keys::fingerprint(*key), parsed->version, std::move(parsed->agent),
                  std::move(parsed->helper)};
}

std::expected<void, Refusal> check_size(uint64_t size, const FileSpec& listed) {
  if (size != listed.size) {
    return std::unexpected(
        Refusal(Refusal::SizeMismatch, fmt::format("{} is {} bytes, the statement says {}", listed.name, size, listed.size)));
  }
  return {};
}

std::expected<void, Refusal> check_digest(const std::array<uint8_t, 32>& digest, const FileSpec& listed) {
  if (digest != listed.sha256) {
    return std::unexpected(Refusal(Refusal::ShaMismatch,
                                   fmt::format("{} hashes to {}, the statement says {}", listed.name,
                                               text::hex(std::span<const uint8_t>(digest)), listed.sha256_hex())));
  }
  return {};
}

std::expected<void, Refusal> check_bytes(std::string_view bytes, const FileSpec& listed) {
  if (auto sized = check_size(bytes.size(), listed); !sized) return sized;
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest.data());
  return check_digest(digest, listed);
}

std::expected<void, Refusal> check_version_output(std::string_view output, const Version& expected) {
  const std::string_view line = output.substr(0, output.find('\n'));
  if (!text::is_valid_utf8(line)) return std::unexpected(Refusal(Refusal::WrongVersionOutput, "the output is not text"));
  size_t end = line.size();
  while (end > 0 && is_ascii_space(line[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !is_ascii_space(line[start - 1])) --start;
  const std::string_view word = line.substr(start, end - start);
  if (!word.empty() && word == expected.to_string()) return {};
  return std::unexpected(Refusal(Refusal::WrongVersionOutput,
                                 fmt::format("printed {}, expected {}", quoted(line, 80), expected)));
}

}  // namespace korvan::update::release
