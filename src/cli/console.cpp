#include "cli/console.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "async/runtime.h"
#include "async/signal.h"
#include "cli/capture_check.h"
#include "host_ui/apply.h"
#include "layout/layout.h"
#include "screen/capture_factory.h"
#include "screen/helper_args.h"
#include "screen/session_host.h"
#include "service/interrupt.h"
#include "service/service.h"
#include "service_peer/service_peer.h"

namespace korvan {

namespace {

bool has(std::span<const std::string> args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

// A role whose subsystem this program does not carry.
Error role_not_in_this_build(std::string_view what) {
  return Error(fmt::format("{} is not part of this build of {}", what, layout::Layout::current().agent_program()));
}

HostWindowMain g_host_window = nullptr;

}  // namespace

void provide_host_window(HostWindowMain run) { g_host_window = run; }

Role choose_role(std::span<const std::string> args) {
  std::vector<std::string> whole{std::string()};
  whole.insert(whole.end(), args.begin(), args.end());
  if (screen::helper::helper_pipe_from_args(whole)) return Role{.kind = Role::HelperPipe};
  if (has(args, "--host-ui")) return Role{.kind = Role::HostWindow, .from_service = has(args, "--from-service")};
  if (auto it = std::find(args.begin(), args.end(), "--apply-policy"); it != args.end()) {
    return Role{.kind = Role::ApplyPolicy, .policy = it + 1 != args.end() ? *(it + 1) : std::string()};
  }
  if (has(args, "--check-session-helper")) return Role{.kind = Role::CheckSessionHelper};
  if (has(args, "--check-capture")) return Role{.kind = Role::CheckCapture};
  return Role{};
}

void check_session_helper(std::ostream& out) {
  using screen::session_host::SessionPlacement;
  const SessionPlacement where = screen::session_host::placement();
  const bool service = where.kind == SessionPlacement::Service;
  out << fmt::format("Agent process:          {}\n", where.text())
      << fmt::format("Can capture in-process: {}\n", !service)
      << fmt::format("Needs a session helper: {}\n", service) << std::flush;
}

Result<int> console_main(async::Runtime& rt, std::span<const std::string> args) {
  const Role role = choose_role(args);
  // Only the service watches for SIGINT and SIGTERM; the other roles end of them as usual.
  if (role.kind != Role::Service) async::release_held_signals();
  switch (role.kind) {
    case Role::HelperPipe:
      return fail("the session helper is only used on Windows");
    case Role::HostWindow: {
      if (g_host_window == nullptr) {
        std::cerr << fmt::format("the host window could not run: {:#}\n", role_not_in_this_build("the host window"));
        return 1;
      }
      // The window's failure is reported here; the process still ends with success, so that the
      // per-user unit does not restart a window that cannot open.
      if (Status ran = g_host_window(role.from_service); !ran) {
        std::cerr << fmt::format("the host window could not run: {:#}\n", ran.error());
      }
      return 0;
    }
    case Role::ApplyPolicy: {
      Status applied = host_ui::apply::run(role.policy, std::cout);
      if (applied) return 0;
      std::cerr << host_ui::apply::one_line(fmt::format("{:#}", applied.error())) << '\n';
      return service_peer::is_refusal(applied.error()) ? 5 : 1;
    }
    case Role::CheckSessionHelper:
      check_session_helper(std::cout);
      return 0;
    case Role::CheckCapture:
      if (Status s = check_capture(rt, real_clock(), std::cout, screen::capture::create_capture); !s) {
        return std::unexpected(std::move(s.error()));
      }
      return 0;
    case Role::Service:
      break;
  }
  ShutdownFlag shutdown;
  spawn_interrupt_task(rt.executor(), shutdown);
  Status status = rt.block_on(run_agent(shutdown));
  if (!status) return std::unexpected(status.error());
  return 0;
}

Result<int> run_console(std::span<const std::string> args) {
  std::optional<async::Runtime> rt;
  try {
    rt.emplace();
  } catch (const std::system_error& e) {
    return std::unexpected(Error(e.what()).context("building the async runtime"));
  }
  Result<int> result = console_main(*rt, args);
  // Tasks still spawned (the interrupt task among them) are dropped; blocking jobs that run are
  // waited for.
  rt->shutdown();
  return result;
}

}  // namespace korvan
