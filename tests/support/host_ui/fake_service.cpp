#include "support/host_ui/fake_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace korvan::testing {

FakeHostService::FakeHostService()
    : path_(dir_.path() / "host-ui.sock"), env_("QUILLMAR_RUNTIME_DIR", dir_.path().string()) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "the fake host-window service could not listen at " << path_ << ": " << std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { serve(); });
}

FakeHostService::~FakeHostService() {
  if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, stop_[0], stop_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void FakeHostService::answer(std::string bytes) {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::move(bytes));
}

void FakeHostService::stay_silent() {
  std::lock_guard lock(mu_);
  script_.emplace_back(std::nullopt);
}

void FakeHostService::respond(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  responder_ = std::move(fn);
}

std::vector<std::string> FakeHostService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHostService::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void FakeHostService::handle(int fd) {
  std::string request;
  // Reads the request line; a client that sends nothing is recorded as an empty request.
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, 10'000) <= 0 || fds[1].revents) break;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    if (request.find('\n') != std::string::npos) break;
  }
  std::optional<std::string> reply;
  bool scripted = false;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (!script_.empty()) {
      reply = std::move(script_.front());
      script_.pop_front();
      scripted = true;
    } else if (responder_) {
      std::string line = request.substr(0, request.find('\n'));
      std::string bytes = responder_(line);
      if (!bytes.empty()) reply = std::move(bytes);
    }
  }
  if (scripted && !reply) {
    // Silent: held until the client goes away or the service is dropped.
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      char buf[256];
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }
  if (!reply) return;
  std::string_view rest = *reply;
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client gave up reading
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace korvan::testing
