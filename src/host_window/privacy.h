// Follows the remote screen sessions from status to status for the host window: the promise of
// a blanked screen keeps the notice bar up, the lock after a session decides when to lock, and a
// service that stops answering for 30 s ends what was tracked.
//
// This build cannot blank or lock the screen (the settings say "This version does not blank the
// screen" and "This version does not lock the computer"), so the two availability constants are
// false: every desktop's flags stay false, no lock is ever decided and `hold_until` is never set.
// What acts is the list and its clearing after 30 s of silence.
//
// One Privacy per window, used on the GUI thread only.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "host_window/notice.h"
#include "presence/session.h"

namespace korvan::host_ui::privacy {

inline constexpr bool kBlankingAvailable = false;
inline constexpr bool kLockingAvailable = false;
inline constexpr std::chrono::seconds kSilenceLimit{30};
inline constexpr std::chrono::seconds kHold{3};

struct Desktop {
  std::string id;
  bool blank = false;
  bool lock_after = false;
  bool operator==(const Desktop&) const = default;
};

// The viewing and controlling sessions of `sessions`, in order.
std::vector<Desktop> screen_desktops(std::span<const presence::RemoteSession> sessions);

struct Privacy {
  using Instant = Clock::SteadyPoint;

  std::vector<Desktop> desktops;  // of the last status
  std::optional<Instant> silent_since;
  std::optional<Instant> hold_until;
  bool blank_now = false;
  bool lock_now = false;
  bool lock_pending = false;

  // A frame with a fresh status. Returns whether the computer should lock now. Looks sessions
  // ended here up in `notice` (a poisoned notice state counts as "not there").
  bool answered(Instant now, std::vector<Desktop> fresh, bool blank_request, bool lock_request, notice::Shared& notice);
  // A frame without one. Returns whether the computer should lock now.
  bool unanswered(Instant now);
};

}  // namespace korvan::host_ui::privacy
