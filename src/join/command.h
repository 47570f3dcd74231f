// The `join` sub-command of the agent program: puts this computer into an account from a
// terminal, with a code typed at the prompt or read from standard input.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace korvan::join {

struct Options {
  std::optional<std::string> server;  // --server as given, not the checked address
  bool code_stdin = false;
  bool operator==(const Options&) const = default;
};

struct HelpRequest {
  bool operator==(const HelpRequest&) const = default;
};

// A refused command line: the sentence after "{program} join: ".
struct Refused {
  std::string sentence;
  bool operator==(const Refused&) const = default;
};

using Parsed = std::variant<Options, HelpRequest, Refused>;

// Reads the arguments that follow "join", left to right; the first argument that decides ends
// the parse. A code is never taken from the command line, where every account can read it.
Parsed parse_args(std::span<const std::string> args);

// The help text, each line ending in "\n".
std::string help_text();

}  // namespace korvan::join
