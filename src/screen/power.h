// User activity declared while remote input arrives, so that the desktop does not blank or
// put its monitors to sleep under a remote user, and wakes when they come back.
//
// On X a declaration resets the screen saver (ForceScreenSaver Reset, which also turns an active
// one off) and, when DPMS is enabled and reports the monitors other than On, forces them On.
// Nothing is held between declarations, so ending user activity has nothing to release on X; the
// process-wide record still says whether activity is declared and counts declarations.
//
// Thread-safe: the record is behind its own mutex, held only to update or read it.
#pragma once

#include <cstdint>

namespace korvan::screen::x11 {
class Connection;
}

namespace korvan::screen::power {

struct UserActivity {
  uint64_t declarations = 0;  // since the process started
  bool declared = false;      // declared and not ended since
};

// Declares a user active on the display of `conn`. Requests are sent unchecked and not flushed
// (the caller flushes with its own requests); the DPMS state is asked with the connection's
// answer deadline. Failures are not reported: an error of the display shows on the caller's
// next use of the connection.
void declare_user_activity(x11::Connection& conn);
// Ends the declared activity: on X only the record changes.
void end_user_activity();
// A copy of the process-wide record.
UserActivity user_activity();

// Whether a declaration must force the monitors On: DPMS enabled and the level not On.
bool needs_wake(bool dpms_enabled, uint16_t power_level);

}  // namespace korvan::screen::power
