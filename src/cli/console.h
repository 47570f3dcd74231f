// The long-running half of the agent program: console_main picks one role from the command
// line and runs it to its end. It runs on the thread that started the process (the host window
// needs the main thread); the runtime's worker threads serve the tasks it spawns, and it waits
// on async work with Runtime::block_on.
//
// Roles, first match wins (each option anywhere on the line):
//   1. "--session-helper" with "--helper-pipe PATH": refused ("the session helper is only used
//      on Windows").
//   2. "--host-ui" (with or without "--from-service"): the host window.
//   3. "--apply-policy B64": a host-settings change sent to the service (exit 5 when something
//      other than the service answered, else 1 on failure).
//   4. "--check-session-helper": where this process runs, and whether a session helper answers.
//   5. "--check-capture": the capture diagnostic.
//   6. Otherwise the background service (run_agent, service.h), with the ShutdownFlag that the
//      interrupt task (interrupt.h) sets on SIGINT.
#pragma once

#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>

#include "base/error.h"

namespace korvan {

namespace async {
class Runtime;
}  // namespace async

struct Role {
  enum Kind { HelperPipe, HostWindow, ApplyPolicy, CheckSessionHelper, CheckCapture, Service };
  Kind kind = Service;
  bool from_service = false;  // HostWindow: "--from-service" is on the line
  std::string policy;         // ApplyPolicy: the argument after the first "--apply-policy" ("" when last)
  bool operator==(const Role&) const = default;
};

// The host window's whole life (host_window/run.h), supplied by the agent program's main: the
// GUI libraries stay out of every other program. Returns success, or the failure printed after
// "the host window could not run: ".
using HostWindowMain = Status (*)(bool from_service);
// Set once, before program_main. Without it "--host-ui" reports that the window is not part of
// this build (exit 1).
void provide_host_window(HostWindowMain run);

// The role for the command line without the program path. Pure.
Role choose_role(std::span<const std::string> args);

// Runs the role chosen from `args` (without the program path) to its end, on the calling thread,
// with `rt` for its tasks. Returns the exit status of the role, or the failure that the program
// entry reports (status 1).
Result<int> console_main(async::Runtime& rt, std::span<const std::string> args);

// "--check-session-helper": writes to `out` where this process runs (three lines), then whether a
// session helper answers on the helper socket (screen::ipc::socket_path()).
void check_session_helper(std::ostream& out);

// Listens on `path` for up to `patience` and says whether a session helper connected, and as
// whom. A socket someone serves already (the service, waiting for a helper) is left alone; one
// nobody serves is replaced. The socket is removed afterwards.
std::string probe_session_helper(const std::filesystem::path& path, std::chrono::milliseconds patience);

// Builds the multi-thread runtime (worker threads: one per hardware thread), runs console_main
// for `args` to completion, then shuts the runtime down: tasks still spawned are dropped, running
// blocking jobs waited for. Returns console_main's result; a runtime that cannot be built is a
// failure.
Result<int> run_console(std::span<const std::string> args);

}  // namespace korvan
