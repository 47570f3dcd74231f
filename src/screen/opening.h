// Opening a screen session: the parsed OPEN fields (OpenRequest), the refusal of an open the
// server no longer wants (UnwantedOpen), the ids closed before their open ran (Withdrawn), and
// the cancellation token of an open still in progress (OpenCancel).
//
//   screen::opening::OpenCancel cancel;   // not cancelled
//   auto copy = cancel;                   // copies share one state
//   cancel.cancel();                      // copy.is_cancelled() is now true; waiters wake
//
// OpenCancel is thread-safe; the others are plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/sync.h"
#include "base/error.h"

namespace korvan::screen::opening {

class OpenCancel {
 public:
  // A new token, not cancelled.
  OpenCancel() = default;

  // Marks the token cancelled and wakes every task waiting on it; again changes nothing.
  void cancel() const { flag_.set(true); }
  bool is_cancelled() const { return flag_.get(); }
  // Ends once the token is cancelled (at once when it already is).
  async::Task<void> cancelled() const { return flag_.wait_for(true); }
  // Whether `other` is a copy of this token (the same open), not merely another token.
  bool same(const OpenCancel& other) const { return flag_.same(other.flag_); }

 private:
  // WatchedBool is itself a shared handle; `mutable` because setting it is the token's purpose.
  mutable async::WatchedBool flag_{false};
};

// The OPEN fields: "sessionID|inputEnabled|requested|requestedAtMs|name", all but the first
// optional.
struct OpenRequest {
  std::string session_id;  // never empty
  bool input_enabled = false;
  // Handed to the capture factory unchanged.
  std::optional<uint32_t> requested;
  // When the server was asked to open the session: unix milliseconds by the server's clock.
  std::optional<int64_t> requested_at;
  // The cleaned requester name (presence::name_from_field).
  std::optional<std::string> requester;

  // Fails only with "Invalid screen open format, expected sessionID|inputEnabled" when the
  // session id is empty. Input is enabled only by a second field of exactly "1"; the numbers
  // are read after trimming white space (an optional "+", and "-" for the time); anything
  // unreadable is none. Further fields are ignored.
  static Result<OpenRequest> parse(std::string_view rest);
};

// The refusal of an open that came too late or was withdrawn: the command executor reports it
// as an expected refusal. Rides in the Error (Error::find<UnwantedOpen>()); its text is the
// error's message.
struct UnwantedOpen {
  std::string text;
};
Error unwanted_open(std::string text);

// An open is carried out only within this many milliseconds of being asked for.
inline constexpr int64_t kMaxOpenAgeMs = 30'000;

// How old the request is, for the log and the refusal: "{:.1}s ago", or for a negative age
// "{:.1}s from now, so the clock it was read by is behind the server's by at least that".
std::string age_text(int64_t age_ms);
// The refusal of an open `age_ms` old; `phrase` is "was asked for" or "was ready to open,
// asked for"; `offset_ms` the server clock's offset (none before the first heartbeat).
Error too_old_to_open(std::string_view session_id, int64_t age_ms, std::string_view phrase,
                      std::optional<int64_t> offset_ms);
// The age of a request asked for at `requested_at` (server milliseconds) when this computer's
// wall clock reads `now_ms`: the smaller of the plain age and the one corrected by the server's
// offset, saturating. None without a request time.
std::optional<int64_t> age_of(std::optional<int64_t> requested_at, int64_t now_ms, std::optional<int64_t> offset_ms);

// Ids of sessions closed while they were not running, kept 120 s, at most 256 (oldest first).
class Withdrawn {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::seconds kKeep{120};
  static constexpr size_t kMax = 256;

  void remember(std::string_view id, Instant now);
  bool contains(std::string_view id, Instant now);
  size_t size() const { return entries_.size(); }

 private:
  void expire(Instant now);
  std::deque<std::pair<std::string, Instant>> entries_;
};

}  // namespace korvan::screen::opening
