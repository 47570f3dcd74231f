// The answer to one host-window request: who may ask what, and the one response each request
// gets. Every request type has one rule, checked before anything is changed; a refused request
// is answered with an "error" response holding a whole sentence for the person at the computer,
// and the refusal is logged (INFO "Refused ... {label} ..." for want of rights, WARN "Could not
// tell whether {label} is an administrator: {reason}" when the verdict could not be had).
//
//   protocol::Response r = co_await respond::respond(std::move(request), caller, context);
//
// Who the callers are in practice: the host window runs as the user at the computer (at the
// desk, no administrator); administrator steps and administrators' command-line tools run as
// user id 0 (both); any other local process is neither. A caller whose credentials could not be
// read has every verdict unknown and is not at the desk, so every request but "status" is
// refused.
//
// respond() keeps nothing between calls; many may run at once, each on its own connection's
// task. What a branch changes lives in the policy store, the approvals and presence registries
// or the shared host status, each behind its own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "approval/approvals.h"
#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "host_ui/protocol.h"
#include "host_ui/status.h"
#include "policy/store.h"
#include "presence/presence.h"

namespace korvan::host_ui::respond {

// An administrator verdict: yes, no, or unknown with the reason (an error value).
using Verdict = Result<bool>;

// Who sent a request, built by the socket server for each connection before anything is read.
struct Caller {
  // How log lines name the caller: "uid {n}", "uid {n}, at the desk", or "an unidentified
  // local process".
  std::string label;
  // Never filled on this platform.
  std::optional<uint32_t> desktop_session;
  // The user waiting questions and screen sessions are matched against; never filled on this
  // platform, so every caller sees every session and every question.
  std::optional<uint32_t> user;
  // Yes exactly for user id 0; consulted by settings, share approval, join hand-over and join
  // restart.
  Verdict administrator = false;
  // The same test, consulted only by the share request.
  Verdict share_administrator = false;
  // The peer's process id; 0 when unknown.
  uint32_t pid = 0;
  // User id 0, or the user at the computer.
  bool at_the_desk = false;
};

// What the answers read and change besides the request and the caller.
struct Context {
  std::shared_ptr<SharedStatus> status;
  std::shared_ptr<policy::PolicyStore> store;
  std::shared_ptr<approval::Approvals> approvals = approval::global();
  std::shared_ptr<presence::Presence> presence = presence::global();
  // Gives `updated_at` of an applied policy.
  Clock* clock = &real_clock();
};

// The sentences of the rules this file applies.
inline constexpr std::string_view kCannotVerify = "The service could not verify who is asking.";
inline constexpr std::string_view kPolicyNeedsAdministrator =
    "Changing what remote users may do needs an administrator of this computer.";
inline constexpr std::string_view kEndNeedsDesk = "Only someone signed in at this computer can end a remote session.";
inline constexpr std::string_view kAnswerNeedsDesk = "Only someone signed in at this computer can allow a remote session.";
inline constexpr std::string_view kCopyCannotEnd = "A file copy cannot be stopped from here; it finishes on its own.";
inline constexpr std::string_view kJoinNeedsDesk = "Only someone signed in at this computer can join it to an account.";
inline constexpr std::string_view kJoinNeedsAdministrator =
    "Joining this computer to an account needs an administrator of it.";
inline constexpr std::string_view kNothingToTake =
    "The code was not there to take. It waits two minutes for the administrator; try again.";
inline constexpr std::string_view kShareNeedsAdministrator =
    "Sharing this computer needs an administrator of it to approve.";
inline constexpr std::string_view kShareRemoteAccessOff =
    "Remote access is switched off on this computer; turn it back on before sharing.";
inline constexpr std::string_view kApprovalsNotUsed =
    "Approvals are not used here: run the share itself as an administrator.";
inline constexpr std::string_view kNoShareAddress =
    "This computer has no server address to share through yet (it needs an update URL and to be enrolled).";
inline constexpr std::string_view kClaimNoLongerOpen =
    "The request to add this computer is no longer open: it expired, or someone turned it down. Start again for a "
    "new code.";
inline constexpr std::string_view kStillStarting = "The agent is still starting. Try again in a moment.";

// How long a staged join code waits for the administrator step.
inline constexpr std::chrono::seconds kStagedJoinLifetime{120};
// The longest `updated_by` text a log line shows, in characters.
inline constexpr size_t kLoggedNameChars = 64;

// The one response to `request` from `caller`. Never fails: every failure is an "error"
// response. The share and claim branches wait on the server (up to 15 s) and the claim desk.
async::Task<protocol::Response> respond(protocol::Request request, Caller caller, Context context);

// The answer to "end_session" for the session id text (matched byte for byte against the
// listed ids): "ended", also when nothing is listed under it or it is gone by the time it is
// ended; the copy sentence for a session without an end action; the desk refusal.
protocol::Response end_session(const std::string& id, const Caller& caller, presence::Presence& sessions);

// The answer to "answer_approval": "answered" whatever became of the answer, or the desk
// refusal.
protocol::Response answer_approval(const std::string& id, bool allow, const Caller& caller,
                                   approval::Approvals& approvals);

// Copies "notice", "ask", "blank" and "lock_after" named in `keep` from `current` into
// `policy`; other names do nothing.
void keep_unsaid(policy::HostPolicy& policy, const std::vector<std::string>& keep, const policy::HostPolicy& current);

// The share role: absent is "support", "support" and "viewer" are themselves, anything else is
// refused with "\"{role}\" is not a role a share code can give.".
Result<std::string> role_or_default(const std::optional<std::string>& role);

// None for a caller at the desk; otherwise logs INFO "Refused to {what} for {label}: not signed
// in at the computer" and gives the error response with kJoinNeedsDesk.
std::optional<protocol::Response> away_from_the_desk(const Caller& caller, std::string_view what);

}  // namespace korvan::host_ui::respond
