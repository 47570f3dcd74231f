#include "claim/claim.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "claim/rfc3339.h"
#include "update/release.h"
#include "update/url.h"

namespace korvan::claim {

namespace {

using text::next_code_point;

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool bidi_format(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

join::JoinError bad_claim(std::string_view words) {
  return join::JoinError::bad_answer(fmt::format("the claim it made {}", words));
}

bool link_ok(std::string_view link) {
  if (link.size() > 1024) return false;
  for (size_t i = 0; i < link.size();) {
    const char32_t c = next_code_point(link, i);
    if (c < 0x21 || (c >= 0x7F && c <= 0x9F) || white_space(c)) return false;
  }
  auto url = update::url::parse(link);
  if (!url) return false;
  if (url->scheme != "http" && url->scheme != "https") return false;
  if (!url->host || url->host->kind == update::url::Host::Kind::Empty) return false;
  return url->fragment && !url->fragment->empty();
}

bool match_code_ok(std::string_view code) {
  if (code.empty() || code.size() > 16) return false;
  bool any = false;
  for (char c : code) {
    if (ascii_alnum(c)) {
      any = true;
    } else if (c != '-' && c != ' ') {
      return false;
    }
  }
  return any;
}

}  // namespace

std::optional<PollSecret> PollSecret::checked(std::string_view text) {
  const std::string_view t = text::trim(text);
  if (t.size() < 16 || t.size() > 128) return std::nullopt;
  for (char c : t) {
    if (!ascii_alnum(c) && c != '-' && c != '_') return std::nullopt;
  }
  return PollSecret(std::string(t));
}

std::string CreateRequest::to_json() const {
  json::Value v = json::Value::object();
  v["agentId"] = agent_id;
  v["hostname"] = hostname;
  v["key"] = key;
  return json::compact(v);
}

std::string SecretOnly::to_json() const {
  json::Value v = json::Value::object();
  v["pollSecret"] = poll_secret;
  return json::compact(v);
}

Result<CreateAnswer> CreateAnswer::from_json(std::string_view body) {
  KORVAN_TRY(json::Document doc, json::parse(body));
  json::ObjectReader r(doc);
  CreateAnswer a;
  a.claim_url = r.required<std::string>("claimUrl").value_or("");
  a.match_code = r.required<std::string>("matchCode").value_or("");
  a.poll_secret = r.required<std::string>("pollSecret").value_or("");
  a.poll_seconds = r.optional<uint64_t>("pollSeconds");
  a.expires_at = r.required<std::string>("expiresAt").value_or("");
  KORVAN_TRY_STATUS(r.finish());
  return a;
}

Result<StatusAnswer> StatusAnswer::from_json(std::string_view body) {
  KORVAN_TRY(json::Document doc, json::parse(body));
  json::ObjectReader r(doc);
  StatusAnswer a;
  a.status = r.required<std::string>("status").value_or("");
  a.account = r.optional<std::string>("account");
  a.approved_by = r.optional<std::string>("approvedBy");
  KORVAN_TRY_STATUS(r.finish());
  return a;
}

namespace {
constexpr std::string_view kTags[] = {"pending", "approved", "refused", "completed", "expired"};
}  // namespace

void write_state(const ClaimState& state, json::Value& object) {
  object["status"] = std::string(kTags[state.index()]);
  if (const auto* a = std::get_if<Approved>(&state)) {
    object["account"] = a->account;
    object["approved_by"] = a->approved_by;
  } else if (const auto* c = std::get_if<Completed>(&state)) {
    object["account"] = c->account;
  }
}

Result<ClaimState> read_state(const json::Document& doc, const json::Value& object) {
  json::ObjectReader r(doc, object);
  const json::Value* tag = r.member("status");
  if (!r.ok()) return fail(r.finish().error());
  if (tag == nullptr) return fail("missing field `status`");
  KORVAN_TRY(size_t index, json::variant_index(*tag, kTags));
  switch (index) {
    case 0:
      return ClaimState(Pending{});
    case 1: {
      auto account = r.required<std::string>("account");
      auto by = r.required<std::string>("approved_by");
      KORVAN_TRY_STATUS(r.finish());
      return ClaimState(Approved{*account, *by});
    }
    case 2:
      return ClaimState(Refused{});
    case 3: {
      auto account = r.required<std::string>("account");
      KORVAN_TRY_STATUS(r.finish());
      return ClaimState(Completed{*account});
    }
    default:
      return ClaimState(Expired{});
  }
}

std::string shown(const std::optional<std::string>& text) {
  const std::string in = text ? text::lossy_utf8(*text) : std::string();
  std::string kept;
  kept.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const size_t start = i;
    const char32_t c = next_code_point(in, i);
    if (!bidi_format(c)) kept.append(in, start, i - start);
  }
  return update::release::printable(text::trim(kept), 100);
}

join::JoinResult<Claim> checked(CreateAnswer answer) {
  const std::string link(text::trim(answer.claim_url));
  if (!link_ok(link)) return join::failed(bad_claim("has no link a phone can open"));
  const std::string match(text::trim(answer.match_code));
  if (!match_code_ok(match)) return join::failed(bad_claim("has no match code"));
  auto secret = PollSecret::checked(answer.poll_secret);
  if (!secret) return join::failed(bad_claim("cannot be followed"));
  auto expiry = parse_rfc3339(text::trim(answer.expires_at));
  if (!expiry) return join::failed(bad_claim("says nothing of when it runs out"));
  uint64_t seconds = 3;
  if (answer.poll_seconds) seconds = std::clamp<uint64_t>(*answer.poll_seconds, 1, 30);
  return Claim{link, match, std::move(*secret), std::chrono::seconds(seconds), *expiry};
}

join::JoinResult<ClaimState> state_of(StatusAnswer answer) {
  std::string account = shown(answer.account);
  const std::string& s = answer.status;
  if (s == "pending") return ClaimState(Pending{});
  if (s == "approved") return ClaimState(Approved{std::move(account), shown(answer.approved_by)});
  if (s == "refused") return ClaimState(Refused{});
  if (s == "completed") return ClaimState(Completed{std::move(account)});
  if (s == "expired") return ClaimState(Expired{});
  return join::failed(join::JoinError::bad_answer(fmt::format(
      "it says a claim is {}, which this agent does not know", text::debug_quoted(update::release::printable(s, 40)))));
}

}  // namespace korvan::claim
