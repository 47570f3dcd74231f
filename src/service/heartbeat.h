// The heartbeat loop of the service and the flush of the snapshots kept while offline.
//
// After each successful registration the service body first flushes the offline buffer, then
// runs the loop. One round takes a metrics snapshot, sends it with the Heartbeat call under a
// time limit (60 s), takes what the answer brings (the server clock sample, a new interval, the
// server's roots) and waits the heartbeat interval in 1 s steps that look at the ShutdownFlag.
// A round that fails keeps its snapshot in the offline buffer, marks the connection lost and
// returns, and the service body registers again.
//
//   heartbeat::Link link{client, machine, buffer, connection, *status, collector, liveness,
//                        shutdown, clock};
//   if (co_await heartbeat::flush(link) == heartbeat::FlushEnd::Complete) {
//     switch (co_await heartbeat::run_loop(link, restart_now)) { ... }
//   }
//
// The flush never loses a snapshot to a failed send: it sends the drained snapshots one by
// one and, at the first send that fails, puts that one and every one not yet sent back into
// the buffer, in their order, and reports the connection lost.
//
// Everything here runs on the service body's task, one heartbeat at a time. The Heartbeat call
// itself blocks a thread of the runtime's blocking pool; when the limit passes first the round
// stops waiting for it, and the abandoned call ends at its own gRPC deadline shortly after.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <span>
#include <utility>

#include "async/flags.h"
#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/machine_key.h"
#include "connection/state.h"
#include "grpc/client.h"
#include "host_ui/status.h"
#include "metrics/collector.h"
#include "policy/host_policy.h"
#include "storage/sqlite.h"
#include "watchdog/watchdog.h"

namespace korvan::heartbeat {

// The service's timings; tests shorten them.
struct Timings {
  // How long one round's Heartbeat call may take.
  std::chrono::nanoseconds limit = std::chrono::seconds(60);
  // How long each send of the flush may take.
  std::chrono::nanoseconds flush_limit = std::chrono::seconds(60);
  // The pause after each send of the flush.
  std::chrono::nanoseconds flush_spacing = std::chrono::milliseconds(100);
  // One step of the wait between rounds; the wait is one step per second of the interval.
  std::chrono::nanoseconds wait_step = std::chrono::seconds(1);
};

// What the loop and the flush borrow from the service body for one connection.
struct Link {
  grpc::client::AgentClient& client;
  config::machine_key::MachineIdentity& machine;
  // Absent when the offline buffer could not be opened.
  std::optional<storage::sqlite::MetricsBuffer>& buffer;
  connection::state::ConnectionManager& connection;
  host_ui::SharedStatus& status;
  metrics::collector::MetricsCollector& collector;
  watchdog::Liveness liveness;
  ShutdownFlag shutdown;
  Clock& clock;
  Timings timings = {};
  // The host settings in force (the policy store's shared record), read afresh for every
  // Heartbeat call; none: the calls report no settings.
  policy::PolicyHandle policy = nullptr;
};

// The seven switches and two stamps of the host settings that a heartbeat reports.
quillmar::HostPolicySnapshot host_settings_snapshot(const policy::HostPolicy& settings);

// One Heartbeat call with `snapshot`, the host settings in force and the roots version held,
// limited to `limit`: the server's roots with their version when the answer carried any. Every
// answer feeds the shared server clock. The client takes a new interval from a successful
// answer. Errors: the call's own (a failed call, "Heartbeat failed:
// {message}" for an unsuccessful answer) or "no answer within {N}s".
async::Task<Result<std::optional<std::pair<std::string, std::string>>>> send(
    Link& link, const quillmar::SystemMetrics& snapshot, std::chrono::nanoseconds limit);

enum class FlushEnd {
  Complete,        // nothing to send, or everything sent (or the buffer could not be read)
  ConnectionLost,  // a send failed: the rest is back in the buffer and the connection is lost
};

// Sends every buffered snapshot, oldest first, each followed by a pause. Logs "Flushing {}
// buffered metrics..." and "Buffered metrics flush complete" around a flush that sends
// anything. Does not look at the ShutdownFlag.
async::Task<FlushEnd> flush(Link& link);

enum class LoopEnd {
  Shutdown,  // the ShutdownFlag was seen
  Failed,    // a round failed; the failure path has run
  Restart,   // the update restart check said to restart now
};

// Check point B of the update restart rule, asked at the top of each round: true when the
// service must restart now. Empty: never.
using RestartCheck = std::function<async::Task<bool>()>;

// Runs rounds until one of the LoopEnd reasons.
async::Task<LoopEnd> run_loop(Link& link, RestartCheck restart_now);

// The end of every failure path: WARN "Connection lost, initiating reconnection...", the
// connection state Disconnected, the host status not connected.
void connection_lost(Link& link);

}  // namespace korvan::heartbeat
