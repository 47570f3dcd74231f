#include "platform/console_user.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace korvan::platform {
namespace {

TEST(ConsoleUser, AnswersFromTheProviderInPlace) {
  int asked = 0;
  {
    testing::ScopedConsoleUser fake([&]() -> std::optional<ConsoleUser> {
      ++asked;
      return ConsoleUser{.uid = 1000, .name = "alice"};
    });
    EXPECT_EQ(console_user(), (ConsoleUser{.uid = 1000, .name = "alice"}));
    // Asked afresh every time: the person at the computer changes.
    EXPECT_EQ(console_user(), (ConsoleUser{.uid = 1000, .name = "alice"}));
    EXPECT_EQ(asked, 2);
  }
  {
    testing::ScopedConsoleUser nobody([]() -> std::optional<ConsoleUser> { return std::nullopt; });
    EXPECT_EQ(console_user(), std::nullopt);
  }
  // Without a provider the answer is logind's again.
  EXPECT_EQ(console_user(), logind_console_user());
}

TEST(ConsoleUser, NobodyWhereLogindKeepsNoSeat) {
  // logind keeps its seats under /run/systemd/seats; where it does not run (a container, a
  // computer without systemd) nobody is at the computer.
  if (std::filesystem::exists("/run/systemd/seats/seat0")) GTEST_SKIP() << "logind runs here";
  EXPECT_EQ(logind_console_user(), std::nullopt);
}

}  // namespace
}  // namespace korvan::platform
