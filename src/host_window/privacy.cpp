#include "host_window/privacy.h"

#include <algorithm>

namespace korvan::host_ui::privacy {

std::vector<Desktop> screen_desktops(std::span<const presence::RemoteSession> sessions) {
  std::vector<Desktop> out;
  for (const auto& s : sessions) {
    if (s.activity != presence::Activity::viewing && s.activity != presence::Activity::controlling) continue;
    out.push_back(Desktop{s.id, s.blank && kBlankingAvailable, s.lock_after && kLockingAvailable});
  }
  return out;
}

bool Privacy::answered(Instant now, std::vector<Desktop> fresh, bool blank_request, bool lock_request,
                       notice::Shared& notice) {
  silent_since.reset();
  std::vector<Desktop> gone;
  for (const auto& d : desktops) {
    if (std::none_of(fresh.begin(), fresh.end(), [&](const Desktop& f) { return f.id == d.id; })) gone.push_back(d);
  }
  bool ended_here = false;
  for (const auto& d : gone) {
    if (notice.with([&](notice::State& s) { return s.ended.contains(d.id); }).value_or(false)) ended_here = true;
  }
  const bool gone_lock = std::any_of(gone.begin(), gone.end(), [](const Desktop& d) { return d.lock_after; });
  bool lock = false;
  if ((lock_request || lock_pending || gone_lock) && fresh.empty()) {
    lock = !ended_here && !gone.empty();
    lock_pending = false;
  } else {
    const bool x = ended_here || fresh.empty();
    if (lock_pending || x) {
      lock_pending = !x;
    } else {
      lock_pending = gone_lock;
    }
  }
  const bool blanked =
      !desktops.empty() && (blank_now || std::any_of(desktops.begin(), desktops.end(), [](const Desktop& d) { return d.blank; }));
  desktops = std::move(fresh);
  blank_now = blank_request;
  lock_now = lock_request;
  if (lock && (blanked || blank_request)) hold_until = now + kHold;
  return lock;
}

bool Privacy::unanswered(Instant now) {
  if (!silent_since) silent_since = now;
  if (desktops.empty() || now - *silent_since < kSilenceLimit) return false;
  const bool lock = lock_now || lock_pending || std::any_of(desktops.begin(), desktops.end(), [](const Desktop& d) { return d.lock_after; });
  const bool blanked = blank_now || std::any_of(desktops.begin(), desktops.end(), [](const Desktop& d) { return d.blank; });
  desktops.clear();
  lock_pending = false;
  if (!lock) return false;
  if (blanked) hold_until = now + kHold;
  return true;
}

}  // namespace korvan::host_ui::privacy
