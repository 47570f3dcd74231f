// The phone claim's messages of the enrolment API, and the checks that turn its answers into
// what this agent acts on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json.h"
#include "join/error.h"

namespace korvan::claim {

// The secret that names a claim in later requests; written and read as a plain JSON string.
class PollSecret {
 public:
  // The trimmed text when it is 16 to 128 ASCII letters, digits, "-" or "_"; else none.
  static std::optional<PollSecret> checked(std::string_view text);
  const std::string& text() const { return text_; }
  bool operator==(const PollSecret&) const = default;

 private:
  explicit PollSecret(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Request bodies. Each writes its keys in the API's order, compactly.
struct CreateRequest {
  std::string agent_id;
  std::string hostname;
  std::string key;  // base64 of the public key
  std::string to_json() const;
};

struct SecretOnly {
  std::string poll_secret;
  std::string to_json() const;
};

// Answers, read strictly: unknown keys ignored, a repeated key, a missing required key or a
// wrong type refused.
struct CreateAnswer {
  std::string claim_url;
  std::string match_code;
  std::string poll_secret;
  std::optional<uint64_t> poll_seconds;
  std::string expires_at;
  static Result<CreateAnswer> from_json(std::string_view body);
};

struct StatusAnswer {
  std::string status;
  std::optional<std::string> account;
  std::optional<std::string> approved_by;
  static Result<StatusAnswer> from_json(std::string_view body);
};

// A claim whose answer passed `checked`.
struct Claim {
  std::string link;
  std::string match_code;
  PollSecret poll_secret;
  std::chrono::seconds poll_interval;  // 1 to 30
  int64_t expiry;                      // unix seconds
};

// How a claim stands. Texts come cleaned by `shown` and may be empty.
struct Pending {
  bool operator==(const Pending&) const = default;
};
struct Approved {
  std::string account;
  std::string approved_by;
  bool operator==(const Approved&) const = default;
};
struct Refused {
  bool operator==(const Refused&) const = default;
};
struct Completed {
  std::string account;
  bool operator==(const Completed&) const = default;
};
struct Expired {
  bool operator==(const Expired&) const = default;
};
using ClaimState = std::variant<Pending, Approved, Refused, Completed, Expired>;

// Appends the state's members ("status", then its fields in snake_case) to `object`.
void write_state(const ClaimState& state, json::Value& object);
// Reads the state from the members of `object` (other members are ignored).
Result<ClaimState> read_state(const json::Document& doc, const json::Value& object);

// A server text made fit to show: bidirectional formatting characters removed, trimmed,
// printable at 100 characters. None gives the empty text.
std::string shown(const std::optional<std::string>& text);

// Checks a create answer; every fault is a BadAnswer "the claim it made ...".
join::JoinResult<Claim> checked(CreateAnswer answer);

// The state a status answer reports; an unknown status is a BadAnswer.
join::JoinResult<ClaimState> state_of(StatusAnswer answer);

}  // namespace korvan::claim
