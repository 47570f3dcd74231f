#include "support/host_ui/socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "support/privilege/as_user.h"

namespace korvan::testing {

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string read_to_end(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out + "<open>";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;  // end of stream, or reset after unread bytes
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string talk(const std::filesystem::path& path, std::string_view request, bool shut) {
  int fd = connect_to(path);
  if (fd < 0) return "<no connection>";
  send_all(fd, request);
  if (shut) ::shutdown(fd, SHUT_WR);
  std::string out = read_to_end(fd);
  ::close(fd);
  return out;
}

std::string serve_once_as(const std::string& user, const std::filesystem::path& path, int seconds) {
  return run_as_user(user, [&]() -> std::string {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) return "no bind";
    int conn = ::accept(fd, nullptr, nullptr);
    timeval tv{seconds, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(conn, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    return n == 0 ? "received: [" + got + "]" : "no end of stream";
  });
}

}  // namespace korvan::testing
