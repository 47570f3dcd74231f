// The interrupt task of the service: on the first SIGINT or SIGTERM it logs
// "Received shutdown signal, initiating graceful shutdown..." at INFO and sets the
// ShutdownFlag, which every loop, wait and call of the service reads or awaits to end in order.
//
// SIGINT and SIGTERM are handled alike (service managers stop a service with SIGTERM). The
// handler is installed before spawn_interrupt_task returns, so either signal from then on is
// never the default action, and it stays installed until the runtime shuts down: a second one
// is taken and does nothing (it neither ends the process nor is counted). A signal held by the
// program (async::SignalHold) and noted before the handler was installed counts as the first.
// When the handler cannot be installed the task logs at ERROR "Failed to listen for shutdown
// signal: {error}" and ends; the flag is then never set, and the held signals are let go (their
// default action returns).
//
// It also ignores SIGXFSZ for the whole service, so that a write past a file-size limit fails
// with EFBIG instead of ending the process.
#pragma once

#include "async/flags.h"
#include "async/runtime.h"

namespace korvan {

// Spawns the task, detached, on `executor` (a runtime's executor).
void spawn_interrupt_task(const async::Executor& executor, ShutdownFlag shutdown);

}  // namespace korvan
