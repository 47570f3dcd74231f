#include "fs/open_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace korvan::testing {

OpenWatch::OpenWatch(const std::filesystem::path& dir, std::function<bool(std::string_view)> hold)
    : hold_(std::move(hold)) {
  fan_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  EXPECT_GE(fan_, 0) << "fanotify_init: " << std::strerror(errno);
  EXPECT_EQ(::fanotify_mark(fan_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, dir.c_str()), 0)
      << "fanotify_mark: " << std::strerror(errno);
  EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
  thread_ = std::thread([this] { run(); });
}

OpenWatch::~OpenWatch() {
  release();
  char c = 0;
  (void)::write(stop_[1], &c, 1);
  thread_.join();
  ::close(fan_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void OpenWatch::answer(int event_fd, bool allow) {
  fanotify_response r{};
  r.fd = event_fd;
  r.response = allow ? FAN_ALLOW : FAN_DENY;
  (void)::write(fan_, &r, sizeof r);
  ::close(event_fd);
}

void OpenWatch::run() {
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    pollfd fds[2] = {{fan_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(fan_, buf, sizeof buf);
    if (n <= 0) continue;
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
    for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
      if (m->fd < 0) continue;
      char link[64];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", m->fd);
      std::error_code ec;
      const std::string name = std::filesystem::read_symlink(link, ec).filename().string();
      std::unique_lock lock(mu_);
      opens_.push_back(Open{name, static_cast<pid_t>(m->pid)});
      if (!ever_held_ && !released_ && hold_(name)) {
        ever_held_ = true;
        held_fd_ = m->fd;
        cv_.notify_all();
        continue;
      }
      lock.unlock();
      answer(m->fd, true);
    }
  }
}

bool OpenWatch::wait_held(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return ever_held_; });
}

void OpenWatch::release() {
  int fd;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    fd = std::exchange(held_fd_, -1);
  }
  if (fd >= 0) answer(fd, true);
}

std::vector<OpenWatch::Open> OpenWatch::opens() {
  std::lock_guard lock(mu_);
  return opens_;
}

}  // namespace korvan::testing
