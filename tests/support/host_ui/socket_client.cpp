#include "support/host_ui/socket_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/privilege/as_user.h"

namespace korvan::testing {

int connect_to(const std::filesystem::path& path) { return safe::connect_to(safe::address_of(path)); }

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

namespace safe {

sockaddr_un address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

int connect_to(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void put(int out, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(out, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(4);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void put_number(int out, long value) {
  char digits[24];
  size_t at = sizeof digits;
  const bool negative = value < 0;
  unsigned long v = negative ? 0UL - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) digits[--at] = '-';
  put(out, std::string_view(digits + at, sizeof digits - at));
}

}  // namespace safe

namespace {

long monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

TimedAnswer talk_as(const std::string& user, const std::filesystem::path& path, std::string_view request, bool shut) {
  using safe::put;
  const sockaddr_un addr = safe::address_of(path);
  constexpr long kLimitMs = 10'000;  // read_to_end's guard
  // The answer, then a NUL and the milliseconds it took.
  const std::string text = run_as_user_safely(user, [&](int out) {
    const long t0 = monotonic_ms();
    const int fd = safe::connect_to(addr);
    if (fd < 0) {
      put(out, "<no connection>");
    } else {
      send_all(fd, request);
      if (shut) ::shutdown(fd, SHUT_WR);
      char buf[4096];
      for (;;) {
        const long left = t0 + kLimitMs - monotonic_ms();
        if (left <= 0) {
          put(out, "<open>");
          break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;  // end of stream, or reset after unread bytes
        put(out, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
    put(out, std::string_view("\0", 1));
    safe::put_number(out, monotonic_ms() - t0);
    if (fd >= 0) ::close(fd);
  });
  const size_t nul = text.rfind('\0');
  if (nul == std::string::npos) return {text, -1};
  return {text.substr(0, nul), std::stol(text.substr(nul + 1))};
}

std::string serve_once_as(const std::string& user, const std::filesystem::path& path, int seconds) {
  using safe::put;
  const sockaddr_un addr = safe::address_of(path);
  return run_as_user_safely(user, [&](int out) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
      put(out, "no bind");
      return;
    }
    int conn = ::accept(fd, nullptr, nullptr);
    timeval tv{seconds, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // What arrives is held until the end of the stream decides the first words.
    static char got[65536];
    size_t size = 0;
    ssize_t n;
    while ((n = ::recv(conn, got + size, sizeof got - size, 0)) > 0) size += static_cast<size_t>(n);
    if (n != 0) {
      put(out, "no end of stream");
      return;
    }
    put(out, "received: [");
    put(out, std::string_view(got, size));
    put(out, "]");
  });
}

}  // namespace korvan::testing
