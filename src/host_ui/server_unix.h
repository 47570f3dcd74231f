// The host-window socket server: answers the host window and the command-line tools over
// "host-ui.sock" in the runtime directory.
//
// In this build the socket is not served: serve() returns at once without binding anything, so
// the host window and the command-line clients find no service to talk to.
#pragma once

#include <memory>

#include "async/runtime.h"
#include "host_ui/status.h"
#include "policy/store.h"

namespace korvan::host_ui::server_unix {

// The server's task body, spawned detached once by the service at start-up.
async::Task<void> serve(std::shared_ptr<SharedStatus> status, std::shared_ptr<policy::PolicyStore> store);

}  // namespace korvan::host_ui::server_unix
