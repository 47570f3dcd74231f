#include "cli/session_helper.h"

#include <csignal>
#include <iostream>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/runtime.h"
#include "async/signal.h"
#include "base/log.h"
#include "cli/notices.h"
#include "screen/helper_x11.h"

namespace korvan::session_helper {

std::string help_text(layout::Layout layout) {
  const std::string_view name = layout.session_helper_program();
  return fmt::format(
      "{} {}\n"
      "\n"
      "Captures the screen inside a logged-in desktop session, on behalf of\n"
      "the Korvan agent. Started by the user's session rather than by the\n"
      "agent, which has no privilege to launch processes as another user.\n"
      "\n"
      "Options:\n"
      "  --version         Print the version and exit\n"
      "  --help            Print this message and exit\n"
      "  --licenses        Print the licenses of the open-source software\n"
      "                    built into this program\n",
      name, screen::helper_x11::version());
}

std::optional<int> scan(std::span<const std::string> args) {
  const layout::Layout layout = layout::Layout::current();
  auto any = [&](std::initializer_list<std::string_view> names) {
    for (const auto& a : args) {
      for (auto n : names) {
        if (a == n) return true;
      }
    }
    return false;
  };
  if (any({"-h", "--help"})) {
    std::cout << help_text(layout) << std::flush;
    return 0;
  }
  if (any({"-V", "--version"})) {
    std::cout << fmt::format("{} {}\n", layout.session_helper_program(), screen::helper_x11::version()) << std::flush;
    return 0;
  }
  if (any({"--licenses"})) {
    notices::print();
    return 0;
  }
  for (const auto& a : args) {
    if (!a.empty() && a.front() == '-') {
      std::cerr << fmt::format("{}: unrecognised option '{}'\n", layout.session_helper_program(), a)
                << fmt::format("Try '{} --help' for the available options.\n", layout.session_helper_program())
                << std::flush;
      return 2;
    }
  }
  return std::nullopt;
}

int main(int argc, char** argv) {
  // First, before any thread: a SIGTERM or SIGINT from now until the helper's watcher runs is
  // kept for that watcher, and ends the helper in order like a later one.
  async::SignalHold hold;
  // An X server or an agent that goes away is a failed write to report, never the helper's end.
  std::signal(SIGPIPE, SIG_IGN);
  layout::record_launch_path();
  (void)layout::Layout::current();
  spdlog::default_logger()->sinks().clear();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (std::optional<int> code = scan(args)) {
    async::release_held_signals();
    return *code;
  }
  log::Options options;
  options.dir = std::nullopt;
  options.to_stdout = true;
  options.color = false;
  log::setup(options);
  async::Runtime rt;
  screen::helper_x11::Options helper;
  rt.block_on(screen::helper_x11::run(std::move(helper)));
  rt.shutdown();
  return 0;
}

}  // namespace korvan::session_helper
