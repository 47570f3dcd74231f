#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/console.h"
#include "screen/helper_args.h"

namespace korvan {
namespace {

TEST(ChooseRole, FirstMatchInOrderWins) {
  struct Case {
    std::vector<std::string> args;
    Role role;
  };
  const std::vector<Case> cases = {
      {{}, Role{}},
      {{"status"}, Role{}},
      {{"--session-helper", "--helper-pipe", "p", "--host-ui"}, Role{.kind = Role::HelperPipe}},
      {{"--helper-pipe", "p", "--session-helper"}, Role{.kind = Role::HelperPipe}},
      // Without "--session-helper", or without a value, it is not the pipe mode.
      {{"--helper-pipe", "p", "--check-capture"}, Role{.kind = Role::CheckCapture}},
      {{"--session-helper", "--helper-pipe"}, Role{}},
      {{"--check-capture", "--host-ui"}, Role{.kind = Role::HostWindow}},
      {{"--from-service", "--host-ui"}, Role{.kind = Role::HostWindow, .from_service = true}},
      {{"--check-session-helper", "--apply-policy", "e30="}, Role{.kind = Role::ApplyPolicy, .policy = "e30="}},
      {{"--apply-policy", "a", "--apply-policy", "b"}, Role{.kind = Role::ApplyPolicy, .policy = "a"}},
      {{"--apply-policy"}, Role{.kind = Role::ApplyPolicy, .policy = ""}},
      {{"--check-capture", "--check-session-helper"}, Role{.kind = Role::CheckSessionHelper}},
      {{"--check-capture"}, Role{.kind = Role::CheckCapture}},
  };
  for (const auto& c : cases) {
    Role got = choose_role(c.args);
    EXPECT_EQ(got, c.role) << ::testing::PrintToString(c.args);
  }
}

TEST(HelperPipeFromArgs, NeedsBothOptionsAndAValue) {
  using V = std::vector<std::string>;
  EXPECT_EQ(screen::helper::helper_pipe_from_args(V{"agent", "--session-helper", "--helper-pipe", "/p"}), "/p");
  EXPECT_EQ(screen::helper::helper_pipe_from_args(V{"agent", "--helper-pipe", "", "--session-helper"}), "");
  EXPECT_EQ(screen::helper::helper_pipe_from_args(V{"agent", "--helper-pipe", "/p"}), std::nullopt);
  EXPECT_EQ(screen::helper::helper_pipe_from_args(V{"agent", "--session-helper", "--helper-pipe"}), std::nullopt);
  // The program path is never taken for an option.
  EXPECT_EQ(screen::helper::helper_pipe_from_args(V{"--session-helper", "--helper-pipe", "/p"}), std::nullopt);
  EXPECT_EQ(screen::helper::helper_pipe_from_args(V{}), std::nullopt);
}

}  // namespace
}  // namespace korvan
