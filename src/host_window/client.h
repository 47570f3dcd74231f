// The client side of the host-window socket: what the host window, the command-line tools and
// the elevated administrator steps use to talk to the service.
//
//   Result<protocol::Response> r = client::ask(protocol::request::ClaimStatus{});
//   Result<protocol::ShareInfo> info = client::share("support", apply::approved_by());
//
// Every call blocks, opens its own connection to "host-ui.sock", checks that the process
// answering is the service (root or the service account) before writing anything, sends one
// request line and reads one response line. Nothing is shared between calls, so any thread may
// make them. No call retries.
//
// Errors of `ask`: "connecting to the Korvan service - is it running?" over "no service at
// {path}" and the system error; the service-peer refusal unchanged (service_peer::is_refusal);
// "waiting for the service to answer" over the system error (the read time-out included) or
// over "the answer is longer than {n} bytes"; "the service closed the connection without
// answering"; "unreadable reply from the service" over the JSON error. The typed calls add one
// rule: an "error" response gives its message unchanged, any type but the one they accept
// gives "unexpected reply from the service".
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "claim/claim.h"
#include "host_ui/protocol.h"

namespace korvan::host_ui::client {

// Each read and each write on the socket gives up after this long.
inline constexpr std::chrono::seconds kIoTimeout{20};
// The longest answer line read. The service's answers are far shorter; a longer one is not
// the service's and is not kept.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;

struct Options {
  // Empty: server_unix::socket_path() at the time of the call.
  std::filesystem::path path;
  std::chrono::milliseconds timeout = kIoTimeout;
};

Result<protocol::Response> ask(const protocol::Request& request, const Options& options = {});

Result<protocol::ShareInfo> share(std::optional<std::string> role, std::string approved_by,
                                  const Options& options = {});
// Sends the code with white space trimmed from both ends.
Status stage_join(std::string_view code, const Options& options = {});
Status stage_claim(const Options& options = {});
Result<protocol::ClaimView> start_claim(const Options& options = {});
Result<claim::ClaimState> claim_status(const Options& options = {});
Result<claim::ClaimState> refuse_claim(const Options& options = {});

// `--host-status`: the service's status snapshot as two-space JSON and a line feed on `out`.
Status print_status(std::ostream& out, const Options& options = {});

// The refusal the service gives a share without an administrator's approval.
inline constexpr std::string_view kNeedsAdministrator =
    "Sharing this computer needs an administrator of it to approve.";

// `--host-share [ROLE]`: asks for a share approved by apply::approved_by() and writes it as
// two-space JSON and a line feed on `out`. The administrator refusal comes back with a sentence
// saying how to run the tool as one.
Status print_share(std::optional<std::string> role, std::ostream& out, const Options& options = {});

}  // namespace korvan::host_ui::client
