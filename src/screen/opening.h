// The cancellation token of a screen open that is still in progress: the open, its
// still-starting guard and the capture factory hold copies; a CLOSE for the session cancels it.
//
//   screen::opening::OpenCancel cancel;   // not cancelled
//   auto copy = cancel;                   // copies share one state
//   cancel.cancel();                      // copy.is_cancelled() is now true; waiters wake
//
// Thread-safe.
#pragma once

#include "async/sync.h"

namespace korvan::screen::opening {

class OpenCancel {
 public:
  // A new token, not cancelled.
  OpenCancel() = default;

  // Marks the token cancelled and wakes every task waiting on it; again changes nothing.
  void cancel() const { flag_.set(true); }
  bool is_cancelled() const { return flag_.get(); }
  // Ends once the token is cancelled (at once when it already is).
  async::Task<void> cancelled() const { return flag_.wait_for(true); }

 private:
  // WatchedBool is itself a shared handle; `mutable` because setting it is the token's purpose.
  mutable async::WatchedBool flag_{false};
};

}  // namespace korvan::screen::opening
