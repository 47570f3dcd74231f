#include "platform/service_manager.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

namespace korvan::platform {
namespace {

TEST(StartedAsService, Rule) {
  struct Case {
    bool invocation_id;
    pid_t parent;
    bool expected;
  };
  for (const Case& c : {Case{true, 1, true}, Case{true, 4242, true}, Case{false, 1, true}, Case{false, 4242, false},
                        Case{false, 0, false}}) {
    EXPECT_EQ(started_as_service(c.invocation_id, c.parent), c.expected) << c.invocation_id << " " << c.parent;
  }
}

// This process's own answer, taken in a child whose environment the test sets: INVOCATION_ID
// with the empty value counts, its absence (the parent being this test, not process 1) does not.
TEST(StartedAsService, ReadsTheEnvironment) {
  auto in_child = [](std::optional<const char*> invocation_id) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (invocation_id) {
        ::setenv("INVOCATION_ID", *invocation_id, 1);
      } else {
        ::unsetenv("INVOCATION_ID");
      }
      ::_exit(started_as_service() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_TRUE(in_child(""));
  EXPECT_TRUE(in_child("0123456789abcdef"));
  EXPECT_FALSE(in_child(std::nullopt));
}

}  // namespace
}  // namespace korvan::platform
