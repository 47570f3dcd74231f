// A plain client of a Unix stream socket for the host-window socket tests: no protocol, just
// bytes, so hostile requests can be sent exactly.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvan::testing {

// A connected client socket, or -1.
int connect_to(const std::filesystem::path& path);

// Sends what the peer takes; stops quietly when the peer closes without reading everything.
void send_all(int fd, std::string_view bytes);

// Everything the server writes until it closes; "<open>" when it neither writes nor closes
// within `limit` of real time (a guard, not a time rule: the server's deadlines run on the
// test's clock).
std::string read_to_end(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// One whole exchange: connect, send, shut the sending side when asked, read the answer;
// "<no connection>" when nothing listens.
std::string talk(const std::filesystem::path& path, std::string_view request, bool shut = false);

// For a child between its fork and _exit (run_as_user_safely): the address is made before the
// fork; the rest make system calls only, and `put` ends the child with status 4 when it cannot
// write.
namespace safe {
sockaddr_un address_of(const std::filesystem::path& path);
int connect_to(const sockaddr_un& addr);  // or -1
void put(int out, std::string_view bytes);
void put_number(int out, long value);
}  // namespace safe

// One exchange as `talk`'s, from a child that drops to `user`, timed in the child from connect to
// the end of the answer. The child only makes system calls on what was prepared before the fork,
// so the threads of the test's own server cannot hold a lock it waits for.
struct TimedAnswer {
  std::string text;
  long ms = -1;
};
TimedAnswer talk_as(const std::string& user, const std::filesystem::path& path, std::string_view request,
                    bool shut = false);

// As `user` (a child that drops to it): listens at `path`, takes one connection and reports
// "received: [<bytes>]" once the peer ends its side, "no end of stream" when it does not within
// `seconds`, or "no bind". A service at the socket's name that is not the agent's.
std::string serve_once_as(const std::string& user, const std::filesystem::path& path, int seconds);

}  // namespace korvan::testing
