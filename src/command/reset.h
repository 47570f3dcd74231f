// Returning this computer to its unenrolled base state ("__QUILLMAR_RESET__"), and ending the
// process afterwards so that its service manager starts it again unenrolled.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"

namespace korvan::command {

// Clears the enrolment in "identity.json" (the agent id stays), forgets the machine key files
// and removes the pairing-token file named by QUILLMAR_PAIRING_TOKEN_FILE (trimmed; unset or
// blank: nothing). Returns the failure text for the answer when the reset could not be done:
// "reset unavailable: agent data directory not configured" or "failed to clear enrolment: {}".
// A key or token file that cannot be removed is logged at WARN and does not fail the reset.
// On success logs WARN "Reset to base state: enrolment and pairing token cleared; relaunching
// unenrolled".
std::optional<std::string> reset_to_base_state(
    const std::optional<std::filesystem::path>& data_dir);

// Ends the process after a successful reset: once the command stream has handed the reset's
// result to the open call (handed_over), or after 5 s at most, whichever comes first. Racing the
// answer on a fixed delay could end the process before the server heard that the reset worked.
//
// Thread-safe. arm() starts one detached waiting thread that owns a share of this object; the
// exit hook (std::_Exit(0) by default, without an orderly shutdown) runs on that thread.
class ResetExit : public std::enable_shared_from_this<ResetExit> {
 public:
  using ExitHook = std::function<void(int status)>;
  static constexpr std::chrono::seconds kLongestWait{5};

  static std::shared_ptr<ResetExit> create(const Clock& clock = real_clock(),
                                           ExitHook hook = nullptr);

  // Starts the wait for the reset answered as `command_id`. Later calls are ignored.
  void arm(std::string command_id);
  // The command stream handed the result with `command_id` to the call. Other ids are ignored.
  void handed_over(const std::string& command_id);
  // True once the exit hook has run.
  bool exited() const;

  ResetExit(const Clock& clock, ExitHook hook);

 private:
  void wait_and_exit();

  const Clock* clock_;
  ExitHook hook_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> armed_id_;
  Clock::SteadyPoint deadline_{};
  bool handed_over_ = false;
  bool exited_ = false;
};

}  // namespace korvan::command
