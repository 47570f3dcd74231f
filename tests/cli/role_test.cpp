#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include <gtest/gtest.h>

#include "cli/console.h"
#include "screen/helper_args.h"
#include "support/fs/temp_dir.h"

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

// A client of `path` as a session helper is one: it tries every 50 ms until it is let in.
class FakeHelper {
 public:
  explicit FakeHelper(std::filesystem::path path)
      : thread_([this, path = std::move(path)] {
          while (!stop_) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.native().size());
            const bool in = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            ::close(fd);
            if (in) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~FakeHelper() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ProbeSessionHelper, SaysWhetherAHelperConnectsAndLeavesNoSocket) {
  testing::TempDir dir;
  const std::filesystem::path path = dir / "screen-helper.sock";
  {
    FakeHelper helper(path);
    EXPECT_THAT(probe_session_helper(path, std::chrono::seconds(10)), ::testing::StartsWith("answered, as root (process "));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(probe_session_helper(path, std::chrono::milliseconds(200)),
            "none connected to " + path.string() + " within 0.2 s");
  EXPECT_FALSE(std::filesystem::exists(path));

  // The service waiting for a helper on the socket is left alone.
  int service = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(service, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(service, 4), 0);
  EXPECT_EQ(probe_session_helper(path, std::chrono::milliseconds(200)),
            "not asked: the service is listening on " + path.string() + " for a session's helper now");
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(service);
}

}  // namespace
}  // namespace korvan
