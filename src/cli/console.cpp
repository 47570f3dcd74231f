#include "cli/console.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "async/runtime.h"
#include "async/signal.h"
#include "base/fd.h"
#include "cli/capture_check.h"
#include "host_window/apply.h"
#include "layout/layout.h"
#include "screen/capture_factory.h"
#include "screen/helper_args.h"
#include "screen/ipc.h"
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

namespace {

// A session helper tries the helper socket about once a second while its X session runs.
constexpr std::chrono::milliseconds kHelperPatience(3000);

std::string user_name(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return fmt::format("uid {}", uid);
}

bool fill_address(sockaddr_un& addr, const std::filesystem::path& path) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

}  // namespace

std::string probe_session_helper(const std::filesystem::path& path, std::chrono::milliseconds patience) {
  sockaddr_un addr{};
  if (!fill_address(addr, path)) return fmt::format("cannot be asked: {} is too long a socket path", path.string());
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  {
    // Someone listening already is the service, waiting for a helper for a session.
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.ok() && ::connect(probe.get(), sa, sizeof(addr)) == 0) {
      return fmt::format("not asked: the service is listening on {} for a session's helper now", path.string());
    }
    if (errno == ECONNREFUSED) (void)::unlink(path.c_str());  // a socket nobody serves
  }
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener.ok()) return fmt::format("cannot be asked: {}", os_error_text(errno));
  if (::bind(listener.get(), sa, sizeof(addr)) != 0) {
    return fmt::format("cannot be asked: listening on {}: {}", path.string(), os_error_text(errno));
  }
  // Helpers run as the users at the computer.
  (void)::chmod(path.c_str(), 0666);
  std::string said;
  if (::listen(listener.get(), 8) != 0) {
    said = fmt::format("cannot be asked: listening on {}: {}", path.string(), os_error_text(errno));
  } else {
    pollfd p{listener.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(patience.count()));
    Fd peer(ready > 0 ? ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC) : -1);
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (peer.ok() && ::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      said = fmt::format("answered, as {} (process {})", user_name(cred.uid), cred.pid);
    } else {
      said = fmt::format("none connected to {} within {} s", path.string(), static_cast<double>(patience.count()) / 1000);
    }
  }
  (void)::unlink(path.c_str());
  return said;
}

void check_session_helper(std::ostream& out) {
  using screen::session_host::SessionPlacement;
  const SessionPlacement where = screen::session_host::placement();
  const bool service = where.kind == SessionPlacement::Service;
  out << fmt::format("Agent process:          {}\n", where.text())
      << fmt::format("Can capture in-process: {}\n", !service)
      << fmt::format("Needs a session helper: {}\n", service) << std::flush;
  const std::filesystem::path path = screen::ipc::socket_path();
  std::error_code ec;
  std::string helper;
  if (!std::filesystem::is_directory(path.parent_path(), ec)) {
    helper = fmt::format("not asked: {} does not exist (the service makes it when it starts)",
                         path.parent_path().string());
  } else {
    helper = probe_session_helper(path, kHelperPatience);
  }
  out << fmt::format("Session helper:         {}\n", helper) << std::flush;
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
