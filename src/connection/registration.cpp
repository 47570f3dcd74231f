#include "connection/registration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "grpc/call_status.h"
#include "base/text.h"

namespace korvan::connection::registration {

namespace {

using namespace std::chrono_literals;
using Kind = Refusal::Kind;

struct Phrase {
  std::string_view words;
  Kind kind;
};

// Tried in this order; the first one the text contains wins.
constexpr std::array<Phrase, 6> kPhrases = {{
    {"pairing token has expired", Kind::TokenExpired},
    {"invalid pairing token", Kind::TokenNotIssued},
    {"pairing token has already been used", Kind::TokenAlreadyUsed},
    {"a pairing token is required", Kind::TokenRequired},
    {"must present its issued credential", Kind::AwaitingOwner},
    {"not associated with a tenant", Kind::NoAccount},
}};

}  // namespace

Refusal Refusal::from_words(std::string_view words) {
  for (const auto& phrase : kPhrases) {
    if (words.find(phrase.words) != std::string_view::npos) return Refusal(phrase.kind, {});
  }
  return Refusal(Kind::ServerWords, std::string(words));
}

Refusal Refusal::from_error(const Error& error) {
  if (const auto* status = error.find<grpc::CallStatus>()) {
    if (status->code == grpc::Code::Unauthenticated) return Refusal(Kind::NotAccepted, {});
    Refusal r = from_words(status->message);
    if (r.kind_ == Kind::ServerWords) return Refusal(Kind::CallFailed, status->text());
    return r;
  }
  return from_words(error.message());
}

std::string Refusal::for_the_log() const {
  switch (kind_) {
    case Kind::NotAccepted: return "the server does not accept this agent's credential";
    case Kind::TokenExpired: return "the pairing token has expired";
    case Kind::TokenNotIssued: return "the pairing token is not one this server issued";
    case Kind::TokenAlreadyUsed: return "the pairing token has already been used by another host";
    case Kind::TokenRequired: return "the server requires a pairing token and this agent has none";
    case Kind::AwaitingOwner:
      return "the server holds a credential for this agent and was shown none; its owner can let it back in from the viewer";
    case Kind::NoAccount: return "the server does not know which account this agent belongs to";
    case Kind::ServerWords: return text::printable(text_, text::kLoggedErrorChars);
    case Kind::CallFailed: return "the registration call failed: " + text::printable(text_, text::kLoggedErrorChars);
  }
  return text::printable(text_, text::kLoggedErrorChars);
}

std::optional<std::string> Refusal::for_the_person() const {
  switch (kind_) {
    case Kind::NotAccepted: return "The server no longer recognises this computer. It needs a new pairing token.";
    case Kind::TokenExpired: return "The server refused this computer's pairing token: it has expired. It needs a new one.";
    case Kind::TokenNotIssued:
      return "The server refused this computer's pairing token: it is not one this server issued.";
    case Kind::TokenAlreadyUsed: return "The server refused this computer's pairing token: it has already been used.";
    case Kind::TokenRequired: return "The server will not add this computer without a pairing token.";
    case Kind::AwaitingOwner: return "The server is waiting for this computer's owner to let it back in.";
    case Kind::NoAccount: return "The server does not know whose computer this is. It needs a new pairing token.";
    case Kind::ServerWords: return "The server refused this computer: " + text_;
    case Kind::CallFailed: return std::nullopt;
  }
  return std::nullopt;
}

RegistrationRetry::RegistrationRetry(const Clock& clock, Random random, std::optional<std::string> token)
    : clock_(clock), random_(std::move(random)), token_(std::move(token)) {}

std::optional<Backoff> RegistrationRetry::refused(const Refusal& refusal, bool enrolled) {
  const auto kind = refusal.kind();
  if (enrolled && kind == Kind::NotAccepted && token_ && !token_retried_) {
    token_retried_ = true;
    return std::nullopt;
  }
  if (refusals_ != std::numeric_limits<uint32_t>::max()) ++refusals_;

  std::chrono::nanoseconds nominal;
  if (kind == Kind::TokenExpired || kind == Kind::TokenNotIssued) {
    nominal = 900s;
  } else {
    auto shift = std::min<uint32_t>(refusals_ - 1, 16);
    nominal = std::min<std::chrono::nanoseconds>(std::chrono::seconds(5LL << shift), 300s);
  }

  double u = random_ ? random_() : 1.0;
  if (!std::isfinite(u)) u = 1.0;
  u = std::clamp(u, 0.0, 1.0);
  auto half = nominal / 2;
  auto delay = half + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(half.count()) * u));

  auto now = clock_.steady_now();
  next_at_ = now + delay;

  Backoff backoff{Announcement::First, 0, delay};
  auto kind_number = static_cast<uint8_t>(kind);
  if (!announced_at_ || kind_number != announced_kind_) {
    announced_at_ = now;
    announced_kind_ = kind_number;
    repeats_ = 0;
  } else {
    if (repeats_ != std::numeric_limits<uint32_t>::max()) ++repeats_;
    if (now - *announced_at_ >= 3600s) {
      announced_at_ = now;
      backoff.announce = Announcement::Still;
      backoff.repeats = repeats_;
      repeats_ = 0;
    } else {
      backoff.announce = Announcement::Quiet;
      backoff.repeats = repeats_;
    }
  }
  return backoff;
}

WaitState RegistrationRetry::waiting(const std::optional<std::string>& token_in_file) {
  if (token_in_file && token_in_file != token_) {
    token_ = token_in_file;
    next_at_.reset();
    announced_at_.reset();
    return {WaitKind::NewToken};
  }
  if (!next_at_) return {WaitKind::Elapsed};
  auto now = clock_.steady_now();
  if (now >= *next_at_) {
    next_at_.reset();
    return {WaitKind::Elapsed};
  }
  return {WaitKind::Remaining, *next_at_ - now};
}

bool RegistrationRetry::take_token(std::string token) {
  if (token_ == token) return false;
  token_ = std::move(token);
  announced_at_.reset();
  return true;
}

uint32_t RegistrationRetry::accepted() {
  uint32_t taken = refusals_;
  refusals_ = 0;
  token_retried_ = false;
  next_at_.reset();
  announced_at_.reset();
  return taken;
}

std::string wait_text(std::chrono::nanoseconds delay) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  if (secs <= 119) return fmt::format("{} s", std::max<int64_t>(secs, 1));
  return fmt::format("{} min", (secs + 30) / 60);
}

void announce(const Refusal& refusal, std::chrono::nanoseconds delay, Announcement announcement, uint32_t repeats,
              const std::optional<std::filesystem::path>& token_file) {
  auto when = wait_text(delay);
  switch (announcement) {
    case Announcement::First: {
      std::string tail;
      if (token_file) tail = fmt::format("; a new token written to {} is tried at once", token_file->string());
      spdlog::error("The server will not register this agent: {}. Next attempt in about {}{}", refusal.for_the_log(), when,
                    tail);
      break;
    }
    case Announcement::Still:
      spdlog::warn("Still not registered, {} attempts on: {}. Next attempt in about {}", repeats, refusal.for_the_log(),
                   when);
      break;
    case Announcement::Quiet:
      spdlog::debug("Not registered: {}. Next attempt in about {}", refusal.for_the_log(), when);
      break;
  }
}

}  // namespace korvan::connection::registration
