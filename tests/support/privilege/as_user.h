// Runs a piece of test code in a child process that has dropped root for an unprivileged
// account, to reach "permission denied" and ownership paths while the tests run as root.
//
//   auto out = korvan::testing::run_as_user("nobody", [&] {
//     auto r = config::read_token_file(p);
//     return r ? std::string("ok") : fmt::format("{:#}", r.error());
//   });
//   EXPECT_THAT(out, HasSubstr("Permission denied"));
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace korvan::testing {

struct Account {
  uid_t uid;
  gid_t gid;
};

// The user id and primary group of an account; fails the test when it does not exist.
Account account(const std::string& name);

// Forks, drops to `user` (its primary group, no supplementary groups), runs `body` and returns
// the text it returned. A child that crashes or exits without reporting gives "child failed: ...".
std::string run_as_user(const std::string& user, const std::function<std::string()>& body);

// As run_as_user, for a test process with threads of its own: the fork copies each lock as it
// stands at that moment (the allocator's, a logger's, the user database's), and a child that takes
// one another thread held waits forever. `body` runs between the fork and _exit, so it calls only
// async-signal-safe functions on what was prepared before the fork (no allocation, logging or
// name lookup) and writes its text to `out` itself.
std::string run_as_user_safely(const std::string& user, const std::function<void(int out)>& body);

// The same child, running beside the test until finish() collects its text.
class ChildAsUser {
 public:
  ChildAsUser(const std::string& user, const std::function<std::string()>& body);
  // The child of run_as_user_safely.
  ChildAsUser(const std::string& user, const std::function<void(int out)>& body);
  ~ChildAsUser();  // finish()
  ChildAsUser(const ChildAsUser&) = delete;
  ChildAsUser& operator=(const ChildAsUser&) = delete;

  // Waits for the child's end: its text, or "child failed: ...". Once; later calls give "".
  std::string finish();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string failed_;

  // Forks a child that drops to `who` and runs `body` with the pipe's writing end.
  void start(Account who, const std::function<void(int out)>& body);
};

}  // namespace korvan::testing
