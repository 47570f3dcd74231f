// The agent's end of the helper socket: it listens only while a screen session waits for a
// session helper, one waiting session at a time, and takes the first helper that belongs to the
// person at the computer.
//
//   KORVAN_CO_TRY(SessionHelper helper, co_await SessionHelper::launch_at(ipc::socket_path()));
//   KORVAN_CO_TRY(auto halves, std::move(helper).split());   // reader, writer
//
// The agent never starts a helper: the desktop session does, and the helper connects every
// second until the socket takes it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

#include <asio/local/stream_protocol.hpp>

#include "async/runtime.h"
#include "async/semaphore.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log_throttle.h"
#include "screen/ipc.h"

namespace korvan::screen::launcher_unix {

using Acceptor = asio::local::stream_protocol::acceptor;

// How long one wait listens for an entitled helper.
inline constexpr std::chrono::seconds kListenLimit{30};

// The process-wide permit of waiting for a helper: one wait (and one listening socket) at a
// time, served in the order asked.
async::Semaphore& launching();

// The process-wide limit on the WARN lines of refused helper connections: at most one a minute
// per peer user id, across waits, each with the count of the ones held back. Tests start clean
// with refusal_log().forget().
log::Throttle& refusal_log();

// Puts a listening socket at `path`. Missing directories above it are made with mode 0755 (set
// explicitly, so that neither a loose nor a strict umask changes who can reach the socket);
// whatever is at `path` and at its ".binding" name beside it is removed first (a link is
// removed itself, never followed). The socket is bound under the ".binding" name, given mode
// 0666 (any user's helper may connect; authorise_peer decides) and renamed into place. Failures:
// "could not create {dir}", "could not bind {tmp}", "could not set permissions on {tmp}", "could
// not move {tmp} to {path}", each with the system error beneath. The socket file is left in
// place when the listener closes.
Result<Acceptor> bind(const std::filesystem::path& path, const async::Executor& ex);

// What puts the listening socket in place for a wait: bind, or a test's stand-in.
using BindSocket = Result<Acceptor> (*)(const std::filesystem::path& path, const async::Executor& ex);

// The peer's user id when it may serve as this agent's helper: this process's own real user, or
// the user at the computer (platform::console_user). Refusals: "refusing a helper connection
// from uid {}: nobody is logged in at the console, so there is no session to authorise
// against", "refusing a helper connection from uid {}: the console user is uid {}"; "could not
// read the peer's credentials" with the system error. May ask logind: call it off the io
// threads.
Result<uid_t> authorise_peer(int fd);

// A helper connection that serves a screen session, counted process-wide while it lives: the
// helper serves one session at a time, so a wait that times out while one serves says so.
class ServingHelper {
 public:
  ServingHelper();
  ~ServingHelper();
  ServingHelper(const ServingHelper&) = delete;
  ServingHelper& operator=(const ServingHelper&) = delete;
  // How many are alive now.
  static size_t count();
};

// One wait for a helper, alive while it lasts. Dropped without being done (its session was
// closed), it logs "Stopped waiting for a session helper on {} after {}s, because the session it
// was for was closed. {}" at DEBUG before 5 s and at WARN from then on.
struct WaitingForHelper {
  WaitingForHelper(Clock& clock, std::filesystem::path path)
      : clock(&clock), began(clock.steady_now()), path(std::move(path)) {}
  WaitingForHelper(const WaitingForHelper&) = delete;
  WaitingForHelper& operator=(const WaitingForHelper&) = delete;
  ~WaitingForHelper();

  // The explanation of the "Stopped waiting" line for a wait `waited` long.
  std::string explanation(std::chrono::nanoseconds waited) const;

  Clock* clock;
  Clock::SteadyPoint began;
  std::filesystem::path path;
  size_t refused = 0;
  bool done = false;
};

// One accepted, authorised helper connection. Owned by the supervisor of one capture.
class SessionHelper {
 public:
  SessionHelper(ipc::Channel channel, uid_t uid) : channel_(std::move(channel)), uid_(uid) {}
  SessionHelper(SessionHelper&&) noexcept = default;
  SessionHelper& operator=(SessionHelper&&) noexcept = default;

  // Waits for the launch permit (logging INFO "Another screen session is waiting for its helper;
  // this one waits its turn" when another wait holds it), binds `path`, logs INFO "Waiting for a
  // session helper on {}" and accepts connections for at most 30 s on `clock`, refusing (WARN
  // "Ignoring a helper connection and waiting for another: {}") every one authorise_peer
  // refuses. Logs INFO "Session helper connected (uid {})" on success. Failures: bind's;
  // "failed to accept a session helper connection"; after 30 s "no session helper connected
  // within 30s. It is started by the desktop session, so this is expected on a host with nobody
  // logged in" (or, while another session's helper connection serves, "no session helper
  // connected within 30s: the session helper is busy with another screen session, and serves
  // one at a time") or, when some were refused, "no entitled session helper connected within
  // 30s ({} connection(s) refused: they did not own an active graphical session)", each with
  // "deadline has elapsed" beneath. Cancelling the task drops the wait where it stands; the
  // listener closes and the permit returns in every case. The socket is put in place by
  // `bind_socket` on a blocking-pool thread.
  static async::Task<Result<SessionHelper>> launch_at(std::filesystem::path path, Clock& clock = real_clock(),
                                                      BindSocket bind_socket = &launcher_unix::bind);

  // The first authorised connection on `listener`, counting refusals in `waiting`.
  static async::Task<Result<SessionHelper>> accept_entitled(Acceptor& listener, WaitingForHelper& waiting);

  ipc::Channel& channel() { return channel_; }
  uid_t uid() const { return uid_; }

  // The reading and the writing channel of the connection.
  Result<std::pair<ipc::Channel, ipc::Channel>> split() &&;
  // Sends Shutdown (a failure is ignored) and closes the connection.
  async::Task<void> shutdown() &&;

 private:
  ipc::Channel channel_;
  uid_t uid_;
};

}  // namespace korvan::screen::launcher_unix
