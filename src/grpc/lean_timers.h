// The channels' own timers (call deadlines, reconnect back-off, handshake time-outs, keepalive,
// idle timers) with a timer thread that wakes only when one of them is due.
//
// In this gRPC those timers are still kept by the older polling layer, in a timer list split into
// shards and fired by its timer thread ("grpc_global_timer"). A shard without a timer still names
// a deadline at most about a second ahead, so that thread woke every second or more often even
// with no timer due: most of the idle agent's wake-ups. use_lean_timers() puts a thin layer in
// front of that list which remembers the deadline of every timer not yet fired or cancelled, and
// hands gRPC's timer thread the earliest of them (just after it, since a check even a millisecond
// early finds nothing) instead of the list's own guess; a timer added earlier than that wakes the
// thread. The list itself, its threads and their start and end with gRPC stay gRPC's own.
//
// The layer uses gRPC's internal timer table, which only the gRPC 1.51 series has in this shape:
// the build enables it for 1.51.x alone; with any other version use_lean_timers() does nothing
// and gRPC keeps its own timing.
//
//   // In main, before any gRPC call (next to use_lean_event_engine()):
//   korvan::grpc::use_lean_timers();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvan::grpc {

// Installs the layer, once; later calls return what the first one did. True when it is in place.
// False, and nothing changed, in a build without it or when gRPC has already been started in
// this process (timers may then exist that it would not know of). Call before the first gRPC
// call, while the process has one thread.
bool use_lean_timers();

// What the layer knows now (for tests and diagnostics). Thread-safe.
struct LeanTimersState {
  bool installed = false;
  // Timers gRPC set that the layer has not yet seen fired or cancelled.
  size_t pending = 0;
  // When gRPC's timer thread checks the timers next: nullopt while it sleeps until a timer is
  // added (none pending); zero or less when the check is due or under way.
  std::optional<std::chrono::milliseconds> next_check_in;
  // Checks made by gRPC's timer threads since the process started.
  uint64_t timer_thread_checks = 0;
};
LeanTimersState lean_timers_state();

}  // namespace korvan::grpc
