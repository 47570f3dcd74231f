// The screen manager of the current per-connection runtime, if one runs. The runtime puts its
// manager in when it starts and, when it ends, empties the slot only if the slot still holds
// that same manager (compared by identity). The policy-change callback reads it to stop every
// screen session when remote access or screen sharing is switched off.
#pragma once

#include "async/shared_slot.h"

namespace korvan::screen::session {
class ScreenManager;  // screen/manager.h
}  // namespace korvan::screen::session

namespace korvan {

using ScreenManagerSlot = SharedSlot<screen::session::ScreenManager>;

}  // namespace korvan
