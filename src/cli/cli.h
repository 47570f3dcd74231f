// The agent program's entry and its command line.
//
// program_main() is all that src/bin/korvan-agent.cpp calls. It hands the arguments to
// cli_main(), which first makes one scan of them (handle_immediate_args):
//   - An acting mode (--reset, --after-update, --promote-update, --host-status, --host-share,
//     --authorize-share, --host-join, --apply-policy, --verify-update, --migrate-layout,
//     --undo-migrate-layout, and the sub-commands configure and join) counts only as the first
//     argument and takes exactly its own arguments. Anything more, an option in an argument's
//     place, a missing argument, or an acting mode anywhere but first ends the process with status
//     2 and a usage line before anything is done: pkexec approves a program with its first
//     argument, and the rest of the line must not be able to choose another step.
//   - Otherwise the scan goes left to right: --version, --help and --licenses run where they are
//     met and end the process; role options and plain words are passed over.
// --apply-policy, once its line is checked, and the roles run on the long-running path: logging
// is set up, the async runtime is built and console_main() (console.h) runs the role.
//
// main holds SIGINT and SIGTERM from its first line (async::SignalHold) for the service's
// interrupt task, so that a stop at any moment ends the service in order. Every other mode lets
// them go before it does anything: an immediate mode as the scan reaches it, a role other than
// the service in console_main. A signal noted meanwhile then ends the process as usual.
//
// Exit statuses: 0 success; 1 failure (a failure that reaches program_main is printed as
// Error::report() on standard error; a root step run without root; a promotion or settings
// repair that failed); 2 an unrecognised option, after the two lines
//   "{program}: unrecognised option '{argument}'"
//   "Try '{program} --help' for the available options."
// or a mode's arguments that do not fit, after "{program} {mode}: {complaint}" and
// "usage: {program} {mode} {operands}"; 5 when something other than the service answered the
// local socket; the sub-commands and tools return their own.
//
// Options are whole arguments compared exactly: no "--opt=value" form, no bundled short
// options, no "--" end-of-options marker. {program} is the layout's program name
// (korvan-agent or quillmar-agent).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "layout/layout.h"

namespace korvan {

// The process entry: returns the exit status. Output goes to the process's standard output and
// standard error.
int program_main(int argc, char** argv);

// The command line without the program path. Returns the exit status, or a failure that the
// caller reports (exit status 1).
Result<int> cli_main(std::span<const std::string> args);

// The one scan of the arguments (without the program path). Returns the exit status of the
// immediate mode that ran, or of a refused line; none when the long-running path is to begin.
std::optional<int> handle_immediate_args(std::span<const std::string> args);

// "{program} {version}", without a line end.
std::string version_line(layout::Layout layout);

// The help text of "--help", ending with one line end.
std::string usage_text(layout::Layout layout);

// Writes usage_text() of the running layout to standard output.
void print_usage();

// "--reset": clears the enrolment (keeping the agent id) and this computer's own key in the
// data directory that the command-line tools use. Writes its result line and returns 0, or its
// failure lines and returns 1.
int reset_enrolment_command();

}  // namespace korvan
