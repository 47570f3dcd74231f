// Why a registration failed, how long to wait before the next one, and what to log about it.
//
// The service owns one RegistrationRetry (inside connection::state::ConnectionManager); the
// registration attempt classifies each failed call with Refusal::from_error, asks refused()
// whether to retry at once or back off, announces the back-off and waits it out with wait_out,
// which also ends early when a new pairing token appears in the token file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace korvan::connection::registration {

class Refusal {
 public:
  // Numbered in this order; RegistrationRetry compares kinds by the number.
  enum class Kind : uint8_t {
    NotAccepted = 0,
    TokenExpired = 1,
    TokenNotIssued = 2,
    TokenAlreadyUsed = 3,
    TokenRequired = 4,
    AwaitingOwner = 5,
    NoAccount = 6,
    ServerWords = 7,  // carries the server's text
    CallFailed = 8,   // carries the gRPC status as text
  };

  // From the error of a Register call: a gRPC status found in the chain (grpc::client::CallStatus)
  // with code Unauthenticated is NotAccepted; another status goes by its message, and ServerWords
  // from there becomes CallFailed carrying the status text. Any other error goes by its outermost
  // message.
  static Refusal from_error(const Error& error);
  // The kind of the first phrase (in table order, case-sensitive) the text contains, else
  // ServerWords carrying the text.
  static Refusal from_words(std::string_view words);
  static Refusal of(Kind kind, std::string text = {}) { return Refusal(kind, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string for_the_log() const;
  // None for CallFailed.
  std::optional<std::string> for_the_person() const;

  bool operator==(const Refusal&) const = default;

 private:
  Refusal(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

enum class Announcement { First, Still, Quiet };

struct Backoff {
  Announcement announce;
  uint32_t repeats;
  std::chrono::nanoseconds delay;
};

enum class WaitKind { Remaining, Elapsed, NewToken };
struct WaitState {
  WaitKind kind;
  std::chrono::nanoseconds remaining{0};  // for Remaining
};

// The refusal back-off and pairing-token watch. Owned by the service's main task; not
// thread-safe.
class RegistrationRetry {
 public:
  using Random = std::function<double()>;  // uniform in [0, 1)

  // `token` is the pairing token of the configuration, so the token present at start is not new.
  RegistrationRetry(const Clock& clock, Random random, std::optional<std::string> token);

  // None: register again at once with the pairing token. Otherwise the back-off, with the next
  // attempt time recorded.
  std::optional<Backoff> refused(const Refusal& refusal, bool enrolled);
  WaitState waiting(const std::optional<std::string>& token_in_file);
  // Registration read `token` from the token file before sending: when it differs from the held
  // token it is held from now on and the refusal log period is cleared, so that the next refusal
  // is logged in full. Returns whether it was new. The back-off deadline is left alone.
  bool take_token(std::string token);
  // Registration accepted: the refusal memory is cleared. Returns the refusals it had counted.
  uint32_t accepted();

  uint32_t refusals() const { return refusals_; }
  const std::optional<std::string>& token() const { return token_; }
  const Clock& clock() const { return clock_; }

 private:
  const Clock& clock_;
  Random random_;
  std::optional<std::string> token_;
  std::optional<Clock::SteadyPoint> next_at_;
  std::optional<Clock::SteadyPoint> announced_at_;
  uint8_t announced_kind_ = 0;
  uint32_t repeats_ = 0;
  uint32_t refusals_ = 0;
  bool token_retried_ = false;
};

// "119 s", "2 min": the wait as the log shows it.
std::string wait_text(std::chrono::nanoseconds delay);

// Writes the log line of a back-off.
void announce(const Refusal& refusal, std::chrono::nanoseconds delay, Announcement announcement, uint32_t repeats,
              const std::optional<std::filesystem::path>& token_file);

}  // namespace korvan::connection::registration
