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

ChildAsUser::ChildAsUser(const std::string& user, const std::function<std::string()>& body) {
  Account who = account(user);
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
    std::string out = body();
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(4);
      p += n;
      left -= static_cast<size_t>(n);
    }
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
