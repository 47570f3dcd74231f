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
// The flush never loses a snapshot: it reads the buffer oldest first in bounded batches and
// deletes each row only after the server has accepted its snapshot. A failed send stops it with
// the rest still in the buffer, untouched, and reports the connection lost; a kill at any moment
// costs at most one snapshot sent twice. It sends back to back, and only one batch before the
// loop starts, so that live heartbeats do not wait behind a long outage's backlog: the loop
// sends the rest in its waits between rounds, up to the time of the next round.
//
// The ShutdownFlag ends every wait and every call here at once: the round's wait, the flush
// between rounds, and a Heartbeat call in flight, which is then cancelled.
//
// Everything here runs on the service body's task, one heartbeat at a time. The Heartbeat call
// itself blocks a thread of the runtime's blocking pool; when the limit passes or shutdown comes
// first, the round stops waiting for it and cancels it.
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
  // A pause after each send of the flush (none: back to back).
  std::chrono::nanoseconds flush_spacing = std::chrono::nanoseconds::zero();
  // What one second of the interval lasts in the wait between rounds.
  std::chrono::nanoseconds wait_step = std::chrono::seconds(1);
  // How many buffered rows the flush reads at a time.
  size_t flush_batch = storage::sqlite::kFlushBatch;
};

// The wait between rounds for an interval of 0 or less (which would run heartbeats back to back).
inline constexpr std::chrono::seconds kDefaultWait{30};
// The longest wait between rounds, whatever interval the server sends: a huge one must not
// silence the agent for years.
inline constexpr std::chrono::seconds kLongestWait{3600};

// The wait after a round for the heartbeat interval `interval` (seconds): kDefaultWait for 0 or
// less, the interval up to kLongestWait.
std::chrono::seconds wait_between_rounds(int32_t interval);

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
  // Set once a heartbeat (of the flush or a round) has gone through on this connection.
  bool proven = false;
  // Set while buffered snapshots are left for the loop to send between rounds.
  bool flush_pending = false;
};

// The seven switches and two stamps of the host settings that a heartbeat reports.
quillmar::HostPolicySnapshot host_settings_snapshot(const policy::HostPolicy& settings);

// One Heartbeat call with `snapshot`, the host settings in force and the roots version held,
// limited to `limit`: the server's roots with their version when the answer carried any. Every
// answer feeds the shared server clock. The client takes a new interval from a successful
// answer, and a successful one settles the reconnect back-off. Errors: the call's own (a failed
// call, "Heartbeat failed: {message}" for an unsuccessful answer) or "no answer within {N}s".
// None: the ShutdownFlag was set first (the call has been cancelled).
async::Task<std::optional<Result<std::optional<std::pair<std::string, std::string>>>>> send(
    Link& link, const quillmar::SystemMetrics& snapshot, std::chrono::nanoseconds limit);

enum class FlushEnd {
  Complete,        // nothing to send, or everything sent (or the buffer could not be read)
  Pending,         // one batch sent; the loop sends the rest between its rounds
  ConnectionLost,  // a send failed: the rest stays in the buffer and the connection is lost
  Shutdown,        // the ShutdownFlag was set: the rest stays in the buffer
};

// Sends the first batch of buffered snapshots (Timings::flush_batch rows), oldest first,
// deleting each row once the server accepted it; rows that do not read back are deleted
// unsent. Logs "Flushing {} buffered metrics..." (the number held) when there is any, and
// "Buffered metrics flush complete" once the buffer is empty, here or in run_loop's waits.
async::Task<FlushEnd> flush(Link& link);

enum class LoopEnd {
  Shutdown,  // the ShutdownFlag was seen
  Failed,    // a round failed; the failure path has run
  Restart,   // the update restart check said to restart now
};

// Check point B of the update restart rule, asked at the top of each round: true when the
// service must restart now. Empty: never.
using RestartCheck = std::function<async::Task<bool>()>;

// Runs rounds until one of the LoopEnd reasons. While the flush has left snapshots
// (Link::flush_pending), each wait between rounds sends them until the next round is due; a
// failed send there is handled like a failed flush send and ends the loop with Failed.
async::Task<LoopEnd> run_loop(Link& link, RestartCheck restart_now);

// The end of every failure path: WARN "Connection lost, initiating reconnection...", the
// connection state Disconnected (owing the reconnect back-off when no heartbeat went through
// on this connection), the host status not connected.
void connection_lost(Link& link);

}  // namespace korvan::heartbeat
