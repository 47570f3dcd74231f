// The screen session manager of one per-connection runtime: the screen-sharing sessions that
// the server opened on that connection.
//
// In this build no screen session can be opened, so a manager holds none. close_all is what the
// service's policy-change callback runs, through the ScreenManagerSlot, when remote access or
// screen sharing is switched off at the computer.
#pragma once

#include "async/runtime.h"

namespace korvan::screen::session {

class ScreenManager {
 public:
  ScreenManager() = default;
  ScreenManager(const ScreenManager&) = delete;
  ScreenManager& operator=(const ScreenManager&) = delete;

  // Cancels every screen open still in progress and stops every session, releasing the input
  // its remote side still holds. Never fails.
  async::Task<void> close_all();
};

}  // namespace korvan::screen::session
