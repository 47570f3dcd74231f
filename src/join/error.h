// Every way a join of this computer to an account can fail, and the sentences that tell the
// person at the computer what happened and what to do.
//
// The index of each kind is part of the interface: the host window's root join step turns it
// into its exit status, so kinds are never reordered and new ones only go at the end.
//
//   auto e = join::JoinError::code_entry("No code was entered.");
//   std::cerr << e.message() << "\n";
//   join::refusal(404, body, "join.example:8443");   // from a non-2xx enrolment answer
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "update/url.h"

namespace korvan::join {

class JoinError {
 public:
  enum class Kind : uint8_t {
    NotRoot = 0,
    CodeEntry = 1,
    BadAddress = 2,
    AgentNotInstalled = 3,
    AlreadyEnrolled = 4,
    TokenInSettings = 5,
    LocalFailure = 6,
    CodeInvalid = 7,
    RateLimited = 8,
    CannotCertify = 9,
    NoCertificate = 10,
    NoJoinApi = 11,
    Unavailable = 12,
    ServerRefused = 13,
    Unreachable = 14,
    BadAnswer = 15,
    NotSaved = 16,
    ClaimGone = 17,
    NotApproved = 18,
    NoClaimApi = 19,
  };

  static JoinError not_root() { return JoinError(Kind::NotRoot); }
  static JoinError code_entry(std::string sentence) { return JoinError(Kind::CodeEntry, std::move(sentence)); }
  static JoinError bad_address(std::string sentence) { return JoinError(Kind::BadAddress, std::move(sentence)); }
  // `detail` is the inner text, e.g. "there is no /etc/korvan".
  static JoinError agent_not_installed(std::string detail) {
    return JoinError(Kind::AgentNotInstalled, std::move(detail));
  }
  static JoinError already_enrolled() { return JoinError(Kind::AlreadyEnrolled); }
  static JoinError token_in_settings(std::string sentence) {
    return JoinError(Kind::TokenInSettings, std::move(sentence));
  }
  static JoinError local_failure(std::string sentence) { return JoinError(Kind::LocalFailure, std::move(sentence)); }
  static JoinError code_invalid() { return JoinError(Kind::CodeInvalid); }
  static JoinError rate_limited() { return JoinError(Kind::RateLimited); }
  static JoinError cannot_certify() { return JoinError(Kind::CannotCertify); }
  static JoinError no_certificate() { return JoinError(Kind::NoCertificate); }
  static JoinError no_join_api(std::string shown_host) { return JoinError(Kind::NoJoinApi, std::move(shown_host)); }
  // `suffix` is empty or ": " and the server's cleaned text.
  static JoinError unavailable(std::string suffix) { return JoinError(Kind::Unavailable, std::move(suffix)); }
  static JoinError server_refused(std::string suffix, uint16_t status) {
    JoinError e(Kind::ServerRefused, std::move(suffix));
    e.status_ = status;
    return e;
  }
  static JoinError unreachable(std::string shown_host, std::string reason) {
    JoinError e(Kind::Unreachable, std::move(shown_host));
    e.second_ = std::move(reason);
    return e;
  }
  static JoinError bad_answer(std::string reason) { return JoinError(Kind::BadAnswer, std::move(reason)); }
  static JoinError not_saved(std::string reason) { return JoinError(Kind::NotSaved, std::move(reason)); }
  static JoinError claim_gone() { return JoinError(Kind::ClaimGone); }
  static JoinError not_approved() { return JoinError(Kind::NotApproved); }
  static JoinError no_claim_api(std::string shown_host) { return JoinError(Kind::NoClaimApi, std::move(shown_host)); }

  Kind kind() const { return kind_; }
  // The fixed place of the kind (0 to 19).
  unsigned index() const { return static_cast<unsigned>(kind_); }
  // The carried text: the sentence, detail, suffix, shown host or reason, by kind; empty for
  // the kinds that carry nothing.
  const std::string& carried() const { return text_; }
  // Unreachable: the reason.
  const std::string& reason() const { return second_; }
  // ServerRefused: the HTTP status.
  uint16_t status() const { return status_; }

  // The sentence for the person at the computer. Names the program of the current layout.
  std::string message() const;

  bool operator==(const JoinError&) const = default;

 private:
  explicit JoinError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::string second_;
  uint16_t status_ = 0;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

inline std::unexpected<JoinError> failed(JoinError e) { return std::unexpected<JoinError>(std::move(e)); }

// Why the service could not be restarted, and the command to run by hand.
struct RestartFailure {
  std::string reason;
  std::string hint;
  bool operator==(const RestartFailure&) const = default;
};

// A successful join: the account name the server gave (cleaned, possibly empty) and the
// outcome of the restart (empty when it restarted, or when none was tried yet).
struct Joined {
  std::string account;
  std::optional<RestartFailure> restart;

  std::string message() const;
  bool operator==(const Joined&) const = default;
};

// The error for an enrolment answer whose status is outside 200..299. Never fails: a body that
// is not the expected error object counts as one with no code and no text.
JoinError refusal(uint16_t status, std::string_view body, std::string_view shown_host);

// The reason text of an Unreachable error for a failed exchange: the time-out in whole seconds
// when the failure is the request's time limit, else the innermost cause, cleaned.
std::string reason_of(const Error& failure, bool timed_out, std::chrono::milliseconds time_limit);

// How sentences name the server: the host ("the server" without one), with ":port" when the
// address names a port that is not the scheme's default.
std::string shown_host(const update::url::Url& base);

}  // namespace korvan::join

template <>
struct fmt::formatter<korvan::join::JoinError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvan::join::JoinError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
