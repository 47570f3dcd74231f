// Threads of the host window. A window that cannot start a thread cannot do what it shows, so it
// stops: "failed to spawn thread" on standard error and abort.
#pragma once

#include <functional>
#include <thread>

namespace korvan::host_ui {

[[noreturn]] void thread_failed();

template <class F>
std::thread spawn_or_die(F&& fn) {
  try {
    return std::thread(std::forward<F>(fn));
  } catch (...) {
    thread_failed();
  }
}

template <class F>
void spawn_detached(F&& fn) {
  spawn_or_die(std::forward<F>(fn)).detach();
}

}  // namespace korvan::host_ui
