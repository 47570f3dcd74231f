#include "host_window/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/file.h"
#include "host_window/threads.h"

namespace korvan::host_ui::platform {

namespace {

constexpr std::string_view kSocketName = "host-window.sock";

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

}  // namespace

Result<std::filesystem::path> instance_dir() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    return std::filesystem::path(runtime) / "korvan";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home) / ".local" / "state" / "korvan";
  }
  return fail("no HOME to keep the window's socket in");
}

Instance::Instance(int listen_fd, std::filesystem::path path, std::function<void()> wake)
    : fd_(listen_fd), path_(std::move(path)), wake_(std::move(wake)) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) thread_failed();
  thread_ = spawn_or_die([this] { listen(); });
}

Instance::~Instance() {
  (void)::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void Instance::listen() {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    Fd conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.ok()) continue;
    // One read within 1 s; the stop pipe is watched too, so dropping the instance never waits.
    pollfd in[2] = {{conn.get(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(in, 2, 1000) <= 0) continue;
    if (in[1].revents != 0) return;
    char buf[8];
    const ssize_t n = ::recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n >= 4 && std::memcmp(buf, "show", 4) == 0) {
      show_->store(true);
      if (wake_) wake_();
    }
  }
}

Result<std::unique_ptr<Instance>> claim_single_instance(bool announce, std::function<void()> wake) {
  KORVAN_TRY(std::filesystem::path dir, instance_dir());
  // The folder comes from the environment, which root keeps after `su` without `-`: it is made,
  // checked (a folder of this user, not a link) and given mode 0700 through one handle, so a
  // folder or link another account planted is refused rather than used or changed.
  Result<Fd> folder = files::open_own_dir(dir, 0700, true);
  if (!folder) return fail(std::move(folder.error()).context("creating " + dir.string()));
  const std::filesystem::path path = dir / kSocketName;

  // The socket is probed, removed and bound relative to the folder's handle: unlinkat takes the
  // handle itself, and connect and bind take "/proc/self/fd/{n}/{name}", which the kernel
  // resolves through the open descriptor to the very folder checked above, whatever becomes of
  // the names on the way to it meanwhile. (A bind in a child that fchdir()s to the folder would
  // do the same, at the cost of a process.)
  const std::filesystem::path via = fmt::format("/proc/self/fd/{}/{}", folder->get(), kSocketName);
  sockaddr_un addr;
  if (!fill_address(via, addr)) return fail(Error("the path is too long for a socket").context("binding " + path.string()));
  {
    Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.ok() && ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      if (announce) (void)::send(probe.get(), "show\n", 5, MSG_NOSIGNAL);
      return std::unique_ptr<Instance>();
    }
  }
  (void)::unlinkat(folder->get(), std::string(kSocketName).c_str(), 0);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    return fail(os_error(errno).context("binding " + path.string()));
  }
  return std::make_unique<Instance>(listener.release(), path, std::move(wake));
}

Point first_position(std::optional<Area> work_area) {
  if (!work_area) return {40, 40};
  if (work_area->width > 472) return {work_area->x + work_area->width - 440 - 16, work_area->y + 34};
  return {work_area->x + 40, work_area->y + 40};
}

}  // namespace korvan::host_ui::platform
