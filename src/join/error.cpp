#include "join/error.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "layout/layout.h"
#include "update/release.h"

namespace korvan::join {

std::string JoinError::message() const {
  const std::string_view program = layout::Layout::current().agent_program();
  switch (kind_) {
    case Kind::NotRoot:
      return fmt::format(
          "{} join changes the agent's settings and restarts its service, so it has to run as root: sudo {} join",
          program, program);
    case Kind::CodeEntry:
    case Kind::BadAddress:
    case Kind::TokenInSettings:
    case Kind::LocalFailure:
      return text_;
    case Kind::AgentNotInstalled:
      return fmt::format("The Korvan agent is not installed on this computer ({}). Install it, then run {} join.",
                         text_, program);
    case Kind::AlreadyEnrolled:
      return "This computer is already in an Korvan account. Remove it from that account first, or have its owner "
             "let it pair again.";
    case Kind::CodeInvalid:
      return "That code is not valid. It may have expired or been used already. Make a new one with Add a computer.";
    case Kind::RateLimited:
      return "Too many tries from this network. Wait a few minutes and try again.";
    case Kind::CannotCertify:
      return "This server cannot give computers their own certificate yet, so it cannot take them by code.";
    case Kind::NoCertificate:
      return "The server sent no certificate for this computer, and it has no shared certificate to connect with "
             "instead.";
    case Kind::NoJoinApi:
      return fmt::format(
          "{} does not take computers by code. It may be an older Korvan server, or not Korvan's API at all; give "
          "the right one with --server.",
          text_);
    case Kind::Unavailable:
      return fmt::format("The server cannot take computers by code right now{}. Try again later.", text_);
    case Kind::ServerRefused:
      return fmt::format("The server did not take this computer (it answered {}){}.", status_, text_);
    case Kind::Unreachable:
      return fmt::format("Could not reach {}: {}", text_, second_);
    case Kind::BadAnswer:
      return fmt::format("The server's answer cannot be used: {}.", text_);
    case Kind::NotSaved:
      return fmt::format(
          "Could not save what the server sent: {}. Some of it may be in place already; make a new code and run {} "
          "join again to finish.",
          text_, program);
    case Kind::ClaimGone:
      return "The request to add this computer is no longer open: it expired, or someone turned it down. Start "
             "again for a new code.";
    case Kind::NotApproved:
      return "Nobody has approved adding this computer in Korvan yet.";
    case Kind::NoClaimApi:
      return fmt::format(
          "{} cannot add computers from a phone. It may be an older Korvan server; use a code from Add a computer "
          "instead.",
          text_);
  }
  return {};
}

std::string Joined::message() const {
  if (account.empty()) return "This computer has joined. It will appear in Korvan within a minute.";
  return fmt::format("This computer has joined {}. It will appear in Korvan within a minute.", account);
}

namespace {

struct ErrorAnswer {
  std::string code;
  std::string error;
};

ErrorAnswer read_error_answer(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return {};
  json::ObjectReader r(*doc);
  auto code = r.optional<std::string>("code");
  auto error = r.optional<std::string>("error");
  if (!r.finish()) return {};
  return {code.value_or(""), error.value_or("")};
}

}  // namespace

JoinError refusal(uint16_t status, std::string_view body, std::string_view shown) {
  const ErrorAnswer answer = read_error_answer(body);
  const std::string detail = update::release::printable(text::trim(text::lossy_utf8(answer.error)), 200);
  const std::string suffix = detail.empty() ? std::string() : ": " + detail;
  const std::string& code = answer.code;
  if (code == "JOIN_CODE_INVALID") return JoinError::code_invalid();
  if (code == "JOIN_ALREADY_ENROLLED") return JoinError::already_enrolled();
  if (status == 429 || code == "RATE_LIMITED") return JoinError::rate_limited();
  if (code == "CLAIM_NOT_FOUND") return JoinError::claim_gone();
  if (code == "JOIN_UNAVAILABLE") return JoinError::unavailable(suffix);
  if (code == "CLAIM_NOT_APPROVED") return JoinError::not_approved();
  if (code == "JOIN_NO_CERTIFICATE") return JoinError::cannot_certify();
  if (code.empty() && (status == 404 || status == 405)) return JoinError::no_join_api(std::string(shown));
  return JoinError::server_refused(suffix, status);
}

std::string reason_of(const Error& failure, bool timed_out, std::chrono::milliseconds time_limit) {
  if (timed_out) {
    return fmt::format("no answer within {} seconds",
                       std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
  }
  return update::release::printable(failure.chain().back().message, 300);
}

std::string shown_host(const update::url::Url& base) {
  std::string host = base.host && base.host->kind != update::url::Host::Kind::Empty ? base.host->serialize()
                                                                                    : std::string("the server");
  if (base.port) return fmt::format("{}:{}", host, *base.port);
  return host;
}

}  // namespace korvan::join
