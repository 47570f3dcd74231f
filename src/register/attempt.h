// One registration pass of the service loop: connect (retrying with the reconnect back-off),
// register or enrol this computer, keep what the server issues, and hand back the connected
// client; or, when the server refuses, tell why, wait out the refusal back-off while watching
// the pairing-token file, and hand back nothing so that the service loop looks at its shutdown
// and update flags before the next pass.
//
// ("register" is a C++ keyword, hence the trailing underscore of the namespace.)
//
//   register_::Pass pass{.config = cfg, .identity = identity, ...};   // lent by the service loop
//   auto outcome = co_await register_::attempt(pass);
//   if (!outcome) co_return outcome.error();  // only with a maximum of connection attempts
//   if (!*outcome) continue;                  // nothing: back to the top of the service loop
//   grpc::client::AgentClient client = std::move(**outcome);
//
// A pass returns nothing when the shutdown flag is seen (before each connection attempt and
// before each Register call; a connection back-off sleep is never cut short), after a refusal
// has been waited out (the wait ends early on shutdown, on a new pairing token, or on the update
// flag once the restart hold lets a restart go ahead), or when the server issued a certificate
// that the next connection should present.
//
// Ownership and threads: the pass runs on the service body's task and has the identity, the
// machine identity and the connection state to itself for its whole duration; the host status,
// the task scheduler and the result queue guard themselves. No lock is held across a network
// call or a sleep. Connecting and the Register call run on the runtime's blocking pool on copies
// of what they need, so cancelling the pass stops its wait at once while the job runs on to its
// own time-out. Sleeps are measured on `Pass::clock`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/flags.h"
#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "config/identity.h"
#include "config/machine_key.h"
#include "connection/state.h"
#include "grpc/client.h"
#include "grpc/connect.h"
#include "host_ui/status.h"
#include "tasks/results.h"
#include "tasks/scheduler.h"
#include "watchdog/watchdog.h"

namespace korvan::register_ {

// What the service loop lends to every pass. The references must outlive the pass.
struct Pass {
  // Server URL, agent id, TLS settings, pairing-token file, data directory.
  const config::Config& config;
  // Read and written: enrolled, secret, tenant, enrolment time; saved to identity.json.
  config::identity::AgentIdentity& identity;
  // Connection state with the refusal back-off (held pairing token, deadline, log period).
  connection::state::ConnectionManager& connection;
  // Own key and certificate, server roots, which identity the next connection presents.
  config::machine_key::MachineIdentity& machine;
  std::shared_ptr<host_ui::SharedStatus> status;
  std::shared_ptr<tasks::scheduler::TaskScheduler> scheduler;
  std::shared_ptr<tasks::results::ResultQueue> results;
  // Stamped before every connection attempt and at every step of a refusal wait.
  watchdog::Liveness liveness;
  ShutdownFlag shutdown;
  // Only read here, never taken.
  UpdateRestartFlag update_restart;
  // True while the update restart hold would keep a staged restart back (scheduled tasks
  // running or results undelivered; UpdateWait::would_hold). A refusal wait then does not end
  // on the update flag: ending it would only bring the service loop straight back here to
  // register again. Empty: never held.
  std::function<bool()> restart_held;
  // For AgentInfo.
  std::string hostname;
  std::string os_name;
  std::string os_version;
  Clock& clock;
  // How long one connection attempt and one Register call may take; tests shorten them.
  grpc::client::ConnectOptions connect_options = {};
  std::chrono::milliseconds register_timeout = grpc::client::kRegisterTimeout;
};

// One pass: a connected, registered client; nothing (see the file comment); or the last
// connection error when the connection state's maximum of attempts is exceeded, which cannot
// happen while the connection state sets no maximum (the service's does not).
async::Task<Result<std::optional<grpc::client::AgentClient>>> attempt(Pass& pass);

}  // namespace korvan::register_
