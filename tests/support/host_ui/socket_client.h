// A plain client of a Unix stream socket for the host-window socket tests: no protocol, just
// bytes, so hostile requests can be sent exactly.
#pragma once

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

// As `user` (a child that drops to it): listens at `path`, takes one connection and reports
// "received: [<bytes>]" once the peer ends its side, "no end of stream" when it does not within
// `seconds`, or "no bind". A service at the socket's name that is not the agent's.
std::string serve_once_as(const std::string& user, const std::filesystem::path& path, int seconds);

}  // namespace korvan::testing
