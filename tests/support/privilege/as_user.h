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

// The same child, running beside the test until finish() collects its text.
class ChildAsUser {
 public:
  ChildAsUser(const std::string& user, const std::function<std::string()>& body);
  ~ChildAsUser();  // finish()
  ChildAsUser(const ChildAsUser&) = delete;
  ChildAsUser& operator=(const ChildAsUser&) = delete;

  // Waits for the child's end: its text, or "child failed: ...". Once; later calls give "".
  std::string finish();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string failed_;
};

}  // namespace korvan::testing
