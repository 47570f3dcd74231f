// The window side of the administrator steps: the window holds no rights, so it runs this
// program's own root steps through pkexec, which asks the person at the computer to
// authenticate as an administrator:
//
//   pkexec --disable-internal-agent <this executable> --apply-policy <base64 policy>
//
// The command is an argument vector; nothing goes through a shell. pkexec starts the step with
// a clean environment and tells it who authenticated (PKEXEC_UID), which apply::approved_by()
// reads. The prompt is shown by the desktop session's polkit authentication agent: without
// pkexec and such an agent the steps cannot run (they end with the failed message).
//
// Every call blocks until the person has answered the prompt and the root step has ended; the
// window makes them from worker threads. Nothing is shared between calls.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host_ui/protocol.h"
#include "policy/host_policy.h"

namespace korvan::host_ui::platform {

inline constexpr std::string_view kPkexec = "/usr/bin/pkexec";
// pkexec's exit statuses: the person dismissed the prompt; not authorised, or no agent to ask.
inline constexpr int kDismissed = 126;
inline constexpr int kNotAuthorised = 127;

struct Elevation {
  std::filesystem::path pkexec{std::string(kPkexec)};
  // The program run as root; empty: this process's own executable.
  std::filesystem::path executable;
};

// Runs `executable option argument` as root through pkexec and returns its standard output
// (invalid UTF-8 replaced), untrimmed. Errors: pkexec cannot be started: `failed`, then "The
// system could not be asked for an administrator: {pkexec}: {system error}", in one message; status 126: `cancelled`; 127: `failed`; any other
// failure: the last non-blank line of the step's standard error, trimmed, else `failed`. The
// executable that cannot be found: "locating the agent executable".
Result<std::string> run_as_administrator(std::string_view option, std::string_view argument, std::string_view cancelled,
                                         std::string_view failed, const Elevation& elevation = {});

// Applies `policy` through the `--apply-policy` step; the step's output is not used.
Status run_elevated_apply(const policy::HostPolicy& policy, const Elevation& elevation = {});

// Joins this computer through the `--host-join {this process's id}` step, which takes the join
// this window staged with the service. Returns the step's last non-blank output line, trimmed,
// or "This computer has joined. It will appear in Korvan within a minute." when it printed none.
// Errors: "Cancelled. This computer did not join."; the step's one-line error; "This computer did
// not join."
Result<std::string> run_join_helper(const Elevation& elevation = {});

// Makes a share code through the `--host-share ROLE` step and reads the share it printed: the
// text from its first "{" to its last "}". Errors: "The share code did not come back from the
// administrator step." when there is no such text; "The share code that came back could not be
// read" over the reader's error.
Result<protocol::ShareInfo> share(std::string_view role, const Elevation& elevation = {});

}  // namespace korvan::host_ui::platform
