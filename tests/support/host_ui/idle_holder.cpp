#include "support/host_ui/idle_holder.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/host_ui/socket_client.h"

namespace korvan::testing {

namespace {

// The child's body: holds the connections until the stop pipe ends or its own time is up.
std::string hold(const std::filesystem::path& path, int count, int ready, int stop, std::chrono::seconds lifetime) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
  fds[0] = {stop, POLLIN, 0};
  for (int i = 1; i <= count; ++i) {
    int fd = connect_to(path);
    if (fd < 0) return std::string("could not connect: ") + std::strerror(errno);
    fds[static_cast<size_t>(i)] = {fd, POLLIN, 0};
  }
  (void)::write(ready, "r", 1);
  long reopened = 0;
  const auto until = std::chrono::steady_clock::now() + lifetime;
  bool missing = false;
  while (std::chrono::steady_clock::now() < until) {
    if (missing) {
      // A reconnect the server's backlog did not take yet: tried again on every round.
      missing = false;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].fd >= 0) continue;
        fds[i].fd = connect_to(path);
        if (fds[i].fd < 0) missing = true;
      }
    }
    if (::poll(fds.data(), fds.size(), missing ? 10 : 1000) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[256];
      if (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // never sent; kept
      ::close(fds[i].fd);
      ++reopened;
      fds[i].fd = connect_to(path);
      if (fds[i].fd < 0) missing = true;
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  return "held " + std::to_string(count) + ", reopened " + std::to_string(reopened);
}

}  // namespace

IdleHolder::IdleHolder(const std::string& user, const std::filesystem::path& path, int count,
                       std::chrono::seconds lifetime) {
  if (::pipe(ready_) != 0 || ::pipe(stop_) != 0) {
    report_ = "child failed: pipe";
    return;
  }
  const int ready = ready_[1];
  const int stop = stop_[0];
  const int parent_ends[] = {ready_[0], stop_[1]};
  child_ = std::make_unique<ChildAsUser>(user, [&] {
    // The child's copy of the stop pipe's writing end would keep it from ever ending.
    for (int fd : parent_ends) ::close(fd);
    return hold(path, count, ready, stop, lifetime);
  });
  ::close(ready_[1]);
  ready_[1] = -1;
  ::close(stop_[0]);
  stop_[0] = -1;
}

IdleHolder::~IdleHolder() {
  (void)stop();
  for (int fd : {ready_[0], ready_[1], stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool IdleHolder::wait_ready(std::chrono::milliseconds limit) {
  if (ready_[0] < 0) return false;
  pollfd p{ready_[0], POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c = 0;
  return ::read(ready_[0], &c, 1) == 1;
}

std::string IdleHolder::stop() {
  if (stopped_) return report_;
  stopped_ = true;
  if (stop_[1] >= 0) {
    ::close(stop_[1]);
    stop_[1] = -1;
  }
  if (child_) report_ = child_->finish();
  return report_;
}

}  // namespace korvan::testing
