// The administrator steps that run as root and talk to the service over the host-window
// socket: changing the host settings (`--apply-policy`) and approving one share for a window
// (`--authorize-share`), with the helpers the window side shares with them.
//
//   std::string payload = *apply::encode(policy);       // the window side
//   Status applied = apply::run(payload, std::cout);    // the root side, started by pkexec
//
// Each failure is one error; the command line writes it on one line and exits 1, or 5 when the
// process answering the socket is not the service.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "host_window/client.h"
#include "policy/host_policy.h"

namespace korvan::host_ui::apply {

// Who approved the step, for the service's records. The first acceptable of: KORVAN_APPROVED_BY;
// the login name of PKEXEC_UID (the user pkexec authenticated, which its caller cannot choose);
// SUDO_USER; the login name of this process's user; else "unknown". Acceptable: after trimming,
// 1 to 64 bytes and no control character (below 32, 127 to 159); the trimmed text is returned.
std::string approved_by();

// The policy as compact JSON in standard base64 (with "=" padding).
Result<std::string> encode(const policy::HostPolicy& policy);

// The words of `text` joined by single blanks: no line breaks, no blanks at either end.
std::string one_line(std::string_view text);

// Of "notice", "ask", "blank" and "lock_after", in that order, those that are not keys of
// `value` (all four when it is not an object): the switches the service is to keep as they are.
std::vector<std::string> unsaid(const json::Value& value);

// `--apply-policy B64`: decodes the policy, sends it with `updated_by` = approved_by() and the
// switches it does not name to keep, and prints the "Applied: ..." line of what the service
// now holds on `out`. Errors: "the policy argument is not valid base64", "... is not JSON",
// "... is not a policy" over the reader's error; the service's error message; "unexpected reply
// from the service"; the errors of client::ask.
Status run(std::string_view base64, std::ostream& out, const client::Options& options = {});

// `--authorize-share ROLE PID`: asks the service to let the window `pid` make one share as
// `role`, approved by approved_by(), and prints "Approved by {}: one share, as {}, for the
// window {}." on `out`. A bad pid: "the window argument is not a process id" over the parse
// error.
Status authorize_share(std::string_view role, std::string_view pid, std::ostream& out,
                       const client::Options& options = {});

// A process id: the trimmed text as an unsigned 32-bit decimal number, an optional "+" first.
Result<uint32_t> parse_pid(std::string_view text);

}  // namespace korvan::host_ui::apply
