// The host-window protocol: the requests the host window, the command-line tools and the
// elevated administrator steps send to the service over "host-ui.sock", the responses the
// service sends back, and the three records some of them carry (status snapshot, share record,
// claim view).
//
// One exchange is one compact JSON object per line each way:
//
//   std::string line = protocol::write_request(protocol::request::Status{"0.1.129", true});
//   // {"type":"status","version":"0.1.129","shows_requests":true}\n
//   Result<protocol::Request> req = protocol::read_request(line);
//   if (auto* status = std::get_if<protocol::request::Status>(&*req)) ...
//
// Reading is strict: one JSON value (nesting at most 128 deep) and nothing after it but white
// space; an object whose "type" may stand anywhere among its keys but must occur exactly once and
// name a variant exactly; a field of the variant given twice, an absent required field or a value
// of the wrong kind fails; keys the variant does not have are ignored, also when repeated. The
// failure texts are those of the JSON reader ("missing field `x`", "duplicate field `x`",
// "unknown variant `x`, expected one of ...", "invalid type: ...", "invalid value: ...",
// "trailing characters"); syntax failures, a message that is not an object and failures of
// "type" end with " at line L column C".
//
// Writing puts the keys in the orders below, compact, escaping only the quotation mark, the
// reverse solidus and characters below U+0020, and ends with one line feed.
//
// All types here are plain values; the functions keep no state and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "approval/approvals.h"
#include "base/error.h"
#include "base/json.h"
#include "claim/claim.h"
#include "policy/host_policy.h"
#include "presence/session.h"

namespace korvan::host_ui::protocol {

// The longest request line the service reads, in bytes.
inline constexpr size_t kMaxLineBytes = 65'536;

// A join code as typed in the window; carried as a plain JSON string, never checked here.
struct JoinCode {
  std::string text;
  bool operator==(const JoinCode&) const = default;
};

// What a status request is answered with. Keys in declaration order; on reading, "refusal" may
// be absent or null (none) and "sessions" and "asking" absent (empty), every other key is
// required.
struct StatusSnapshot {
  std::string hostname;
  std::string agent_id;
  std::string agent_version;
  std::string server;  // "{scheme}://{host}:{port}"
  bool connected = false;
  bool enrolled = false;
  std::optional<std::string> refusal;  // why the server refuses this computer
  policy::HostPolicy policy;
  std::vector<presence::RemoteSession> sessions;
  std::vector<approval::Asking> asking;

  bool operator==(const StatusSnapshot&) const = default;

  // Appends the ten keys, in order, to `object`.
  void write(json::Value& object) const;
  json::Value to_json() const;
  // One key per line, indented by two spaces a level; no final line feed.
  std::string pretty() const;
  // Reads the keys of `object` (a value inside `doc`); other keys are ignored.
  static Result<StatusSnapshot> read(const json::Document& doc, const json::Value& object);
};

// A share code the server made. "redeem_url" and "access_seconds" may be absent or null.
struct ShareInfo {
  std::string code;
  std::string role;  // "viewer" means see only
  int64_t expires_at = 0;
  std::string hostname;
  std::optional<std::string> redeem_url;
  std::optional<int64_t> access_seconds;

  bool operator==(const ShareInfo&) const = default;

  void write(json::Value& object) const;
  json::Value to_json() const;
  std::string pretty() const;
  static Result<ShareInfo> read(const json::Document& doc, const json::Value& object);
  // Reads one JSON object from `text` (what the elevated share step printed, from its first
  // "{"); only spaces, tabs, carriage returns and line feeds may follow it.
  static Result<ShareInfo> from_text(std::string_view text);
};

// What a window shows while a phone claim is open. All three keys are required.
struct ClaimView {
  std::string claim_url;
  std::string match_code;
  int64_t expires_at = 0;

  bool operator==(const ClaimView&) const = default;

  void write(json::Value& object) const;
  static Result<ClaimView> read(const json::Document& doc, const json::Value& object);
};

namespace request {

// "version" always written (absent reads as empty); "shows_requests" only when true.
struct Status {
  std::string version;
  bool shows_requests = false;
  bool operator==(const Status&) const = default;
};
// "policy" required; "keep" written only when not empty.
struct ApplyPolicy {
  policy::HostPolicy policy;
  std::vector<std::string> keep;
  bool operator==(const ApplyPolicy&) const = default;
};
// Both always written, null when absent.
struct Share {
  std::optional<std::string> role;
  std::optional<std::string> approved_by;
  bool operator==(const Share&) const = default;
};
struct AuthorizeShare {
  std::optional<std::string> role;
  uint32_t for_pid = 0;
  std::string approved_by;
  bool operator==(const AuthorizeShare&) const = default;
};
struct EndSession {
  std::string id;
  bool operator==(const EndSession&) const = default;
};
struct AnswerApproval {
  std::string id;
  bool allow = false;
  bool operator==(const AnswerApproval&) const = default;
};
struct StageJoin {
  JoinCode code;
  bool operator==(const StageJoin&) const = default;
};
struct TakeJoin {
  uint32_t for_pid = 0;
  bool operator==(const TakeJoin&) const = default;
};
struct JoinRestarting {
  bool operator==(const JoinRestarting&) const = default;
};
struct StartClaim {
  bool operator==(const StartClaim&) const = default;
};
struct ClaimStatus {
  bool operator==(const ClaimStatus&) const = default;
};
struct RefuseClaim {
  bool operator==(const RefuseClaim&) const = default;
};
struct StageClaim {
  bool operator==(const StageClaim&) const = default;
};

}  // namespace request

// In declaration order: the order the unknown-variant message lists.
using Request = std::variant<request::Status, request::ApplyPolicy, request::Share, request::AuthorizeShare,
                             request::EndSession, request::AnswerApproval, request::StageJoin, request::TakeJoin,
                             request::JoinRestarting, request::StartClaim, request::ClaimStatus,
                             request::RefuseClaim, request::StageClaim>;

namespace response {

struct Status {
  StatusSnapshot snapshot;
  bool operator==(const Status&) const = default;
};
struct Applied {
  policy::HostPolicy policy;
  bool operator==(const Applied&) const = default;
};
struct Share {
  ShareInfo info;
  bool operator==(const Share&) const = default;
};
struct Authorized {
  bool operator==(const Authorized&) const = default;
};
struct Ended {
  bool operator==(const Ended&) const = default;
};
struct Answered {
  bool operator==(const Answered&) const = default;
};
struct Staged {
  bool operator==(const Staged&) const = default;
};
struct Join {
  JoinCode code;
  bool operator==(const Join&) const = default;
};
// The claim's poll secret, read back as plain text with no check.
struct JoinClaim {
  std::string poll_secret;
  bool operator==(const JoinClaim&) const = default;
};
struct Noted {
  bool operator==(const Noted&) const = default;
};
struct Claim {
  ClaimView view;
  bool operator==(const Claim&) const = default;
};
// The claim state keeps its own tag, "status", right after "type".
struct ClaimStatus {
  claim::ClaimState state;
  bool operator==(const ClaimStatus&) const = default;
};
// A whole sentence for the person at the computer.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace response

using Response = std::variant<response::Status, response::Applied, response::Share, response::Authorized,
                              response::Ended, response::Answered, response::Staged, response::Join,
                              response::JoinClaim, response::Noted, response::Claim, response::ClaimStatus,
                              response::Error>;

// The "type" value of a message: "status", "apply_policy", ...
std::string_view type_name(const Request& request);
std::string_view type_name(const Response& response);

// The message as one compact JSON object, without the line feed.
json::Value to_json(const Request& request);
json::Value to_json(const Response& response);
// The compact object followed by one line feed.
std::string write_request(const Request& request);
std::string write_response(const Response& response);

// Reads one message from `line`; white space at both ends is ignored.
Result<Request> read_request(std::string_view line);
Result<Response> read_response(std::string_view line);

// An error response with `message`.
inline Response error(std::string message) { return response::Error{std::move(message)}; }

}  // namespace korvan::host_ui::protocol
