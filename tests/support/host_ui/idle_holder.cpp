#include "support/host_ui/idle_holder.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/host_ui/socket_client.h"

namespace korvan::testing {

namespace {

long now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The child's body: holds the connections until the stop pipe ends or its own time is up, and
// writes its report to `out`. A connection the server closes is made again once `redial_ms` has
// passed (at once when 0: a flood). System calls only: `fds` has one entry per connection and
// one for the stop pipe, `due` one per connection, both made before the fork.
void hold(const sockaddr_un& addr, std::vector<pollfd>& fds, std::vector<long>& due, int ready, int stop,
          long lifetime_s, long redial_ms, int out) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
  fds[0] = {stop, POLLIN, 0};
  for (size_t i = 1; i < fds.size(); ++i) {
    int fd = safe::connect_to(addr);
    if (fd < 0) {
      safe::put(out, "could not connect: errno ");
      safe::put_number(out, errno);
      return;
    }
    fds[i] = {fd, POLLIN, 0};
  }
  (void)::write(ready, "r", 1);
  long reopened = 0;
  const long until = now_ms() + lifetime_s * 1000;
  for (long now = now_ms(); now < until; now = now_ms()) {
    // Connections to make again: those whose pause is over (a reconnect the server's backlog did
    // not take yet is tried again after 10 ms).
    long next_due = -1;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd >= 0) continue;
      if (due[i - 1] <= now) {
        fds[i].fd = safe::connect_to(addr);
        if (fds[i].fd >= 0) continue;
        due[i - 1] = now + 10;
      }
      if (next_due < 0 || due[i - 1] < next_due) next_due = due[i - 1];
    }
    const long wait = next_due < 0 ? 1000 : (next_due > now ? next_due - now : 0);
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait < 1000 ? wait : 1000)) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    now = now_ms();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[256];
      if (::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) > 0) continue;  // never sent; kept
      ::close(fds[i].fd);
      ++reopened;
      fds[i].fd = -1;
      due[i - 1] = now + redial_ms;
    }
  }
  for (size_t i = 1; i < fds.size(); ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  safe::put(out, "held ");
  safe::put_number(out, static_cast<long>(fds.size() - 1));
  safe::put(out, ", reopened ");
  safe::put_number(out, reopened);
}

}  // namespace

IdleHolder::IdleHolder(const std::string& user, const std::filesystem::path& path, int count,
                       std::chrono::seconds lifetime, std::chrono::milliseconds redial) {
  if (::pipe(ready_) != 0 || ::pipe(stop_) != 0) {
    report_ = "child failed: pipe";
    return;
  }
  const int ready = ready_[1];
  const int stop = stop_[0];
  const int parent_ends[] = {ready_[0], stop_[1]};
  const sockaddr_un addr = safe::address_of(path);
  std::vector<pollfd> fds(static_cast<size_t>(count) + 1);
  std::vector<long> due(static_cast<size_t>(count), 0);
  child_ = std::make_unique<ChildAsUser>(user, [&](int out) {
    // The child's copy of the stop pipe's writing end would keep it from ever ending.
    for (int fd : parent_ends) ::close(fd);
    hold(addr, fds, due, ready, stop, static_cast<long>(lifetime.count()), static_cast<long>(redial.count()), out);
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
