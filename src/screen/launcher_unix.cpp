#include "screen/launcher_unix.h"

#include <atomic>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/task.h"
#include "async/time.h"
#include "platform/console_user.h"

namespace korvan::screen::launcher_unix {

namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Makes every missing directory down to `dir` with mode 0755.
Status make_directories(const fs::path& dir) {
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(errno_error(fmt::format("could not create {}", dir.string())));
    }
    if (::chmod(it->c_str(), 0755) != 0) return fail(errno_error(fmt::format("could not create {}", dir.string())));
  }
  return {};
}

}  // namespace

async::Semaphore& launching() {
  static auto* permit = new async::Semaphore(1);  // lives for the process
  return *permit;
}

log::Throttle& refusal_log() {
  static auto* refusals = new log::Throttle();  // lives for the process
  return *refusals;
}

Result<Acceptor> bind(const fs::path& path, const async::Executor& ex) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) KORVAN_TRY_STATUS(make_directories(parent));
  (void)::unlink(path.c_str());  // a stale socket, or whatever took its name
  fs::path tmp = path;
  tmp.replace_extension("binding");
  (void)::unlink(tmp.c_str());

  Acceptor acceptor(ex);
  try {
    acceptor.open(asio::local::stream_protocol());
    acceptor.bind(asio::local::stream_protocol::endpoint(tmp.string()));
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const asio::system_error& e) {
    return fail(Error(e.code().message()).context(fmt::format("could not bind {}", tmp.string())));
  }
  if (::chmod(tmp.c_str(), 0666) != 0) {
    Error e = errno_error(fmt::format("could not set permissions on {}", tmp.string()));
    (void)::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = errno_error(fmt::format("could not move {} to {}", tmp.string(), path.string()));
    (void)::unlink(tmp.c_str());
    return fail(std::move(e));
  }
  return acceptor;
}

Result<uid_t> authorise_peer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    const int code = errno == 0 ? EINVAL : errno;
    return fail(os_error(code).context("could not read the peer's credentials"));
  }
  if (cred.uid == ::getuid()) return cred.uid;
  const std::optional<platform::ConsoleUser> console = platform::console_user();
  if (!console || console->uid == 0) {
    return failf(
        "refusing a helper connection from uid {}: nobody is logged in at the console, so there is no session to "
        "authorise against",
        cred.uid);
  }
  if (cred.uid == console->uid) return cred.uid;
  return failf("refusing a helper connection from uid {}: the console user is uid {}", cred.uid, console->uid);
}

std::string WaitingForHelper::explanation(std::chrono::nanoseconds waited) const {
  if (refused > 0) {
    return fmt::format("{} connection(s) came and were refused: they did not own an active graphical session", refused);
  }
  if (waited >= std::chrono::seconds(5)) {
    return "No helper connected. It is started by the desktop session, so this is expected on a host with nobody "
           "logged in; otherwise the helper is not running";
  }
  return "No helper had connected yet";
}

WaitingForHelper::~WaitingForHelper() {
  if (done) return;
  const auto waited = clock->steady_now() - began;
  const std::string line =
      fmt::format("Stopped waiting for a session helper on {} after {:.1f}s, because the session it was for was "
                  "closed. {}",
                  path.string(), seconds(waited), explanation(waited));
  if (waited >= std::chrono::seconds(5)) {
    spdlog::warn("{}", line);
  } else {
    spdlog::debug("{}", line);
  }
}

async::Task<Result<SessionHelper>> SessionHelper::accept_entitled(Acceptor& listener, WaitingForHelper& waiting) {
  for (;;) {
    ipc::Channel::Socket socket(listener.get_executor());
    try {
      socket = co_await listener.async_accept(asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return fail(Error(e.code().message()).context("failed to accept a session helper connection"));
    }
    const int fd = socket.native_handle();
    // The console user may come from logind: off the io threads.
    Result<uid_t> uid = co_await async::blocking([fd] { return authorise_peer(fd); });
    if (uid) co_return SessionHelper(ipc::Channel(std::move(socket)), *uid);
    ++waiting.refused;
    // Another account can connect as often as it likes: its refusals must not flood the log.
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred;
    const uint64_t key = known ? static_cast<uint64_t>(cred.uid) : ~uint64_t{0};
    if (auto held = refusal_log().admit(key, waiting.clock->steady_now())) {
      spdlog::warn("Ignoring a helper connection and waiting for another: {:#}{}", uid.error(),
                   log::Throttle::more(*held));
    }
    // Nothing is read from or written to a refused peer; the socket closes here.
  }
}

namespace {
std::atomic<size_t> serving_helpers{0};
}  // namespace

ServingHelper::ServingHelper() { serving_helpers.fetch_add(1); }
ServingHelper::~ServingHelper() { serving_helpers.fetch_sub(1); }
size_t ServingHelper::count() { return serving_helpers.load(); }

async::Task<Result<SessionHelper>> SessionHelper::launch_at(fs::path path, Clock& clock, BindSocket bind_socket) {
  std::optional<async::Semaphore::Permit> permit = launching().try_acquire();
  if (!permit) {
    spdlog::info("Another screen session is waiting for its helper; this one waits its turn");
    permit.emplace(co_await launching().acquire());
  }
  // The socket's names are made, replaced and renamed on the filesystem, which a busy disk holds
  // up for as long as it likes: off the io thread. The job may outlive this frame (a cancelled
  // wait), so it holds copies.
  auto ex = co_await asio::this_coro::executor;
  auto binding = [path, ex, bind_socket] { return bind_socket(path, ex); };
  KORVAN_CO_TRY(Acceptor listener, co_await async::blocking(std::move(binding)));
  spdlog::info("Waiting for a session helper on {}", path.string());
  WaitingForHelper waiting(clock, path);

  std::optional<Result<SessionHelper>> accepted =
      co_await async::with_timeout(clock, kListenLimit, accept_entitled(listener, waiting));
  waiting.done = true;
  std::error_code ignored;
  listener.close(ignored);
  if (!accepted) {
    Error elapsed("deadline has elapsed");
    if (waiting.refused > 0) {
      co_return fail(std::move(elapsed).context(fmt::format(
          "no entitled session helper connected within {}s ({} connection(s) refused: they did not own an active "
          "graphical session)",
          kListenLimit.count(), waiting.refused)));
    }
    if (ServingHelper::count() > 0) {
      co_return fail(std::move(elapsed).context(
          fmt::format("no session helper connected within {}s: the session helper is busy with another screen session, "
                      "and serves one at a time",
                      kListenLimit.count())));
    }
    co_return fail(std::move(elapsed).context(fmt::format(
        "no session helper connected within {}s. It is started by the desktop session, so this is expected on a host "
        "with nobody logged in",
        kListenLimit.count())));
  }
  if (*accepted) spdlog::info("Session helper connected (uid {})", (*accepted)->uid());
  co_return std::move(*accepted);
}

Result<std::pair<ipc::Channel, ipc::Channel>> SessionHelper::split() && {
  return ipc::Channel::split(std::move(channel_));
}

async::Task<void> SessionHelper::shutdown() && {
  ipc::Channel channel = std::move(channel_);
  try {
    const ipc::AgentToHelper bye{ipc::to_helper::Shutdown{}};
    (void)co_await channel.send(bye);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
  }
  std::error_code ignored;
  channel.socket().shutdown(asio::socket_base::shutdown_both, ignored);
  channel.socket().close(ignored);
}

}  // namespace korvan::screen::launcher_unix
