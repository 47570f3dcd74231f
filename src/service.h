// The background service: the role the agent program runs when its command line asks for no
// other. console_main awaits it with the process's ShutdownFlag.
#pragma once

// A standard header first: asio decides from the library's configuration whether it allocates
// with aligned_alloc, and every file must decide alike.
#include <memory>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "shared_state.h"

namespace korvan {

// Runs the service until an orderly shutdown (the flag was set) or an update restart, and then
// returns success; returns the error of a failed start-up or registration.
asio::awaitable<Status> run_agent(ShutdownFlag shutdown);

}  // namespace korvan
