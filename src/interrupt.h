// The interrupt task of the service: on the first SIGINT it logs
// "Received shutdown signal, initiating graceful shutdown..." at INFO and sets the
// ShutdownFlag, which every loop of the service reads to end in order.
//
// Only SIGINT is handled. Once the handler is installed it stays installed for the runtime's
// life: a second SIGINT is taken and does nothing (it neither ends the process nor is counted).
// When the handler cannot be installed the task logs at ERROR
// "Failed to listen for shutdown signal: {error}" and ends; the flag is then never set.
#pragma once

// A standard header first: asio decides from the library's configuration whether it allocates
// with aligned_alloc, and every file must decide alike.
#include <memory>

#include <asio/any_io_executor.hpp>

#include "shared_state.h"

namespace korvan {

// Spawns the task, detached, on `executor`; the registration lives until the executor's
// context is destroyed.
void spawn_interrupt_task(const asio::any_io_executor& executor, ShutdownFlag shutdown);

}  // namespace korvan
