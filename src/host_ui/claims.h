// The phone claim the service makes, polls and turns down on a host window's behalf, and the
// desk that holds it until the administrator step takes it.
//
// The desk holds at most one claim and the last failure to make one. It lives inside the shared
// host status behind an asynchronous mutex that claim work holds across its server exchange, so
// two windows asking at once see one claim.
//
//   auto held = co_await claims::make(source, 15s);    // a new pending claim, or the sentence
//   desk.held = std::move(*held);
//   if (auto refused = desk.stage(pid, std::nullopt, clock.steady_now() + 120s, now_unix)) ...
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "async/task.h"
#include "base/clock.h"
#include "claim/claim.h"
#include "host_ui/protocol.h"
#include "update/url.h"

namespace korvan::host_ui {
struct ClaimSource;
}  // namespace korvan::host_ui

namespace korvan::host_ui::claims {

// The window a claim waits for, until `deadline`.
struct StagedFor {
  std::optional<uint32_t> desktop_session;  // never filled on this platform
  uint32_t pid = 0;
  Clock::SteadyPoint deadline;
};

// A claim the server made for this computer.
struct Held {
  std::string claim_url;
  std::string match_code;
  claim::PollSecret poll_secret;
  std::chrono::seconds poll_every;  // 1 to 30
  int64_t expires_at = 0;           // unix seconds
  update::url::Url service_base;    // where the claim's later requests go
  claim::ClaimState state = claim::Pending{};
  std::optional<Clock::SteadyPoint> last_asked;  // none until the first poll
  std::optional<StagedFor> staged_for;

  protocol::ClaimView view() const;
  // Pending or approved, and `expires_at` later than `now_unix`.
  bool open_at(int64_t now_unix) const;
};

// The last failure to make a claim.
struct Failure {
  Clock::SteadyPoint at;
  std::string sentence;
};

// The held claim and the last failure; guarded by the owner's asynchronous mutex.
struct ClaimDesk {
  std::optional<Held> held;
  std::optional<Failure> last_failure;

  // Stages the held claim for the window (`pid`, `desktop_session`) until `deadline`, replacing
  // any earlier staging. Refused with the not-approved sentence for a pending claim, and with
  // the no-longer-open sentence when there is no claim, it is past its expiry or it is neither
  // pending nor approved.
  std::optional<std::string> stage(uint32_t pid, std::optional<uint32_t> desktop_session,
                                   Clock::SteadyPoint deadline, int64_t now_unix);
  // The poll secret of the claim staged for exactly this window whose staging has not run out;
  // the staging is cleared, so it is handed out once.
  std::optional<std::string> take(uint32_t pid, std::optional<uint32_t> desktop_session, Clock::SteadyPoint now);
};

inline constexpr std::string_view kNotApproved = "Nobody has approved adding this computer in Korvan yet.";

// Makes a claim on the server for this computer from `source` (none: the service is still
// starting), each exchange allowed `time_out`. The new claim is pending, never asked about and
// not staged. A failure is the sentence for the person at the computer.
async::Task<std::expected<Held, std::string>> make(std::optional<ClaimSource> source,
                                                   std::chrono::milliseconds time_out);

}  // namespace korvan::host_ui::claims
