// The host window process: `korvan-agent --host-ui [--from-service]`.
#pragma once

#include "base/error.h"

namespace korvan::host_ui::app {

// The whole life of the window: claims the single instance (another window: success at once),
// starts the poller, opens the window (hidden when `from_service`) and runs frames until the
// process is ended from outside. Errors: those of claim_single_instance; "the host window could
// not start" over the error of libraries::load_window_libraries when GLFW, OpenGL or stb cannot
// be loaded; "the host window could not start: {}" with GLFW's description when no window can be
// opened.
Status run(bool from_service);

}  // namespace korvan::host_ui::app
