// Waiting for process signals through the runtime (asio::signal_set), and holding the ones a
// program ends in order on until its watcher is in place.
//
//   int sig = co_await async::wait_for_signal({SIGINT});   // the interrupt task
//
// The handlers are installed when the wait begins and removed when it ends (the signal's
// default action returns then), so a program that must never die of SIGINT keeps a wait
// pending for its whole life.
//
// A program watches on its runtime, which exists a moment after the process does; a SIGTERM
// from a service manager in between would end it by the default action. SignalHold, made first
// thing in main, closes that window: from then on each held signal is noted instead of ending the
// process, and the watcher that takes it over sees it as if it had come just then:
//
//   int main(int argc, char** argv) {
//     async::SignalHold hold;                           // before any thread, before any work
//     if (immediate_mode(argv)) {
//       async::release_held_signals();                  // a mode that watches for none of them
//       return print_and_end();
//     }
//     async::Runtime rt;
//     rt.block_on(run());                               // its wait_for_signal returns at once
//   }                                                   // for a signal noted meanwhile
//
// wait_for_signal takes a noted signal by itself; code that adds the signals to a signal set of
// its own calls take_held_signal() after add(). The hold's state is process-wide: signal
// dispositions are.
#pragma once

#include <csignal>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "async/runtime.h"

namespace korvan::async {

// Waits until one of `signals` arrives; returns its number. A signal held and noted before the
// wait began (SignalHold) is returned at once. Cancellable.
Task<int> wait_for_signal(std::vector<int> signals = {SIGINT, SIGTERM});

// Holds `signals` for the life of the object (see above). The constructor installs the noting
// handler and then unblocks the signals on the calling thread, so that a signal pending from
// before the program started (a parent that left it blocked) is noted too, and every thread
// started afterwards can receive them; call it on the main thread before any other thread
// exists. A signal whose handler cannot be installed keeps its default action. The destructor
// calls release_held_signals().
class SignalHold {
 public:
  explicit SignalHold(std::initializer_list<int> signals = {SIGINT, SIGTERM});
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
};

// The first of `signals` that was noted and not taken yet, taken now; none when none was. Call
// it once the signals' own handlers are installed (after signal_set::add): from then on nothing
// is noted any more, and a signal noted in the instant of the change is passed on to the new
// handler instead when this call has already looked.
std::optional<int> take_held_signal(std::span<const int> signals);

// Lets every held signal go: the ones still under the noting handler get their default action
// back, and a signal noted and not taken is raised again, so the process ends of it as it would
// have without the hold (or the handler now installed gets it). Does nothing when nothing is
// held; safe to call more than once.
void release_held_signals();

}  // namespace korvan::async
