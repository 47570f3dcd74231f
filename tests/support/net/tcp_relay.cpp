#include "net/tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvan::testing {

struct TcpRelay::Pair {
  int client = -1;
  int target = -1;
  std::atomic<bool> cut{false};
  ~Pair() {
    if (client >= 0) ::close(client);
    if (target >= 0) ::close(target);
  }
};

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// A close that sends RST rather than FIN: what a dropped connection looks like to the peer.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd, SHUT_RDWR);
}

// Writes all of `n` bytes, waiting for room; false when the socket is gone.
bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<TcpRelay>> TcpRelay::start(uint16_t target_port) {
  std::unique_ptr<TcpRelay> relay(new TcpRelay);
  relay->target_ = target_port;
  relay->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (relay->listener_ < 0) return fail(errno_error("could not make the relay's socket"));
  int one = 1;
  ::setsockopt(relay->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(0);
  if (::bind(relay->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(relay->listener_, 64) != 0) {
    return fail(errno_error("could not listen on loopback"));
  }
  socklen_t len = sizeof addr;
  ::getsockname(relay->listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  relay->port_ = ntohs(addr.sin_port);
  if (::pipe2(relay->wake_, O_CLOEXEC) != 0) return fail(errno_error("could not make a pipe"));
  relay->acceptor_ = std::thread([r = relay.get()] { r->accept_loop(); });
  return relay;
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  cut();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpRelay::cut() {
  std::lock_guard lock(mu_);
  for (auto& weak : pairs_) {
    if (auto pair = weak.lock()) {
      pair->cut = true;
      reset(pair->client);
      reset(pair->target);
    }
  }
  pairs_.clear();
  ++cuts_;
}

void TcpRelay::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto pair = std::make_shared<Pair>();
    pair->client = client;
    pair->target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(target_);
    if (pair->target < 0 || ::connect(pair->target, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      reset(client);
      continue;
    }
    int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(pair->target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++connections_;
    std::lock_guard lock(mu_);
    std::erase_if(pairs_, [](const std::weak_ptr<Pair>& p) { return p.expired(); });
    pairs_.push_back(pair);
    // Finished threads are joined when the relay stops; a run makes a few connections a minute.
    threads_.emplace_back([this, pair] { carry(pair); });
  }
}

void TcpRelay::carry(std::shared_ptr<Pair> pair) {
  char buf[64 * 1024];
  pollfd fds[2] = {{pair->client, POLLIN, 0}, {pair->target, POLLIN, 0}};
  while (!pair->cut && !stopping_) {
    if (::poll(fds, 2, 500) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) {
        done = true;
        break;
      }
      if (!send_all(fds[1 - i].fd, buf, static_cast<size_t>(n))) done = true;
    }
    if (done) break;
  }
  // One side ended: the other is ended the same way, so neither waits on a half-open socket.
  std::lock_guard lock(mu_);
  reset(pair->client);
  reset(pair->target);
}

}  // namespace korvan::testing
