#include "host_ui/protocol.h"

#include <array>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"

namespace korvan::host_ui::protocol {

namespace {

constexpr std::array<std::string_view, 13> kRequestTypes = {
    "status",   "apply_policy", "share",       "authorize_share", "end_session",  "answer_approval", "stage_join",
    "take_join", "join_restarting", "start_claim", "claim_status", "refuse_claim", "stage_claim"};

constexpr std::array<std::string_view, 13> kResponseTypes = {
    "status", "applied", "share", "authorized", "ended", "answered", "staged",
    "join",   "join_claim", "noted", "claim",   "claim_status", "error"};

static_assert(std::variant_size_v<Request> == kRequestTypes.size());
static_assert(std::variant_size_v<Response> == kResponseTypes.size());

json::Value object_of(std::string_view type) {
  json::Value v = json::Value::object();
  v["type"] = std::string(type);
  return v;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// A key whose absence gives a default but whose null is a value of the wrong kind: read as
// required when present.
template <class T>
std::optional<T> defaulted(json::ObjectReader& r, const json::Value& object, std::string_view key, T fallback) {
  if (!object.contains(std::string(key))) {
    r.known(key);
    return fallback;
  }
  return r.required<T>(key);
}

// Reads a record member that is a nested object, with null a value of the wrong kind.
template <class T, class F>
std::optional<T> nested(json::ObjectReader& r, const json::Value& object, std::string_view key, F read) {
  r.known(key);
  if (!r.ok()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end()) {
    r.record(Error(fmt::format("missing field `{}`", key)));
    return std::nullopt;
  }
  auto value = read(*it);
  if (!value) {
    r.record(std::move(value.error()));
    return std::nullopt;
  }
  return std::move(*value);
}

// A list of records; absent reads as empty, null is a value of the wrong kind.
template <class T>
std::optional<std::vector<T>> record_list(json::ObjectReader& r, const json::Value& object, std::string_view key) {
  r.known(key);
  if (!r.ok()) return std::nullopt;
  auto it = object.find(std::string(key));
  if (it == object.end()) return std::vector<T>{};
  if (!it->is_array()) {
    r.record(json::invalid_type(*it, "a sequence"));
    return std::nullopt;
  }
  std::vector<T> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    auto one = T::from_json(r.document(), item);
    if (!one) {
      r.record(std::move(one.error()));
      return std::nullopt;
    }
    out.push_back(std::move(*one));
  }
  return out;
}

Error at(Error e, json::Location where) {
  return Error(json::with_location(e.message(), where));
}

// Parses `line` and finds its variant: the document and the index of "type" among `names`.
struct Envelope {
  json::Document doc;
  size_t index = 0;
};

Result<Envelope> open(std::string_view line, std::span<const std::string_view> names, std::string_view what) {
  auto parsed = json::parse(text::trim(line));
  if (!parsed) {
    const json::Location* where = parsed.error().find<json::Location>();
    return fail(at(std::move(parsed.error()), where ? *where : json::Location{}));
  }
  Envelope env{std::move(*parsed), 0};
  const json::Value& root = env.doc.root();
  const json::Location end = env.doc.end();
  if (!root.is_object()) return fail(at(json::invalid_type(root, what), end));
  if (const auto* dups = env.doc.duplicates_of(root); dups && dups->count("type")) {
    return fail(at(Error("duplicate field `type`"), end));
  }
  auto it = root.find("type");
  if (it == root.end()) return fail(at(Error("missing field `type`"), end));
  auto index = json::variant_index(*it, names);
  if (!index) return fail(at(std::move(index.error()), end));
  env.index = *index;
  return env;
}

template <class T>
Result<T> finish(json::ObjectReader& r, T value) {
  KORVAN_TRY_STATUS(r.finish());
  return value;
}

Result<policy::HostPolicy> read_policy(const json::Document& doc, const json::Value& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct HostPolicy"));
  return policy::HostPolicy::from_json(doc, v);
}

Result<Request> read_request_fields(const json::Document& doc, size_t index) {
  const json::Value& o = doc.root();
  json::ObjectReader r(doc, o);
  switch (index) {
    case 0: {
      auto version = defaulted<std::string>(r, o, "version", "");
      auto shows = defaulted<bool>(r, o, "shows_requests", false);
      if (!r.ok()) return fail(r.finish().error());
      return finish<Request>(r, request::Status{*version, *shows});
    }
    case 1: {
      auto p = nested<policy::HostPolicy>(r, o, "policy", [&](const json::Value& v) { return read_policy(doc, v); });
      auto keep = defaulted<std::vector<std::string>>(r, o, "keep", {});
      if (!r.ok()) return fail(r.finish().error());
      return finish<Request>(r, request::ApplyPolicy{*p, *keep});
    }
    case 2: {
      auto role = r.optional<std::string>("role");
      auto by = r.optional<std::string>("approved_by");
      return finish<Request>(r, request::Share{role, by});
    }
    case 3: {
      auto role = r.optional<std::string>("role");
      auto pid = r.required<uint32_t>("for_pid");
      auto by = r.required<std::string>("approved_by");
      if (!r.ok()) return fail(r.finish().error());
      return finish<Request>(r, request::AuthorizeShare{role, *pid, *by});
    }
    case 4: {
      auto id = r.required<std::string>("id");
      if (!r.ok()) return fail(r.finish().error());
      return finish<Request>(r, request::EndSession{*id});
    }
    case 5: {
      auto id = r.required<std::string>("id");
      auto allow = r.required<bool>("allow");
      if (!r.ok()) return fail(r.finish().error());
      return finish<Request>(r, request::AnswerApproval{*id, *allow});
    }
    case 6: {
      auto code = r.required<std::string>("code");
      if (!r.ok()) return fail(r.finish().error());
      return finish<Request>(r, request::StageJoin{JoinCode{*code}});
    }
    case 7: {
      auto pid = r.required<uint32_t>("for_pid");
      if (!r.ok()) return fail(r.finish().error());
      return finish<Request>(r, request::TakeJoin{*pid});
    }
    case 8:
      return Request(request::JoinRestarting{});
    case 9:
      return Request(request::StartClaim{});
    case 10:
      return Request(request::ClaimStatus{});
    case 11:
      return Request(request::RefuseClaim{});
    default:
      return Request(request::StageClaim{});
  }
}

Result<Response> read_response_fields(const json::Document& doc, size_t index) {
  const json::Value& o = doc.root();
  json::ObjectReader r(doc, o);
  switch (index) {
    case 0: {
      KORVAN_TRY(auto snapshot, StatusSnapshot::read(doc, o));
      return Response(response::Status{std::move(snapshot)});
    }
    case 1: {
      auto p = nested<policy::HostPolicy>(r, o, "policy", [&](const json::Value& v) { return read_policy(doc, v); });
      if (!r.ok()) return fail(r.finish().error());
      return Response(response::Applied{*p});
    }
    case 2: {
      KORVAN_TRY(auto info, ShareInfo::read(doc, o));
      return Response(response::Share{std::move(info)});
    }
    case 3:
      return Response(response::Authorized{});
    case 4:
      return Response(response::Ended{});
    case 5:
      return Response(response::Answered{});
    case 6:
      return Response(response::Staged{});
    case 7: {
      auto code = r.required<std::string>("code");
      if (!r.ok()) return fail(r.finish().error());
      return Response(response::Join{JoinCode{*code}});
    }
    case 8: {
      auto secret = r.required<std::string>("poll_secret");
      if (!r.ok()) return fail(r.finish().error());
      return Response(response::JoinClaim{*secret});
    }
    case 9:
      return Response(response::Noted{});
    case 10: {
      KORVAN_TRY(auto view, ClaimView::read(doc, o));
      return Response(response::Claim{std::move(view)});
    }
    case 11: {
      KORVAN_TRY(auto state, claim::read_state(doc, o));
      return Response(response::ClaimStatus{std::move(state)});
    }
    default: {
      auto message = r.required<std::string>("message");
      if (!r.ok()) return fail(r.finish().error());
      return Response(response::Error{*message});
    }
  }
}

}  // namespace

// --- records ---------------------------------------------------------------------------------

void StatusSnapshot::write(json::Value& o) const {
  o["hostname"] = hostname;
  o["agent_id"] = agent_id;
  o["agent_version"] = agent_version;
  o["server"] = server;
  o["connected"] = connected;
  o["enrolled"] = enrolled;
  o["refusal"] = optional_text(refusal);
  o["policy"] = policy.to_json();
  json::Value list = json::Value::array();
  for (const auto& s : sessions) list.push_back(s.to_json());
  o["sessions"] = std::move(list);
  json::Value waiting = json::Value::array();
  for (const auto& a : asking) waiting.push_back(a.to_json());
  o["asking"] = std::move(waiting);
}

json::Value StatusSnapshot::to_json() const {
  json::Value o = json::Value::object();
  write(o);
  return o;
}

std::string StatusSnapshot::pretty() const { return json::pretty(to_json()); }

Result<StatusSnapshot> StatusSnapshot::read(const json::Document& doc, const json::Value& object) {
  json::ObjectReader r(doc, object, "struct StatusSnapshot");
  StatusSnapshot s;
  auto hostname = r.required<std::string>("hostname");
  auto agent_id = r.required<std::string>("agent_id");
  auto version = r.required<std::string>("agent_version");
  auto server = r.required<std::string>("server");
  auto connected = r.required<bool>("connected");
  auto enrolled = r.required<bool>("enrolled");
  auto refusal = r.optional<std::string>("refusal");
  auto p = nested<policy::HostPolicy>(r, object, "policy", [&](const json::Value& v) { return read_policy(doc, v); });
  auto sessions = record_list<presence::RemoteSession>(r, object, "sessions");
  auto asking = record_list<approval::Asking>(r, object, "asking");
  KORVAN_TRY_STATUS(r.finish());
  s.hostname = std::move(*hostname);
  s.agent_id = std::move(*agent_id);
  s.agent_version = std::move(*version);
  s.server = std::move(*server);
  s.connected = *connected;
  s.enrolled = *enrolled;
  s.refusal = std::move(refusal);
  s.policy = std::move(*p);
  s.sessions = std::move(*sessions);
  s.asking = std::move(*asking);
  return s;
}

void ShareInfo::write(json::Value& o) const {
  o["code"] = code;
  o["role"] = role;
  o["expires_at"] = expires_at;
  o["hostname"] = hostname;
  o["redeem_url"] = optional_text(redeem_url);
  o["access_seconds"] = access_seconds ? json::Value(*access_seconds) : json::Value(nullptr);
}

json::Value ShareInfo::to_json() const {
  json::Value o = json::Value::object();
  write(o);
  return o;
}

std::string ShareInfo::pretty() const { return json::pretty(to_json()); }

Result<ShareInfo> ShareInfo::read(const json::Document& doc, const json::Value& object) {
  json::ObjectReader r(doc, object, "struct ShareInfo");
  auto code = r.required<std::string>("code");
  auto role = r.required<std::string>("role");
  auto expires = r.required<int64_t>("expires_at");
  auto hostname = r.required<std::string>("hostname");
  auto redeem = r.optional<std::string>("redeem_url");
  auto access = r.optional<int64_t>("access_seconds");
  KORVAN_TRY_STATUS(r.finish());
  return ShareInfo{std::move(*code), std::move(*role), *expires, std::move(*hostname), std::move(redeem), access};
}

Result<ShareInfo> ShareInfo::from_text(std::string_view text) {
  // The JSON reader allows any JSON white space after the value; this reader only the four.
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  KORVAN_TRY(auto doc, json::parse(text.substr(0, end)));
  return read(doc, doc.root());
}

void ClaimView::write(json::Value& o) const {
  o["claim_url"] = claim_url;
  o["match_code"] = match_code;
  o["expires_at"] = expires_at;
}

Result<ClaimView> ClaimView::read(const json::Document& doc, const json::Value& object) {
  json::ObjectReader r(doc, object, "struct ClaimView");
  auto url = r.required<std::string>("claim_url");
  auto match = r.required<std::string>("match_code");
  auto expires = r.required<int64_t>("expires_at");
  KORVAN_TRY_STATUS(r.finish());
  return ClaimView{std::move(*url), std::move(*match), *expires};
}

// --- messages --------------------------------------------------------------------------------

std::string_view type_name(const Request& request) { return kRequestTypes[request.index()]; }
std::string_view type_name(const Response& response) { return kResponseTypes[response.index()]; }

json::Value to_json(const Request& request) {
  json::Value o = object_of(type_name(request));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, request::Status>) {
          o["version"] = m.version;
          if (m.shows_requests) o["shows_requests"] = true;
        } else if constexpr (std::is_same_v<T, request::ApplyPolicy>) {
          o["policy"] = m.policy.to_json();
          if (!m.keep.empty()) o["keep"] = m.keep;
        } else if constexpr (std::is_same_v<T, request::Share>) {
          o["role"] = optional_text(m.role);
          o["approved_by"] = optional_text(m.approved_by);
        } else if constexpr (std::is_same_v<T, request::AuthorizeShare>) {
          o["role"] = optional_text(m.role);
          o["for_pid"] = m.for_pid;
          o["approved_by"] = m.approved_by;
        } else if constexpr (std::is_same_v<T, request::EndSession>) {
          o["id"] = m.id;
        } else if constexpr (std::is_same_v<T, request::AnswerApproval>) {
          o["id"] = m.id;
          o["allow"] = m.allow;
        } else if constexpr (std::is_same_v<T, request::StageJoin>) {
          o["code"] = m.code.text;
        } else if constexpr (std::is_same_v<T, request::TakeJoin>) {
          o["for_pid"] = m.for_pid;
        }
      },
      request);
  return o;
}

json::Value to_json(const Response& response) {
  json::Value o = object_of(type_name(response));
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, response::Status>) {
          m.snapshot.write(o);
        } else if constexpr (std::is_same_v<T, response::Applied>) {
          o["policy"] = m.policy.to_json();
        } else if constexpr (std::is_same_v<T, response::Share>) {
          m.info.write(o);
        } else if constexpr (std::is_same_v<T, response::Join>) {
          o["code"] = m.code.text;
        } else if constexpr (std::is_same_v<T, response::JoinClaim>) {
          o["poll_secret"] = m.poll_secret;
        } else if constexpr (std::is_same_v<T, response::Claim>) {
          m.view.write(o);
        } else if constexpr (std::is_same_v<T, response::ClaimStatus>) {
          claim::write_state(m.state, o);
        } else if constexpr (std::is_same_v<T, response::Error>) {
          o["message"] = m.message;
        }
      },
      response);
  return o;
}

std::string write_request(const Request& request) { return json::compact(to_json(request)) + "\n"; }
std::string write_response(const Response& response) { return json::compact(to_json(response)) + "\n"; }

Result<Request> read_request(std::string_view line) {
  KORVAN_TRY(auto env, open(line, kRequestTypes, "internally tagged enum Request"));
  return read_request_fields(env.doc, env.index);
}

Result<Response> read_response(std::string_view line) {
  KORVAN_TRY(auto env, open(line, kResponseTypes, "internally tagged enum Response"));
  return read_response_fields(env.doc, env.index);
}

}  // namespace korvan::host_ui::protocol
