#include "join/command.h"

#include <fmt/format.h>

#include "build_config.h"
#include "layout/layout.h"
#include "update/transport.h"

namespace korvan::join {

Parsed parse_args(std::span<const std::string> args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg;
    std::optional<std::string> value;
    if (arg.starts_with("--")) {
      if (auto eq = arg.find('=', 2); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
    }
    if (name == "-h" || name == "--help") return HelpRequest{};
    if (name == "--server") {
      if (!value) {
        if (i + 1 >= args.size()) return Refused{"--server needs a URL"};
        value = args[++i];
      }
      if (auto checked = update::transport::check_base_url(*value); !checked) {
        return Refused{fmt::format("--server refused: {}", checked.error().message())};
      }
      options.server = std::move(*value);
      continue;
    }
    if (name == "--code-stdin") {
      options.code_stdin = true;
      continue;
    }
    if (name == "--code" || name == "--join-code") {
      return Refused{fmt::format(
          "{} is not accepted: anything on a command line can be read by every account on this computer. Run "
          "without it to be asked for the code, or use --code-stdin",
          name)};
    }
    if (name.starts_with("-")) return Refused{fmt::format("unrecognised option '{}'", name)};
    return Refused{
        "the code is not accepted on the command line: anything there can be read by every account on this "
        "computer. Run without it to be asked for the code, or use --code-stdin. (Make a new code: one typed on "
        "a command line may already have been seen.)"};
  }
  return options;
}

std::string help_text() {
  return fmt::format(
      "{} join [options]\n"
      "\n"
      "Puts this computer in an Korvan account. Run it and press Return for\n"
      "a QR code: scan it with your phone, choose the account, then say yes\n"
      "here. Or make a code with Add a computer in Korvan and type it when\n"
      "asked. The agent fetches its settings and a certificate of its own\n"
      "from the server, and restarts to connect.\n"
      "\n"
      "Run as root, with sudo. The code is never given on the command\n"
      "line, where every account on this computer could read it.\n"
      "\n"
      "Options:\n"
      "  --code-stdin             Read the code from one line of standard\n"
      "                           input instead of asking for it\n"
      "  --server URL             The Korvan API to join through: an https://\n"
      "                           address. Default: the agent's\n"
      "                           update address, {}\n"
      "  --help                   Print this message\n",
      layout::Layout::current().agent_program(), build::kDefaultUpdateUrl);
}

}  // namespace korvan::join
