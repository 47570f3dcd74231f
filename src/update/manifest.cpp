#include "update/manifest.h"

#include "base/json.h"
#include "base/text.h"

namespace korvan::update {

namespace {

// "statement" and "statementSig": null or absent is none; a string must be canonical standard
// base64; any other value fails the manifest.
std::optional<std::string> base64_field(json::ObjectReader& reader, std::string_view key) {
  const json::Value* v = reader.member(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    reader.record(json::invalid_type(*v, "a base64 string"));
    return std::nullopt;
  }
  auto decoded = text::base64_decode_string(v->get_ref<const std::string&>(), text::Base64::Standard);
  if (!decoded) {
    reader.record(Error(fmt::format("invalid base64 in `{}`: {}", key, decoded.error().message())));
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace

Result<AvailableUpdate> AvailableUpdate::parse(std::string_view text) {
  KORVAN_TRY(json::Document doc, json::parse(text));
  json::ObjectReader r(doc, doc.root(), "struct AvailableUpdate");
  AvailableUpdate out;
  auto version = r.required<std::string>("version");
  auto sha256 = r.required<std::string>("sha256");
  auto size = r.optional<uint64_t>("size");
  auto mandatory = r.optional<bool>("mandatory");
  auto download = r.optional<std::string>("downloadUrl");
  out.statement = base64_field(r, "statement");
  out.statement_sig = base64_field(r, "statementSig");
  out.helper_sha256 = r.optional<std::string>("helperSha256");
  out.helper_download_url = r.optional<std::string>("helperDownloadUrl");
  KORVAN_TRY_STATUS(r.finish());
  out.version = std::move(*version);
  out.sha256 = std::move(*sha256);
  out.size = size.value_or(0);
  out.mandatory = mandatory.value_or(false);
  out.download_url = download.value_or("");
  return out;
}

}  // namespace korvan::update
