// The ask-first gate: what a session manager awaits before it opens a terminal or a screen
// session, or grants remote control to a session that was only viewing.
//
//   approval::AskFirst gate{store->record(), approval::global(), std::chrono::seconds(20)};
//   auto allowed = co_await async::race(gate.allow(presence::Activity::terminal, who, std::nullopt),
//                                       cancelled.wait_for(true));
//   if (allowed.index() == 1) co_return;   // cancelled: the question has been withdrawn
//   if (Status& st = std::get<0>(allowed); !st) co_return fail(std::move(st.error()));
//
// When the host policy's `ask` switch is off the gate allows at once. When it is on, the gate
// fails closed: with no host window seen within the last 6 seconds it refuses (NobodyThere),
// otherwise it asks through the approvals registry and refuses unless the answer is yes within
// the wait. A plain record; copies share the policy and the registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "approval/approvals.h"
#include "async/runtime.h"
#include "base/error.h"
#include "policy/host_policy.h"
#include "presence/session.h"

namespace korvan::approval {

struct AskFirst {
  // The current host policy; its `ask` switch is read at every call.
  policy::PolicyHandle policy;
  // The process-wide registry (approval::global()) in the service.
  std::shared_ptr<Approvals> approvals;
  // How long to wait for an answer: 20 seconds in every gate of the service.
  std::chrono::nanoseconds wait = std::chrono::seconds(20);

  // The `ask` switch, read under the policy's read lock. Fails closed: true when there is no
  // policy to read or it cannot be read.
  bool asks() const;

  // Success when the session may go ahead, else an error carrying Refused (see Approvals::ask).
  // Logs nothing when the computer does not ask; otherwise, besides the registry's "Asking ..."
  // line, INFO "Allowed at the computer: {sentence}" or "Not allowed at the computer
  // ({Declined|Unanswered|NobodyThere}): {sentence}". A caller that stops awaiting it (its task
  // cancelled, or a race lost) withdraws the question and neither closing line is written. The
  // returned task holds its own copies of the gate's handles.
  async::Task<Status> allow(presence::Activity activity, std::optional<std::string> who,
                            std::optional<uint32_t> user) const;
};

}  // namespace korvan::approval
