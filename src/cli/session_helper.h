// The entry of korvan-session-helper: its command line, then the helper's loop in the user's X
// session (screen/helper_x11.h) until SIGTERM or SIGINT.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "layout/layout.h"

namespace korvan::session_helper {

// The help text, every line ending in a line feed.
std::string help_text(layout::Layout layout);

// The command-line scans: help, then version, then licences, then the first unrecognised option
// (exit status 2, two lines on standard error). Returns the exit status of an immediate mode,
// or none when the helper is to run. `args` excludes the program's own name.
std::optional<int> scan(std::span<const std::string> args);

// The whole program: the scan, logging to standard output, one runtime, the helper's loop.
// SIGTERM and SIGINT are held from its first line (async::SignalHold), so either one ends the
// helper in order whenever it comes; an immediate mode lets them go before it runs.
int main(int argc, char** argv);

}  // namespace korvan::session_helper
