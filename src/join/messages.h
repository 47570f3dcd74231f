// The messages of the enrolment API that end in a join (the agent-join request, and the completion
// of an approved phone claim) and the one exchange every enrolment request goes through.
//
//   auto answer = co_await join::post<JoinAnswer>(base, "/api/v1/agent-join", 30s, request, "a join answer");
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.h"
#include "base/clock.h"
#include "base/error.h"
#include "join/error.h"
#include "update/url.h"

namespace korvan::join {

// The request of "/api/v1/agent-join"; written compactly, keys in the API's order.
struct JoinRequest {
  std::string code;  // as typed, trimmed
  std::string agent_id;
  std::string hostname;
  std::string key;  // standard base64 of the DER SubjectPublicKeyInfo
  bool need_certificate = false;
  std::string to_json() const;
};

// The request of "/api/v1/agent-claims/complete"; written compactly, keys in the API's order.
struct CompleteRequest {
  std::string poll_secret;
  std::string agent_id;
  std::string key;
  bool need_certificate = false;
  std::string to_json() const;
};

// The answer of "/api/v1/agent-join" and of a completed claim. Nothing in it is checked here.
struct JoinAnswer {
  std::string pairing_token;
  std::string ca_certificates;
  std::optional<std::string> certificate;
  std::optional<std::string> account;
  std::optional<std::string> expires_at;
  static Result<JoinAnswer> from_json(std::string_view body);
};

// An answer whose content is not used: any JSON value.
struct AnyJson {
  static Result<AnyJson> from_json(std::string_view body);
};

// The most bytes of an answer body that are read.
inline constexpr size_t kAnswerCap = 262144;

// One exchange with the enrolment API: a POST of `json_body` (application/json) to `path`
// under `base` over a fresh HTTPS client (TLS 1.3 at least, redirects under the base's policy,
// `time_out` for the whole request), the body read under kAnswerCap whatever the status, then a
// non-2xx status turned into its refusal and a 2xx body parsed. `what` names the expected answer
// in failure sentences ("a join answer").
async::Task<JoinResult<std::string>> post_raw(update::url::Url base, std::string path,
                                               std::chrono::milliseconds time_out, std::string json_body);

// BadAnswer "it is not what {what} looks like ({reader's description})", the description
// cleaned.
JoinError answer_unreadable(std::string_view what, const Error& reading);

template <class Answer, class Body>
async::Task<JoinResult<Answer>> post(update::url::Url base, std::string path, std::chrono::milliseconds time_out,
                                     const Body& body, std::string what) {
  std::string json_body = body.to_json();
  auto raw = co_await post_raw(std::move(base), std::move(path), time_out, std::move(json_body));
  if (!raw) co_return failed(std::move(raw.error()));
  auto parsed = Answer::from_json(*raw);
  if (!parsed) co_return failed(answer_unreadable(what, parsed.error()));
  co_return std::move(*parsed);
}

namespace testing {
// While alive, exchanges trust only `ca_pem` and measure their time limit on `clock` (when not
// null). Not nestable.
class ScopedExchange {
 public:
  ScopedExchange(std::string ca_pem, Clock* clock);
  ~ScopedExchange();
  ScopedExchange(const ScopedExchange&) = delete;
  ScopedExchange& operator=(const ScopedExchange&) = delete;
};
}  // namespace testing

}  // namespace korvan::join
