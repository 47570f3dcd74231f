#include "host_ui/server_unix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/sync.h"
#include "async/task.h"
#include "async/time.h"
#include "base/log_throttle.h"
#include "base/text.h"
#include "layout/layout.h"
#include "platform/console_user.h"

namespace korvan::host_ui::server_unix {

namespace {

namespace fs = std::filesystem;

constexpr size_t kReadBuffer = 8192;

Error system_error(int code, std::string phrase) { return os_error(code).context(std::move(phrase)); }

// Removes the private directory and whatever socket file is left in it.
struct PrivateDir {
  fs::path dir;
  fs::path socket;
  bool moved = false;
  ~PrivateDir() {
    if (dir.empty()) return;
    if (!moved) ::unlink(socket.c_str());
    ::rmdir(dir.c_str());
  }
};

// Reads up to the first line feed, the end of the stream or kMaxLineBytes, whichever comes
// first. A cancelled read ends with operation_aborted thrown, so a time-out is never taken
// for a read failure.
async::Task<Result<std::string>> read_line(Socket& socket) {
  std::string text;
  std::array<char, kReadBuffer> buf;
  while (text.size() < protocol::kMaxLineBytes) {
    size_t want = std::min(buf.size(), protocol::kMaxLineBytes - text.size());
    size_t n = 0;
    try {
      n = co_await socket.async_read_some(asio::buffer(buf.data(), want), asio::use_awaitable);
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::eof) break;
      if (e.code() == asio::error::operation_aborted) throw;
      co_return fail(Error(e.code().message()).context("reading the request"));
    }
    auto* end = buf.data() + n;
    auto* nl = std::find(buf.data(), end, '\n');
    if (nl != end) {
      text.append(buf.data(), nl + 1);
      break;
    }
    text.append(buf.data(), n);
  }
  if (!text::is_valid_utf8(text)) {
    co_return fail(Error("stream did not contain valid UTF-8").context("reading the request"));
  }
  co_return text;
}

async::Task<Status> write_all(Socket& socket, const std::string& bytes) {
  try {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  } catch (const asio::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return fail(Error(e.code().message()));
  }
  co_return Status{};
}

// Whose connection this is: the peer's user id from SO_PEERCRED, or nothing when the kernel
// would not say. Read at accept, before anything else is done for the connection.
using PeerKey = std::optional<uid_t>;

std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred;
}

// The connections of every peer user id: each has its own share of slots, so one account's idle
// or slow connections only ever delay that account's own. Connections beyond a peer's share wait
// in its own line without a read deadline running; beyond that line they are closed at once.
// Thread-safe; the lock is never held across a co_await.
class Peers {
 public:
  Peers(size_t serving, size_t waiting, Clock& clock) : serving_limit_(serving), waiting_limit_(waiting), clock_(clock) {}

  enum class Turn { Serve, Wait, Refuse };

  // Serve: the caller starts a task for `socket`. Wait: `socket` was taken into the peer's line.
  // Refuse: `socket` is left with the caller to close.
  Turn arrive(const PeerKey& key, Socket& socket) {
    std::lock_guard lock(mu_);
    Peer& peer = peers_[key];
    if (peer.serving < serving_limit_) {
      ++peer.serving;
      return Turn::Serve;
    }
    if (peer.waiting.size() < waiting_limit_) {
      peer.waiting.push_back(std::move(socket));
      return Turn::Wait;
    }
    return Turn::Refuse;
  }

  // The next waiting connection of `key` for a task that has finished one; nothing, and the
  // task's slot is given back, when none waits.
  std::optional<Socket> next(const PeerKey& key) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return std::nullopt;
    Peer& peer = it->second;
    if (!peer.waiting.empty()) {
      Socket socket = std::move(peer.waiting.front());
      peer.waiting.pop_front();
      return socket;
    }
    leave(it);
    return std::nullopt;
  }

  // A task that ends without asking for the next one (the runtime ending) gives its slot back.
  void leave(const PeerKey& key) {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(key); it != peers_.end()) leave(it);
  }

  // Logs a refused connection, at most once a minute per peer.
  void log_refusal(const PeerKey& key) {
    const uint64_t throttle_key = key ? static_cast<uint64_t>(*key) : ~uint64_t{0};
    auto held = refusals_.admit(throttle_key, clock_.steady_now());
    if (!held) return;
    spdlog::warn("Refused a host window connection from {}: it already has {} connections open{}",
                 key ? fmt::format("uid {}", *key) : std::string("an unidentified local process"),
                 serving_limit_ + waiting_limit_, log::Throttle::more(*held));
  }

 private:
  struct Peer {
    size_t serving = 0;
    std::deque<Socket> waiting;
  };
  using Map = std::map<PeerKey, Peer>;

  void leave(Map::iterator it) {
    if (it->second.serving > 0) --it->second.serving;
    if (it->second.serving == 0 && it->second.waiting.empty()) peers_.erase(it);
  }

  const size_t serving_limit_;
  const size_t waiting_limit_;
  Clock& clock_;
  log::Throttle refusals_;
  std::mutex mu_;
  Map peers_;  // under mu_
};

// One slot of a peer: serves `first`, then the peer's waiting connections one after another.
async::Task<void> serve_peer(Socket first, PeerKey key, respond::Context context, Clock& clock,
                             std::shared_ptr<Peers> peers) {
  struct Slot {
    Peers& peers;
    const PeerKey& key;
    bool given_back = false;
    ~Slot() {
      if (!given_back) peers.leave(key);
    }
  } slot{*peers, key};
  std::optional<Socket> socket(std::move(first));
  while (socket) {
    try {
      // Built before it is awaited: g++ 12 destroys the temporaries of an awaited expression
      // twice when the awaiting frame is destroyed while suspended (the runtime shutting down).
      auto handled = handle(std::move(*socket), context, clock);
      Status st = co_await std::move(handled);
      if (!st) spdlog::debug("Host window request ended: {}", st.error().full());
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      spdlog::debug("Host window request ended: {}", e.what());
    } catch (const std::exception& e) {
      spdlog::debug("Host window request ended: {}", e.what());
    }
    socket = peers->next(key);
  }
  slot.given_back = true;
}

}  // namespace

fs::path socket_path() {
  if (const char* dir = std::getenv("QUILLMAR_RUNTIME_DIR")) return fs::path(dir) / kSocketName;
  return layout::Layout::current().runtime_dir() / kSocketName;
}

Result<Acceptor> bind(const fs::path& path, const async::Executor& ex) {
  fs::path parent = path.parent_path();
  if (parent.empty()) return fail("the host window socket has no directory");
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    return failf("{} does not exist (the installer, or systemd's RuntimeDirectory=, creates it)", parent.string());
  }
  // Made with mode 0700 by mkdtemp: nobody else can reach the socket until it is renamed.
  std::string tmpl = (parent / ".host-ui.XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return fail(system_error(errno, fmt::format("could not make a private directory in {}", parent.string())));
  }
  PrivateDir priv{tmpl, fs::path(tmpl) / kSocketName};
  const std::string tmp = priv.socket.string();

  Acceptor acceptor(ex);
  try {
    acceptor.open(asio::local::stream_protocol());
    acceptor.bind(asio::local::stream_protocol::endpoint(tmp));
    acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const asio::system_error& e) {
    return fail(Error(e.code().message()).context(fmt::format("could not bind {}", tmp)));
  }
  if (::chmod(tmp.c_str(), 0666) != 0) {
    return fail(system_error(errno, fmt::format("could not set permissions on {}", tmp)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(system_error(errno, fmt::format("could not move {} to {}", tmp, path.string())));
  }
  priv.moved = true;
  return acceptor;
}

respond::Caller identify(int fd) {
  respond::Caller caller;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    int code = errno;
    caller.label = "an unidentified local process";
    caller.administrator = fail(Error(
        fmt::format("could not read the peer's credentials: {}", os_error_text(code == 0 ? EINVAL : code))));
    caller.share_administrator = fail("could not read the peer's credentials");
    return caller;
  }
  caller.pid = cred.pid > 0 ? static_cast<uint32_t>(cred.pid) : 0;
  caller.administrator = cred.uid == 0;
  caller.share_administrator = cred.uid == 0;
  if (cred.uid == 0) {
    caller.label = "uid 0";
    caller.at_the_desk = true;
    return caller;
  }
  auto desk = korvan::platform::console_user();
  caller.at_the_desk = desk && desk->uid == cred.uid;
  caller.label = caller.at_the_desk ? fmt::format("uid {}, at the desk", cred.uid) : fmt::format("uid {}", cred.uid);
  return caller;
}

async::Task<Status> handle(Socket socket, respond::Context context, Clock& clock) {
  // Asking logind may take a moment: off the io threads.
  const int fd = socket.native_handle();
  respond::Caller caller = co_await async::blocking([fd] { return identify(fd); });

  auto text = co_await async::with_timeout(clock, kReadDeadline, read_line(socket));
  if (!text) co_return fail(Error("deadline has elapsed").context("no request within the timeout"));
  if (!*text) co_return fail(std::move(text->error()));

  auto request = protocol::read_request(text::trim(**text));
  if (!request) co_return fail(std::move(request.error()).context("unreadable request"));

  if (const auto* status = std::get_if<protocol::request::Status>(&*request);
      status && status->shows_requests && caller.at_the_desk) {
    context.approvals->window_seen(std::nullopt);
  }

  auto answer = respond::respond(std::move(*request), std::move(caller), context);
  protocol::Response response = co_await std::move(answer);

  const std::string line = protocol::write_response(response);
  auto written = co_await async::with_timeout(clock, kWriteDeadline, write_all(socket, line));
  if (!written) co_return fail(Error("deadline has elapsed").context("writing the response"));
  if (!*written) co_return fail(std::move(written->error()));
  std::error_code ignored;
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  co_return Status{};
}

async::Task<void> serve(std::shared_ptr<SharedStatus> status, std::shared_ptr<policy::PolicyStore> store) {
  respond::Context context;
  context.status = std::move(status);
  context.store = std::move(store);
  return serve(Options{}, std::move(context));
}

async::Task<void> serve(Options options, respond::Context context) {
  auto ex = co_await asio::this_coro::executor;
  Clock& clock = *options.clock;
  std::optional<Acceptor> acceptor;
  for (;;) {
    auto bound = bind(options.path, ex);
    if (bound) {
      acceptor.emplace(std::move(*bound));
      break;
    }
    spdlog::warn("Host window socket unavailable at {}: {} - retrying in 30 s", options.path.string(),
                 bound.error().full());
    co_await async::sleep(clock, kBindRetry);
  }
  spdlog::info("Host window socket listening at {}", options.path.string());

  auto peers = std::make_shared<Peers>(std::max<size_t>(1, options.connections_per_peer),
                                       options.waiting_per_peer, clock);
  for (;;) {
    // Accepting never pauses: the connection of the person at the computer must not sit in the
    // kernel's backlog behind another account's.
    bool failed = false;
    try {
      Socket socket = co_await acceptor->async_accept(asio::use_awaitable);
      const std::optional<ucred> cred = peer_credentials(socket.native_handle());
      const PeerKey key = cred ? PeerKey(cred->uid) : std::nullopt;
      switch (peers->arrive(key, socket)) {
        case Peers::Turn::Serve: async::spawn(ex, serve_peer(std::move(socket), key, context, clock, peers)); break;
        case Peers::Turn::Wait: break;
        case Peers::Turn::Refuse: peers->log_refusal(key); break;  // the socket closes here, unread
      }
    } catch (const asio::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      spdlog::warn("Host window socket accept failed: {}", e.code().message());
      failed = true;
    }
    if (failed) co_await async::sleep(clock, std::chrono::seconds(1));
  }
}

}  // namespace korvan::host_ui::server_unix
