#include "screen/manager.h"

namespace korvan::screen::session {

// No session can be opened in this build, so there is nothing to close.
async::Task<void> ScreenManager::close_all() { co_return; }

}  // namespace korvan::screen::session
