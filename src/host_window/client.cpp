#include "host_window/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fd.h"
#include "base/text.h"
#include "build_config.h"
#include "host_ui/server_unix.h"
#include "host_window/apply.h"
#include "service_peer/service_peer.h"

namespace korvan::host_ui::client {

namespace {

constexpr std::string_view kConnecting = "connecting to the Korvan service - is it running?";
constexpr std::string_view kWaiting = "waiting for the service to answer";
constexpr std::string_view kUnexpected = "unexpected reply from the service";

Status set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "wait forever"
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) {
    return fail(errno_error(option == SO_RCVTIMEO ? "setting the read time-out" : "setting the write time-out"));
  }
  return {};
}

// A connected socket whose peer is the service, with both time-outs set.
Result<Fd> open(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return fail(errno_error(fmt::format("no service at {}", path.string())));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) {
    return fail(os_error(ENAMETOOLONG).context(fmt::format("no service at {}", p)));
  }
  std::memcpy(addr.sun_path, p.data(), p.size());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(errno_error(fmt::format("no service at {}", p)));
  KORVAN_TRY_STATUS(service_peer::socket_is_the_service(fd.get()));
  KORVAN_TRY_STATUS(set_timeout(fd.get(), SO_RCVTIMEO, timeout));
  KORVAN_TRY_STATUS(set_timeout(fd.get(), SO_SNDTIMEO, timeout));
  return fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// One line, up to and including its line feed, or to the end of the stream.
Result<std::string> read_line(int fd) {
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return line;
    std::string_view chunk(buf, static_cast<size_t>(n));
    size_t nl = chunk.find('\n');
    line.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (line.size() > kMaxAnswerBytes) return failf("the answer is longer than {} bytes", kMaxAnswerBytes);
    if (nl != std::string_view::npos) return line;
  }
}

// The reply rule of the typed calls.
template <class Accepted>
Result<Accepted> expect(Result<protocol::Response> response) {
  if (!response) return fail(std::move(response.error()));
  if (auto* accepted = std::get_if<Accepted>(&*response)) return std::move(*accepted);
  if (auto* error = std::get_if<protocol::response::Error>(&*response)) return fail(error->message);
  return fail(std::string(kUnexpected));
}

}  // namespace

Result<protocol::Response> ask(const protocol::Request& request, const Options& options) {
  const std::filesystem::path path = options.path.empty() ? server_unix::socket_path() : options.path;
  Result<Fd> fd = open(path, options.timeout);
  if (!fd) {
    if (service_peer::is_refusal(fd.error())) return fail(std::move(fd.error()));
    return fail(std::move(fd.error()).context(std::string(kConnecting)));
  }
  KORVAN_TRY_STATUS(write_all(fd->get(), protocol::write_request(request)));
  Result<std::string> line = read_line(fd->get());
  if (!line) return fail(std::move(line.error()).context(std::string(kWaiting)));
  std::string_view trimmed = text::trim(*line);
  if (trimmed.empty()) return fail("the service closed the connection without answering");
  return with_context(protocol::read_response(trimmed), "unreadable reply from the service");
}

Result<protocol::ShareInfo> share(std::optional<std::string> role, std::string approved_by, const Options& options) {
  KORVAN_TRY(auto answer, expect<protocol::response::Share>(
                              ask(protocol::request::Share{std::move(role), std::move(approved_by)}, options)));
  return std::move(answer.info);
}

Status stage_join(std::string_view code, const Options& options) {
  protocol::request::StageJoin request{protocol::JoinCode{std::string(text::trim(code))}};
  KORVAN_TRY_STATUS(expect<protocol::response::Staged>(ask(request, options)));
  return {};
}

Status stage_claim(const Options& options) {
  KORVAN_TRY_STATUS(expect<protocol::response::Staged>(ask(protocol::request::StageClaim{}, options)));
  return {};
}

Result<protocol::ClaimView> start_claim(const Options& options) {
  KORVAN_TRY(auto answer, expect<protocol::response::Claim>(ask(protocol::request::StartClaim{}, options)));
  return std::move(answer.view);
}

Result<claim::ClaimState> claim_status(const Options& options) {
  KORVAN_TRY(auto answer, expect<protocol::response::ClaimStatus>(ask(protocol::request::ClaimStatus{}, options)));
  return std::move(answer.state);
}

Result<claim::ClaimState> refuse_claim(const Options& options) {
  KORVAN_TRY(auto answer, expect<protocol::response::ClaimStatus>(ask(protocol::request::RefuseClaim{}, options)));
  return std::move(answer.state);
}

Status print_status(std::ostream& out, const Options& options) {
  KORVAN_TRY(auto answer, expect<protocol::response::Status>(
                              ask(protocol::request::Status{std::string(build::kVersion), false}, options)));
  out << answer.snapshot.pretty() << '\n' << std::flush;
  return {};
}

Status print_share(std::optional<std::string> role, std::ostream& out, const Options& options) {
  Result<protocol::ShareInfo> info = share(std::move(role), apply::approved_by(), options);
  if (!info) {
    if (info.error().message() == kNeedsAdministrator) {
      return failf("{} Run this again as root, with sudo.",
                   info.error().message());
    }
    return fail(std::move(info.error()));
  }
  out << info->pretty() << '\n' << std::flush;
  return {};
}

}  // namespace korvan::host_ui::client
