// The user at the computer: the owner of the login that has the screen and keyboard now.
//
// On Linux that is the user of logind's active session on seat0. A computer where logind does
// not run, no session is active on seat0, or the active session is a login screen (a greeter)
// has nobody at the computer. Later features (screen sessions, the host window, the update
// promotion's restart of the user's helper) take the answer from console_user() at the moment
// they need it; tests put a provider of their own in with testing::ScopedConsoleUser.
//
//   if (auto user = platform::console_user()) systemctl.user(user->name, ...);
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace korvan::platform {

struct ConsoleUser {
  uid_t uid = 0;
  std::string name;  // from the user database
  friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

using ConsoleUserProvider = std::function<std::optional<ConsoleUser>()>;

// The user at the computer, or nobody. Asks the test provider when one is in place, else
// logind. Any thread; never fails.
std::optional<ConsoleUser> console_user();

// logind's answer: the user of the active session on seat0 when that session is of the class
// "user" and its user has a name in the user database; nobody otherwise (logind's failures
// included).
std::optional<ConsoleUser> logind_console_user();

namespace testing {

// Makes console_user() ask `provider` while it lives. Not nestable.
class ScopedConsoleUser {
 public:
  explicit ScopedConsoleUser(ConsoleUserProvider provider);
  ~ScopedConsoleUser();
  ScopedConsoleUser(const ScopedConsoleUser&) = delete;
  ScopedConsoleUser& operator=(const ScopedConsoleUser&) = delete;
};

}  // namespace testing
}  // namespace korvan::platform
