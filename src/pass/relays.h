// The file relay tasks the dispatch starts for relay commands that passed the gate: each one
// registered in the presence registry while it runs (a copy from or to the computer, which the
// person at the computer sees but cannot end), answering with exactly one result on the
// command-result queue.
//
//   auto relays = pass::file_relays(ex, {.protected_paths = paths});
//   dispatch(DispatchArgs{..., .relays = relays, ...});
#pragma once

#include <memory>

#include "async/runtime.h"
#include "pass/relay_calls.h"
#include "pass/dispatch.h"

namespace korvan::presence {
class Presence;
}  // namespace korvan::presence

namespace korvan::pass {

// Relays started on `ex`, registered in `registry` (the process-wide one when null).
std::shared_ptr<Relays> file_relays(async::Executor ex, grpc::client::RelayOptions options,
                                    std::shared_ptr<presence::Presence> registry = nullptr);

}  // namespace korvan::pass
