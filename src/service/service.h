// The background service: the role the agent program runs when its command line asks for no
// other. console_main awaits it with the process's ShutdownFlag.
//
// run_agent brings the service up in a fixed order (configuration, host policy store and its
// watcher, host status, offline metrics buffer, result queue and task scheduler, watchdog,
// machine identity), then loops: register with the management server, start the
// per-connection runtime, flush the metrics kept while offline, and send heartbeats until the
// connection is lost; then end that runtime and register again.
//
// It ends in exactly three ways:
//   - the ShutdownFlag is set (SIGINT): "Shutdown requested, exiting heartbeat loop" when it
//     was connected, the per-connection runtime ended in order, then "Korvan Agent shutdown
//     complete"; success;
//   - a staged update asks a process started as a service to restart (update_wait.h); success;
//   - registration fails with an error (only with a limit on connection attempts, which the
//     service does not set); that error.
// Detached tasks it started (policy watcher, host-window socket server, scheduler loop,
// watchdog, update loop) are not awaited; they end with the runtime.
#pragma once

// A standard header first: asio decides from the library's configuration whether it allocates
// with aligned_alloc, and every file must decide alike.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/flags.h"
#include "base/clock.h"
#include "base/error.h"
#include "update/keys.h"
#include "update/updater.h"

namespace korvan {

// What the update loop trusts and where it stages. Empty members keep the service's own: the
// built-in release keys, the system's roots, the running binary's layout.
struct UpdateSeams {
  std::optional<std::vector<update::keys::ReleaseKey>> release_keys;
  std::optional<std::string> ca_pem;  // the only roots trusted for the update address (PEM)
  update::LayoutSource layout_source;
};

// The service's timings. The defaults are the service's own; tests run it with shorter ones.
struct ServiceSettings {
  // The clock of every wait and stamp; null: the real clock.
  Clock* clock = nullptr;
  // The pause at the end of start-up.
  std::chrono::nanoseconds startup_pause = std::chrono::seconds(1);
  // The reconnect back-off of registration: the first delay and the longest.
  std::chrono::milliseconds first_reconnect_delay = std::chrono::seconds(1);
  std::chrono::milliseconds longest_reconnect_delay = std::chrono::seconds(60);
  // How long one connection attempt may take.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(20);
  // How long a round's Heartbeat call, and each send of the flush, may take.
  std::chrono::nanoseconds heartbeat_limit = std::chrono::seconds(60);
  std::chrono::nanoseconds flush_limit = std::chrono::seconds(60);
  // A pause after each send of the flush (none: back to back).
  std::chrono::nanoseconds flush_spacing = std::chrono::nanoseconds::zero();
  // How many buffered rows the flush reads at a time, and sends before the first heartbeat.
  size_t flush_batch = 500;
  // What one second of the interval lasts in the wait between heartbeats.
  std::chrono::nanoseconds wait_step = std::chrono::seconds(1);
  // The update loop's keys, roots and staging (tests give their own).
  UpdateSeams update;
};

// Runs the service (see above) with the service's own timings.
asio::awaitable<Status> run_agent(ShutdownFlag shutdown);
// The same with `settings`.
asio::awaitable<Status> run_agent(ShutdownFlag shutdown, ServiceSettings settings);

}  // namespace korvan
