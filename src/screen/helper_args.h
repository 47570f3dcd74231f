// How the session-helper pipe mode is asked for on the agent's command line.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace korvan::screen::helper {

// The argument after "--helper-pipe" when "--session-helper" is also on the command line;
// none when either is missing or "--helper-pipe" is the last argument. `args` is the whole
// argument list, program path included (it is never taken for an option). Never fails.
std::optional<std::string> helper_pipe_from_args(std::span<const std::string> args);

}  // namespace korvan::screen::helper
