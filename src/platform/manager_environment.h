// The environment of the user's service manager: what it hands every unit it starts from now on.
//
// A desktop session tells the manager its DISPLAY and XAUTHORITY once it is up (dbus's
// activation-environment step, `systemctl --user import-environment`), which may be after a unit
// of the login has started: such a unit asks again here instead of keeping the empty environment
// it was started with.
//
//   auto env = platform::user_manager_environment();
//   if (auto entries = env->read(); entries) display = platform::environment_value(*entries, "DISPLAY");
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvan::platform {

class ManagerEnvironment {
 public:
  virtual ~ManagerEnvironment() = default;
  // The manager's environment now, "NAME=value" entries in its order. Synchronous; any thread.
  virtual Result<std::vector<std::string>> read() = 0;
};

// The value of `name` in "NAME=value" entries (the last one when it repeats), or none.
std::optional<std::string> environment_value(const std::vector<std::string>& entries, std::string_view name);

// The service manager of this process's user, as systemctl --user finds it: its private socket
// "$XDG_RUNTIME_DIR/systemd/private" (taken only when the process at the other end runs as this
// user or as root), else the user's bus (DBUS_SESSION_BUS_ADDRESS, else "$XDG_RUNTIME_DIR/bus").
// Each read asks the manager's "Environment" property once over a new connection. Errors:
// "libsystemd could not be loaded: {why}"; "could not reach the user's service manager" over the
// bus's error; "reading the user's service manager's environment" over the call's error.
std::unique_ptr<ManagerEnvironment> user_manager_environment();

}  // namespace korvan::platform
