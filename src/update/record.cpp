#include "update/record.h"

#include <vector>

#include <fmt/format.h>

#include "base/openssl.h"
#include "base/text.h"

namespace korvan::update::record {

using release::Refusal;
using release::Version;

namespace {

Refusal malformed(std::string detail) { return Refusal(Refusal::MalformedRecord, std::move(detail)); }

using text::split;

std::string_view drop_one_newline(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  return bytes;
}

bool is_code(std::string_view code) {
  if (code.empty() || code.size() > 40) return false;
  for (char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string sha256_text(std::string_view bytes) {
  return openssl::sha256_hex(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace

bool is_key(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::expected<StagedMarker, Refusal> StagedMarker::parse(std::string_view bytes) {
  auto refuse = [] { return std::unexpected(malformed("update-staged: not `staged <version> <key>`")); };
  std::string_view body = drop_one_newline(bytes);
  if (!text::is_valid_utf8(body)) return refuse();
  auto fields = split(body, ' ');
  if (fields.size() != 3 || fields[0] != "staged" || !is_key(fields[2])) return refuse();
  auto version = Version::parse_strict(fields[1]);
  if (!version) return refuse();
  return StagedMarker{*version, std::string(fields[2])};
}

std::string render_record(const Version& version, std::string_view agent_sha256_hex,
                          const std::filesystem::path& agent_path, const std::optional<StagedFile>& helper,
                          std::string_view key) {
  std::string out = fmt::format("{}\n{}\n{}\n", version, agent_sha256_hex, agent_path.string());
  if (helper) out += fmt::format("{}\n{}\n", helper->sha256_hex, helper->path.string());
  out += fmt::format("key {}\n", key);
  return out;
}

std::expected<PendingUpdate, Refusal> parse_record(std::string_view bytes) {
  if (bytes.size() > 4096) return std::unexpected(malformed("pending-update: larger than any real record"));
  if (!text::is_valid_utf8(bytes)) return std::unexpected(malformed("pending-update: not text"));
  auto lines = split(bytes, '\n');
  auto version = Version::parse_strict(lines[0]);
  if (!version) {
    return std::unexpected(malformed(fmt::format("pending-update: the first line {} is not a version",
                                                 text::debug_quoted(release::printable(lines[0], 40)))));
  }
  PendingUpdate out{*version, std::nullopt};
  bool seen_key = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.starts_with("key ")) continue;
    if (seen_key) return std::unexpected(malformed("pending-update: more than one key line"));
    seen_key = true;
    if (!is_key(line.substr(4))) {
      return std::unexpected(malformed("pending-update: the key is not 64 lowercase hex digits"));
    }
    out.key = std::string(line.substr(4));
  }
  return out;
}

std::string PromotionResult::render(bool env_warning) const {
  auto key_text = [](const std::optional<std::string>& key) -> std::string {
    return key && is_key(*key) ? *key : "-";
  };
  std::string out;
  if (const auto* p = std::get_if<Promoted>(&outcome)) {
    out = fmt::format("promoted {} {}", p->version, key_text(p->key));
  } else {
    const auto& r = std::get<Refused>(outcome);
    out = fmt::format("refused {} {} {} {}", r.version ? r.version->to_string() : "-",
                      is_code(r.code) ? r.code : "unknown", r.refusal_class.token(), key_text(r.key));
  }
  if (env_warning) out += " env-warning";
  out += '\n';
  return out;
}

std::expected<ParsedPromotion, Refusal> PromotionResult::parse(std::string_view bytes) {
  std::string_view body = drop_one_newline(bytes);
  if (!text::is_valid_utf8(body)) return std::unexpected(malformed("promotion-result: not text"));
  auto fields = split(body, ' ');
  ParsedPromotion out{PromotionResult{Promoted{}}, false};
  if (fields.back() == "env-warning") {
    out.env_warning = true;
    fields.pop_back();
  }
  auto read_key = [](std::string_view field) -> std::expected<std::optional<std::string>, Refusal> {
    if (field == "-") return std::nullopt;
    if (!is_key(field)) {
      return std::unexpected(malformed("promotion-result: the key is not 64 lowercase hex digits or -"));
    }
    return std::string(field);
  };
  const auto bad_version = [] { return std::unexpected(malformed("promotion-result: the version is not x.y.z")); };
  if (fields.size() == 3 && fields[0] == "promoted") {
    auto version = Version::parse_strict(fields[1]);
    if (!version) return bad_version();
    auto key = read_key(fields[2]);
    if (!key) return std::unexpected(key.error());
    out.result.outcome = Promoted{*version, *key};
    return out;
  }
  if (fields.size() == 5 && fields[0] == "refused") {
    Refused r;
    if (fields[1] != "-") {
      r.version = Version::parse_strict(fields[1]);
      if (!r.version) return bad_version();
    }
    if (!is_code(fields[2])) return std::unexpected(malformed("promotion-result: the code is not a refusal code"));
    r.code = std::string(fields[2]);
    auto cls = release::RefusalClass::from_token(fields[3]);
    if (!cls) return std::unexpected(malformed("promotion-result: the class is not permanent or transient"));
    r.refusal_class = *cls;
    auto key = read_key(fields[4]);
    if (!key) return std::unexpected(key.error());
    r.key = *key;
    out.result.outcome = std::move(r);
    return out;
  }
  return std::unexpected(malformed("promotion-result: not a promoted or refused line"));
}

PromotionResult PromotionResult::refused(const std::optional<Version>& version, const Refusal& refusal,
                                         const std::optional<std::string>& key) {
  return PromotionResult{Refused{version, std::string(refusal.code()), refusal.refusal_class(), key}};
}

std::string judged_key(const release::Accepted& accepted, std::string_view statement) {
  std::string header = fmt::format("judged\n{}\n{}\n{}\n{}\n{}\n", accepted.version, accepted.agent.sha256_hex(),
                                 accepted.helper ? accepted.helper->sha256_hex() : std::string(),
                                 accepted.fingerprint, statement.size());
  header.append(statement);
  return sha256_text(header);
}

std::string memory_key(const Version& version, std::string_view agent_hash,
                       const std::optional<std::string>& helper_hash, std::string_view statement,
                       std::string_view signatures) {
  std::string header =
      fmt::format("{}\n{}\n{}\n{}\n", version, agent_hash, helper_hash.value_or(std::string()), statement.size());
  header.append(statement);
  header.append(signatures);
  return sha256_text(header);
}

}  // namespace korvan::update::record
