// The phone claim: the agent asks the enrolment API for a claim, shows it, polls until the phone
// app decides, asks the person at the terminal, and completes the claim through the join's
// completion and finishing step. Nothing is stored before that step.
//
//   return claim::run_terminal(options.server, streams);   // the join command, Return pressed
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async/task.h"
#include "base/clock.h"
#include "claim/claim.h"
#include "claim/terminal.h"
#include "join/error.h"
#include "join/flow.h"
#include "join/messages.h"
#include "join/prepare.h"
#include "update/url.h"

namespace korvan::claim {

// How a claim at the terminal ended when no JoinError stopped it.
struct TurnedDown {  // turned down in the phone app
  bool operator==(const TurnedDown&) const = default;
};
struct Declined {  // the person at the terminal said no
  bool operator==(const Declined&) const = default;
};
struct TimedOut {  // three claims in a row ran out without approval
  bool operator==(const TimedOut&) const = default;
};
using Outcome = std::variant<join::Joined, TurnedDown, Declined, TimedOut>;

// The whole claim on the command's streams, on a runtime of its own; gives the exit status.
// `server` is the command's --server text. `clock` paces the status polls and judges expiry.
int run_terminal(const std::optional<std::string>& server, const join::Streams& streams, Clock& clock = real_clock());

// Prepares the join, then makes up to three claims, each shown through `front` and waited on,
// until one is approved (and confirmed or declined), turned down or the third runs out. Only an
// approved and confirmed claim stores anything (through join::Ready::finish). `front`,
// `installation` and `clock` must outlive the task.
async::Task<join::JoinResult<Outcome>> claim_installation(AtTheTerminal& front, const join::Installation& installation,
                                                          std::optional<std::string> server, Clock& clock);

// Polls the claim's status, one poll interval on `clock` before each request, and gives the
// first state that is not Pending. A claim the server no longer knows, or one more than 60 s
// past its expiry after a pending answer or an absorbed failure, gives Expired. Up to ten
// rate-limited or unreachable polls in a row are absorbed; a pending answer starts the count
// again. `ready`, `claim` and `clock` must outlive the task.
async::Task<join::JoinResult<ClaimState>> wait(const join::Ready& ready, const Claim& claim, Clock& clock);

// The base address for claims the service makes: the configured update address, checked, and
// https only. Every refusal is a BadAddress whose sentence says to use a code instead.
join::JoinResult<update::url::Url> service_base(std::string_view update_address);

}  // namespace korvan::claim
