// The host-window socket server: answers the host window, the command-line tools and the
// elevated administrator steps over "host-ui.sock" in the runtime directory.
//
// The socket is open to every local user (mode 0666); rights are judged per request, and a
// connection is refused at accept only beyond its peer's share (below). Each connection identifies its peer from the kernel's credentials before reading
// anything, reads one request line (at most 65,536 bytes, within 5 s of the start of reading),
// answers it with one response line (written within 20 s) and closes. A request that cannot be
// had gets no answer at all.
//
// Every peer user id (taken from SO_PEERCRED at accept) has a share of its own: at most 64 of its
// connections are served at once, up to 64 more wait their turn (their read deadline starts when
// they are served), and any beyond that are closed unread at once, logged at WARN at most once a
// minute per user id with the count of the rest. Accepting never pauses, so another account's
// idle or slow connections delay only that account's own requests, and the server holds at most
// 128 connections per local account.
//
//   async::spawn(ex, host_ui::server_unix::serve(status, store));   // once, detached
//
// The server binds its socket once: it retries every 30 s while that fails (runtime directory
// missing, say) and never re-binds once it listens. It never ends and never removes the socket
// file.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

#include <asio/local/stream_protocol.hpp>

#include "async/runtime.h"
#include "base/clock.h"
#include "base/error.h"
#include "host_ui/respond.h"
#include "host_ui/status.h"
#include "policy/store.h"

namespace korvan::host_ui::server_unix {

inline constexpr std::string_view kSocketName = "host-ui.sock";
inline constexpr std::chrono::seconds kReadDeadline{5};
inline constexpr std::chrono::seconds kWriteDeadline{20};
inline constexpr std::chrono::seconds kBindRetry{30};
inline constexpr size_t kConnectionsPerPeer = 64;
inline constexpr size_t kWaitingPerPeer = 64;

// The runtime directory joined with "host-ui.sock": the directory is QUILLMAR_RUNTIME_DIR when
// that is set (used unchanged, even when empty), else the layout's runtime directory.
std::filesystem::path socket_path();

using Acceptor = asio::local::stream_protocol::acceptor;
using Socket = asio::local::stream_protocol::socket;

// Puts a listening socket at `path`, replacing whatever file, link or socket is there. The
// parent must be an existing directory ("{dir} does not exist (the installer, or systemd's
// RuntimeDirectory=, creates it)"); the server never creates it nor changes its mode. The socket
// is bound inside a private directory made beside `path`, given mode 0666 there and renamed into
// place, so nobody can swap the file between the mode change and the rename. Failures: "could
// not make a private directory in {dir}", "could not bind {tmp}", "could not set permissions on
// {tmp}", "could not move {tmp} to {path}", each with the system's error beneath.
Result<Acceptor> bind(const std::filesystem::path& path, const async::Executor& ex);

// Who is at the other end of `socket`, from SO_PEERCRED: root is "uid 0", at the desk and an
// administrator; the user at the computer (platform::console_user) is "uid {n}, at the desk";
// anyone else "uid {n}". Unreadable credentials give the unidentified caller. Never fails; may
// ask logind, so call it off the io threads when that matters.
respond::Caller identify(int fd);

struct Options {
  std::filesystem::path path = socket_path();
  // Times the read and write deadlines and the pause between bind attempts.
  Clock* clock = &real_clock();
  // Each peer user id's share: served at once, and waiting beyond that.
  size_t connections_per_peer = kConnectionsPerPeer;
  size_t waiting_per_peer = kWaitingPerPeer;
};

// The server's task body: binds (retrying), then accepts forever. Never returns.
async::Task<void> serve(std::shared_ptr<SharedStatus> status, std::shared_ptr<policy::PolicyStore> store);
async::Task<void> serve(Options options, respond::Context context);

// One accepted connection from identification to close; the error says why no answer was
// written ("no request within the timeout", "reading the request", "unreadable request", or the
// write's own failure).
async::Task<Status> handle(Socket socket, respond::Context context, Clock& clock);

}  // namespace korvan::host_ui::server_unix
