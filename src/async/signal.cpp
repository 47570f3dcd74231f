#include "async/signal.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace korvan::async {

namespace {

// Written by the noting handler, so lock-free atomics only (they are async-signal-safe).
std::array<std::atomic<bool>, NSIG> g_held{};
std::array<std::atomic<bool>, NSIG> g_noted{};

static_assert(std::atomic<bool>::is_always_lock_free);

bool valid(int sig) { return sig > 0 && sig < NSIG; }

extern "C" void note_signal(int sig) {
  const int saved = errno;
  g_noted[sig].store(true);
  // A watcher may have installed its own handler after this delivery chose this one, and have
  // looked for the note before it was written. Whoever clears the note first owns the signal:
  // when that is this handler, the signal goes on to the handler now installed (it is blocked
  // until this one returns).
  struct sigaction now {};
  if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != &note_signal) {
    if (g_noted[sig].exchange(false)) ::raise(sig);
  }
  errno = saved;
}

}  // namespace

Task<int> wait_for_signal(std::vector<int> signals) {
  asio::signal_set set(co_await asio::this_coro::executor);
  for (int s : signals) set.add(s);
  // The set's handler has replaced the hold's: a signal noted before is this wait's.
  if (std::optional<int> early = take_held_signal(signals)) co_return *early;
  co_return co_await set.async_wait(asio::use_awaitable);
}

SignalHold::SignalHold(std::initializer_list<int> signals) {
  struct sigaction note {};
  note.sa_handler = &note_signal;
  note.sa_flags = SA_RESTART;
  sigemptyset(&note.sa_mask);
  sigset_t installed;
  sigemptyset(&installed);
  for (int s : signals) {
    if (!valid(s) || ::sigaction(s, &note, nullptr) != 0) continue;
    g_held[s].store(true);
    sigaddset(&installed, s);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &installed, nullptr);
}

SignalHold::~SignalHold() { release_held_signals(); }

std::optional<int> take_held_signal(std::span<const int> signals) {
  for (int s : signals) {
    if (valid(s) && g_noted[s].exchange(false)) return s;
  }
  return std::nullopt;
}

void release_held_signals() {
  for (int s = 1; s < NSIG; ++s) {
    if (!g_held[s].exchange(false)) continue;
    struct sigaction now {};
    if (::sigaction(s, nullptr, &now) == 0 && now.sa_handler == &note_signal) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      ::sigaction(s, &dfl, nullptr);
    }
    if (g_noted[s].exchange(false)) ::raise(s);
  }
}

}  // namespace korvan::async
