#include "cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/signal.h"
#include "base/log.h"
#include "build_config.h"
#include "claim/flow.h"
#include "cli/console.h"
#include "cli/migrate.h"
#include "cli/notices.h"
#include "config/config.h"
#include "config/identity.h"
#include "config/mac_layout.h"
#include "config/machine_key.h"
#include "configure/configure.h"
#include "host_window/apply.h"
#include "host_window/client.h"
#include "host_window/host_join.h"
#include "host_window/launch_agent.h"
#include "join/flow.h"
#include "screen/helper_args.h"
#include "service_peer/service_peer.h"
#include "update/keys.h"
#include "update/root.h"
#include "update/verify_cli.h"

namespace korvan {

namespace {

constexpr std::string_view kUsageTemplate = R"USAGE({program} {version}

The Korvan monitoring agent. Without an option it runs the service,
which reads its settings from QUILLMAR_* variables in its environment;
the installed service gets them from {conf}
through its wrapper {wrapper}.

Updates are installed only when signed by one of these release keys
(trust: enforcing):
{keys}

Options (an acting mode comes first and takes exactly what is shown):
  --version                Print the version and exit
  --help                   Print this message and exit
  --licenses               Print the licenses of the open-source
                           software built into this program
  --verify-update --self-test [--expect-keys FP,FP]
                           Print what this build trusts; with
                           --expect-keys, exit 1 unless this build
                           trusts exactly those keys
  --verify-update DIR [--rehearse]
                           Judge a release directory as this build
                           would if it were offered; --rehearse also
                           installs it into a private copy
  --promote-update         Put a staged update in place, then exit.
                           Run as root (the update job does this).
  --after-update           Write the launch wrapper, the update job's
                           units, the host window's unit, autostart and
                           menu entries and the polkit actions when they
                           differ from this program's. Run as root.
  --reset                  Clear enrolment (take this host back to a
                           base, unmanaged state), then exit.
                           Run as root, before the agent starts.
  --host-status            Print what the host window shows: whether
                           this computer is connected, and what remote
                           users may do on it
  --host-share [ROLE]      Create a share code for this computer
                           (support or viewer). Run as root (sudo).
                           Access from it lasts 24 hours.
  --authorize-share ROLE PID
                           Approve one share, as ROLE, for the host
                           window with process id PID. Run as root.
  --host-join PID          Join this computer to an account with the
                           code or phone claim the host window with
                           process id PID staged. Run as root; the
                           host window does this.
  --apply-policy B64       Change what remote users may do. Run as
                           root; the host window does this.
  --host-ui [--from-service]
                           The host window for the person at this
                           computer: status icon, window and notice
                           bar in their X session
  --check-capture          Report which screen capture source this
                           host selects, and whether it produces pixels
  --check-session-helper   Say whether this process captures the screen
                           itself or through the session helper, and
                           whether a session helper answers
  --migrate-layout [--record]
                           Move this computer's settings and state from
                           the Quillmar folders to the Korvan ones,
                           keeping its identity, and change the paths
                           in its settings to match. For installers:
                           run as root, with the old service stopped.
                           Does nothing when there is nothing to move.
                           With --record it keeps what it did, which
                           --undo-migrate-layout puts back.
  --undo-migrate-layout    Put back what a recorded migration moved.

  configure [options]      Change the server, update address or
                           pairing token in agent.conf; see
                           '{program} configure --help'
  join [options]           Put this computer in a Korvan account with
                           a code from Add a computer, or from a phone.
                           Run as root (sudo); see '{program} join --help'

Screen capture and input for the service run in {helper},
which runs inside each user's X session; see its --help.
)USAGE";

std::string_view program_name() { return layout::Layout::current().agent_program(); }

// A mode whose subsystem this program does not carry. It says so and fails.
Status not_in_this_build(std::string_view what) {
  return failf("{} is not part of this build of {}", what, program_name());
}

// "--host-status", "--host-share", "--authorize-share": the failure text on standard error, on
// one line (the host window shows the last line an administrator step wrote); 5 when something
// other than the service answered, else 1.
int report_client_failure(const Error& error, bool refusal_is_five) {
  std::cerr << host_ui::apply::one_line(fmt::format("{:#}", error)) << '\n';
  return refusal_is_five && service_peer::is_refusal(error) ? 5 : 1;
}

int unrecognised_option(std::string_view argument) {
  std::cerr << fmt::format("{}: unrecognised option '{}'\n", program_name(), argument)
            << fmt::format("Try '{} --help' for the available options.\n", program_name());
  return 2;
}

int after_update() {
  if (::geteuid() != 0) {
    std::cerr << "--after-update installs a system file and has to run as root.\n";
    return 1;
  }
  // Both steps are tried; either failing fails the whole.
  int status = 0;
  if (Status s = host_ui::launch_agent::ensure_installed(std::cout, std::cerr); !s) {
    std::cerr << fmt::format("Could not set up the host window: {:#}\n", s.error());
    status = 1;
  }
  if (Status s = config::mac_layout::repair_if_root(); !s) {
    std::cerr << fmt::format("Could not repair the config directory layout: {:#}\n", s.error());
    status = 1;
  }
  return status;
}

int promote_update() {
  if (::geteuid() != 0) {
    std::cerr << "--promote-update replaces the installed programs and has to run as root.\n";
    return 1;
  }
  return update::root::promote_update_main(layout::launch_path());
}

}  // namespace

std::string version_line(layout::Layout layout) {
  return fmt::format("{} {}", layout.agent_program(), build::kVersion);
}

std::string usage_text(layout::Layout layout) {
  std::string keys;
  for (const auto& key : update::keys::release_keys()) {
    if (!keys.empty()) keys += '\n';
    keys += fmt::format("  {} {}", key.name, update::keys::fingerprint(key));
  }
  return fmt::format(fmt::runtime(kUsageTemplate), fmt::arg("program", layout.agent_program()),
                     fmt::arg("version", build::kVersion), fmt::arg("keys", keys),
                     fmt::arg("helper", layout.session_helper_program()),
                     fmt::arg("conf", layout.settings_file().string()),
                     fmt::arg("wrapper", (layout.settings_dir() / "run-agent.sh").string()));
}

void print_usage() { std::cout << usage_text(layout::Layout::current()) << std::flush; }

int reset_enrolment_command() {
  const std::filesystem::path dir = config::resolve_data_dir();
  Status done = [&]() -> Status {
    KORVAN_TRY(auto identity, config::identity::AgentIdentity::load_or_create(dir, std::nullopt));
    KORVAN_TRY_STATUS(identity.reset_enrolment(dir));
    KORVAN_TRY_STATUS(config::machine_key::forget_files(dir));
    return {};
  }();
  if (!done) {
    std::cerr << fmt::format("Reset failed for {}: {:#}\n", dir.string(), done.error())
              << "(If this is an installed service, run it as root.)\n";
    return 1;
  }
  std::cout << fmt::format(
      "Enrolment and this computer's own key cleared in {}. Restart the Korvan agent (or reboot) to "
      "complete the reset; it will then wait for a new pairing token.\n",
      dir.string());
  return 0;
}

namespace {

// The modes that act: each is the first argument of its line and takes exactly the arguments
// named here, so that an administrator prompt approved for one of them (pkexec matches the
// program and its first argument) can never carry another. `fixed` modes take `min` to `max`
// plain arguments; the others hand every argument after them to their own parser.
struct ActingMode {
  std::string_view option;
  std::string_view operands;  // for the usage line, "" when it takes none
  size_t min = 0;
  size_t max = 0;
  bool fixed = true;
};

constexpr ActingMode kActingModes[] = {
    {"--reset", ""},
    {"--after-update", ""},
    {"--promote-update", ""},
    {"--host-status", ""},
    {"--host-share", "[ROLE]", 0, 1},
    {"--authorize-share", "ROLE PID", 2, 2},
    {"--host-join", "PID", 1, 1},
    {"--apply-policy", "B64", 1, 1},
    {"--verify-update", "", 0, 0, false},
    {"--migrate-layout", "", 0, 0, false},
    {"--undo-migrate-layout", "", 0, 0, false},
};

const ActingMode* acting_mode(std::string_view arg) {
  for (const ActingMode& mode : kActingModes) {
    if (mode.option == arg) return &mode;
  }
  return nullptr;
}

int usage_refusal(const ActingMode& mode, std::string_view complaint) {
  const std::string_view program = program_name();
  std::cerr << fmt::format("{} {}: {}\n", program, mode.option, complaint)
            << fmt::format("usage: {} {}{}{}\n", program, mode.option, mode.operands.empty() ? "" : " ", mode.operands)
            << std::flush;
  return 2;
}

// The arguments after a fixed mode: plain words only, as many as it takes. Returns the exit
// status of a refusal, or none when they fit.
std::optional<int> check_operands(const ActingMode& mode, std::span<const std::string> operands) {
  for (size_t i = 0; i < operands.size(); ++i) {
    const std::string& operand = operands[i];
    if (!operand.empty() && operand[0] == '-') return usage_refusal(mode, fmt::format("unexpected option '{}'", operand));
    if (i >= mode.max) return usage_refusal(mode, fmt::format("unexpected argument '{}'", operand));
  }
  if (operands.size() < mode.min) {
    // The operands not given: the words of the usage from the first one missing on.
    std::string_view missing = mode.operands;
    for (size_t given = 0; given < operands.size(); ++given) missing.remove_prefix(missing.find(' ') + 1);
    return usage_refusal(mode, fmt::format("missing {}", missing));
  }
  return std::nullopt;
}

// Runs an acting mode whose line has been checked. Returns none for "--apply-policy", which the
// long-running path carries out.
std::optional<int> run_acting(const ActingMode& mode, std::span<const std::string> operands) {
  const std::string_view option = mode.option;
  auto operand = [&](size_t i) { return i < operands.size() ? operands[i] : std::string(); };
  if (option == "--reset") return reset_enrolment_command();
  if (option == "--after-update") return after_update();
  if (option == "--promote-update") return promote_update();
  if (option == "--host-status") {
    Status s = host_ui::client::print_status(std::cout);
    return s ? 0 : report_client_failure(s.error(), false);
  }
  if (option == "--host-share") {
    std::optional<std::string> role;
    if (!operands.empty()) role = operands[0];
    Status s = host_ui::client::print_share(std::move(role), std::cout);
    return s ? 0 : report_client_failure(s.error(), false);
  }
  if (option == "--authorize-share") {
    Status s = host_ui::apply::authorize_share(operand(0), operand(1), std::cout);
    return s ? 0 : report_client_failure(s.error(), true);
  }
  if (option == "--host-join") return host_ui::apply::host_join(operand(0), std::cout, std::cerr);
  if (option == "--apply-policy") return std::nullopt;
  if (option == "--verify-update") return update::verify_cli::run(operands);
  if (option == "--migrate-layout") return layout::migrate::run(operands);
  return layout::migrate::run_undo(operands);
}

}  // namespace

std::optional<int> handle_immediate_args(std::span<const std::string> args) {
  if (!args.empty()) {
    if (const ActingMode* mode = acting_mode(args[0])) {
      const auto operands = args.subspan(1);
      if (mode->fixed) {
        if (std::optional<int> refused = check_operands(*mode, operands)) return refused;
      }
      // The long-running path keeps the signals for "--apply-policy" until its role begins.
      if (mode->option != "--apply-policy") async::release_held_signals();
      return run_acting(*mode, operands);
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto rest = [&] { return args.subspan(i + 1); };

    if (arg.empty()) continue;
    // The role options and plain words are passed over; the long-running role reads them later.
    if (arg == "--host-ui" || arg == "--from-service" || arg == "--check-capture" ||
        arg == "--check-session-helper" || arg == "--session-helper") {
      continue;
    }
    if (arg == "--helper-pipe") {
      ++i;  // its value is passed over whatever it holds
      continue;
    }
    const bool sub_command = i == 0 && (arg == "configure" || arg == "join");
    if (arg[0] != '-' && !sub_command) continue;
    // Whatever comes now decides the exit status in place of the service, and a SIGINT or
    // SIGTERM stops it as usual: the signals held for the service are let go before it runs.
    async::release_held_signals();
    if (i == 0 && arg == "configure") return configure::run(rest());
    if (i == 0 && arg == "join") {
      return join::run(rest(), join::Streams{0, std::cout, std::cerr},
                       [](const std::optional<std::string>& server, const join::Streams& streams) {
                         return claim::run_terminal(server, streams);
                       });
    }
    if (arg == "-V" || arg == "--version") {
      std::cout << version_line(layout::Layout::current()) << '\n' << std::flush;
      return 0;
    }
    if (arg == "-h" || arg == "--help") {
      print_usage();
      return 0;
    }
    if (arg == "--licenses") {
      std::cout << std::flush;
      notices::print();
      return 0;
    }
    // An acting mode anywhere but first is never run: the words before it could be what an
    // administrator approved.
    if (const ActingMode* mode = acting_mode(arg)) return usage_refusal(*mode, "has to be the first argument");
    return unrecognised_option(arg);
  }
  return std::nullopt;
}

Result<int> cli_main(std::span<const std::string> args) {
  if (std::optional<int> code = handle_immediate_args(args)) return *code;

  // A mode this build refuses is refused before logging is set up, so that it touches no file.
  std::vector<std::string> whole{std::string(program_name())};
  whole.insert(whole.end(), args.begin(), args.end());
  if (screen::helper::helper_pipe_from_args(whole)) return fail("the session helper is only used on Windows");
  log::Options options = log::options_from_env();
  log::setup(options);

  return run_console(args);
}

int program_main(int argc, char** argv) {
  // Until logging is set up (only on the long-running path) log events go nowhere: the
  // immediate modes print plain lines.
  spdlog::default_logger()->sinks().clear();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Result<int> code = cli_main(args);
  std::cout << std::flush;
  if (!code) {
    std::cerr << code.error().report() << '\n' << std::flush;
    return 1;
  }
  return *code;
}

}  // namespace korvan
