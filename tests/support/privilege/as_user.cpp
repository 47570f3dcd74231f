#include "support/privilege/as_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <gtest/gtest.h>

namespace korvan::testing {

Account account(const std::string& name) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(name.c_str(), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    ADD_FAILURE() << "no account " << name;
    return {65534, 65534};
  }
  return {found->pw_uid, found->pw_gid};
}

std::string run_as_user(const std::string& user, const std::function<std::string()>& body) {
  return ChildAsUser(user, body).finish();
}

std::string run_as_user_safely(const std::string& user, const std::function<void(int out)>& body) {
  return ChildAsUser(user, body).finish();
}

namespace {

// Writes all of `bytes` to `fd`; false when it cannot. Async-signal-safe.
bool write_all(int fd, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ChildAsUser::ChildAsUser(const std::string& user, const std::function<std::string()>& body) {
  start(account(user), [&body](int out) {
    std::string text = body();
    if (!write_all(out, text.data(), text.size())) ::_exit(4);
  });
}

ChildAsUser::ChildAsUser(const std::string& user, const std::function<void(int out)>& body) {
  start(account(user), body);
}

void ChildAsUser::start(Account who, const std::function<void(int out)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    failed_ = "child failed: pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    failed_ = "child failed: fork";
    return;
  }
  if (pid_ == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) ::_exit(3);
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  out_ = fds[0];
}

ChildAsUser::~ChildAsUser() { (void)finish(); }

std::string ChildAsUser::finish() {
  if (!failed_.empty()) return std::exchange(failed_, "");
  if (pid_ < 0) return "";
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(out_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: status " + std::to_string(status);
  }
  return out;
}

}  // namespace korvan::testing
