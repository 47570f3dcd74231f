#include <malloc.h>
#include <stdlib.h>

#include <csignal>

#include "async/signal.h"
#include "cli/cli.h"
#include "cli/console.h"
#include "grpc/event_engine.h"
#include "grpc/lean_timers.h"
#include "grpc/library_settings.h"
#include "host_window/run.h"
#include "layout/layout.h"

int main(int argc, char** argv) {
  // First of all, before any thread: a SIGTERM or SIGINT (a service manager may stop the service
  // at any moment) is kept until the service's interrupt task takes it over, and ends the
  // service in order like a later one. Every other mode lets them go before it does anything.
  korvan::async::SignalHold hold;
  // A peer that goes away (an X server, a helper, a client of a local socket) is a failed write
  // to report, never the end of the program. Children get the default back (process::runner).
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything can rename the running binary (a self-update sets it aside).
  korvan::layout::record_launch_path();
  // glibc gives each thread that allocates under contention an arena of its own (up to eight per
  // core), and keeps what each arena once held. The agent's threads allocate little and seldom at
  // once: two arenas serve them, and the idle process holds far less memory.
  mallopt(M_ARENA_MAX, 2);
  // gRPC reads its library settings once, when it starts, which is after this line: no thread
  // exists yet to race with setenv.
  korvan::grpc::use_agent_library_settings();
  // gRPC's own event engine keeps a thread per core and a timer thread that wakes every second;
  // this one keeps a timer thread that sleeps until a timer is due and workers only while there
  // is work.
  korvan::grpc::use_lean_event_engine();
  // The channels' own timers (deadlines, back-off, keepalive) still run on gRPC's older timer
  // thread, which woke every second whatever was due; with this it sleeps until a timer is due.
  korvan::grpc::use_lean_timers();
  korvan::provide_host_window(korvan::host_ui::app::run);
  return korvan::program_main(argc, argv);
}
