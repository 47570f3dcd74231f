#include "platform/manager_environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"
#include "support/systemd/fake_user_manager.h"

namespace korvan::platform {
namespace {

using korvan::testing::ScopedEnv;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ManagerEnvironment, ValuesAreFoundByWholeNameAndTheLastOneCounts) {
  const std::vector<std::string> entries = {"DISPLAYS=:9", "DISPLAY=:1", "XAUTHORITY=/run/a=b", "DISPLAY=:2",
                                            "EMPTY=", "NOEQUALS"};
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
  };
  for (const Case& c : std::vector<Case>{{"DISPLAY", ":2"},
                                         {"DISPLAYS", ":9"},
                                         {"XAUTHORITY", "/run/a=b"},
                                         {"EMPTY", ""},
                                         {"NOEQUALS", std::nullopt},
                                         {"DISP", std::nullopt},
                                         {"WAYLAND_DISPLAY", std::nullopt}}) {
    EXPECT_EQ(environment_value(entries, c.name), c.value) << c.name;
  }
}

// The real reader against a manager on the private socket: each read sees what the manager holds
// at that moment, values as they are.
TEST(ManagerEnvironment, EachReadAsksTheManagerAgain) {
  korvan::testing::TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "no-bus").string());
  korvan::testing::FakeUserManager manager(runtime.path());
  manager.set_environment({"HOME=/home/ana", "PATH=/usr/bin:/bin"});
  std::unique_ptr<ManagerEnvironment> env = user_manager_environment();
  auto first = env->read();
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_THAT(*first, ElementsAre("HOME=/home/ana", "PATH=/usr/bin:/bin"));

  manager.set_environment({"HOME=/home/ana", "DISPLAY=:7", "XAUTHORITY=/run/user/1000/gdm/Xauth ority"});
  auto second = env->read();
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(environment_value(*second, "DISPLAY"), ":7");
  EXPECT_EQ(environment_value(*second, "XAUTHORITY"), "/run/user/1000/gdm/Xauth ority");
  EXPECT_EQ(manager.reads(), 2u);
}

TEST(ManagerEnvironment, NoManagerAndNoBusIsAnError) {
  korvan::testing::TempDir runtime;
  ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path().string());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "no-bus").string());
  auto read = user_manager_environment()->read();
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().full(), HasSubstr("could not reach the user's service manager: "));
}

}  // namespace
}  // namespace korvan::platform
