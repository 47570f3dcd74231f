// Waiting for process signals through the runtime (asio::signal_set).
//
//   int sig = co_await async::wait_for_signal({SIGINT});   // the interrupt task
//
// The handlers are installed when the wait begins and removed when it ends (the signal's
// default action returns then), so a program that must never die of SIGINT keeps a wait
// pending for its whole life.
#pragma once

#include <csignal>
#include <initializer_list>
#include <vector>

#include "async/runtime.h"

namespace korvan::async {

// Waits until one of `signals` arrives; returns its number. Cancellable.
Task<int> wait_for_signal(std::vector<int> signals = {SIGINT, SIGTERM});

}  // namespace korvan::async
