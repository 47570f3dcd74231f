#include "host_window/instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "base/fd.h"
#include "support/async/eventually.h"
#include "support/env/scoped_env.h"
#include "support/fs/temp_dir.h"
#include "support/privilege/as_user.h"

namespace korvan::host_ui::platform {
namespace {

using namespace std::chrono_literals;

Fd connect_to(const std::filesystem::path& path) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  return fd;
}

class InstanceTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
};

TEST_F(InstanceTest, TheFolderComesFromTheEnvironment) {
  EXPECT_EQ(instance_dir().value(), dir.path() / "korvan");
  testing::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
  testing::ScopedEnv home("HOME", "/home/ana");
  EXPECT_EQ(instance_dir().value(), std::filesystem::path("/home/ana/.local/state/korvan"));
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(instance_dir().error().full(), "no HOME to keep the window's socket in");
  EXPECT_EQ(claim_single_instance(true).error().full(), "no HOME to keep the window's socket in");
}

TEST_F(InstanceTest, ASecondStartAnnouncesItselfAndTheFirstComesForward) {
  std::atomic<int> wakes{0};
  auto first = claim_single_instance(false, [&] { ++wakes; });
  ASSERT_TRUE(first && *first);
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "korvan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // From the service: leaves without a word.
  auto quiet = claim_single_instance(false);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, nullptr);
  EXPECT_FALSE((*first)->show_request().load());

  auto second = claim_single_instance(true);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, nullptr);
  ASSERT_TRUE(testing::eventually([&] { return (*first)->show_request().load(); }));
  EXPECT_EQ(wakes.load(), 1);
}

TEST_F(InstanceTest, OnlyTheFirstFourBytesCountAndSilenceIsLeftAfterASecond) {
  auto first = claim_single_instance(false);
  ASSERT_TRUE(first && *first);
  const auto path = (*first)->path();
  struct Case {
    std::string bytes;
    bool shows;
  };
  const Case cases[] = {{"shox\n", false}, {"sho", false}, {"\xff\xfe\0\0", false}, {"showing more", true}};
  for (const Case& c : cases) {
    (*first)->show_request().store(false);
    {
      // A silent client first: the listener gives up on it and serves the next.
      Fd silent = connect_to(path);
      ASSERT_TRUE(silent.ok());
      Fd fd = connect_to(path);
      ASSERT_TRUE(fd.ok());
      ASSERT_EQ(::send(fd.get(), c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
      ::shutdown(fd.get(), SHUT_WR);
      char b;
      // The listener closes each connection after its one read.
      ASSERT_TRUE(testing::eventually([&] { return ::recv(fd.get(), &b, 1, MSG_DONTWAIT) == 0; }));
    }
    EXPECT_EQ((*first)->show_request().load(), c.shows) << c.bytes;
  }
}

TEST_F(InstanceTest, AStaleSocketFileIsReplaced) {
  std::filesystem::create_directories(dir.path() / "korvan");
  {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const auto path = dir.path() / "korvan" / "host-window.sock";
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }  // bound, never listening, closed: what a crashed window leaves
  auto claimed = claim_single_instance(true);
  ASSERT_TRUE(claimed);
  ASSERT_NE(*claimed, nullptr);
  EXPECT_TRUE(connect_to((*claimed)->path()).ok());
}

TEST_F(InstanceTest, AFolderThatCannotBeMadeIsReported) {
  testing::write_file(dir.path() / "korvan", "a file where the folder goes");
  auto claimed = claim_single_instance(true);
  ASSERT_FALSE(claimed);
  EXPECT_THAT(claimed.error().full(), ::testing::StartsWith("creating " + (dir.path() / "korvan").string()));
}

// Root with another user's XDG_RUNTIME_DIR (after `su` without `-`): whatever that user planted
// under the folder's name is refused, and nothing it points at is changed.
TEST_F(InstanceTest, RootRefusesWhatAnotherAccountPlantedAsTheFolder) {
  ASSERT_EQ(::geteuid(), 0u) << "these tests run as root";
  const auto user = testing::account("nobody");
  testing::TempDir runtime(0755);
  ASSERT_EQ(::chown(runtime.path().c_str(), user.uid, user.gid), 0);
  testing::ScopedEnv theirs("XDG_RUNTIME_DIR", runtime.path().string());
  const auto folder = runtime / "korvan";
  const auto target = runtime / "target";
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string refusal;
  };
  const Case cases[] = {
      {"link to a folder",
       [&] {
         std::filesystem::create_directory(target);
         std::filesystem::permissions(target, std::filesystem::perms(0755));
         std::filesystem::create_directory_symlink(target, folder);
       },
       folder.string() + " is a link"},
      {"their own folder",
       [&] {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, std::filesystem::perms(0777));
         ASSERT_EQ(::chown(folder.c_str(), user.uid, user.gid), 0);
       },
       fmt::format("{} belongs to uid {}, not to uid 0", folder.string(), user.uid)},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0); }, folder.string() + " is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(target);
    c.plant();
    auto claimed = claim_single_instance(true);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().full(), "creating " + folder.string() + ": " + c.refusal);
    for (const auto& p : {folder, target}) {
      struct stat st{};
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        EXPECT_NE(st.st_mode & 0777, 0700u) << p << " keeps its mode";
        EXPECT_FALSE(std::filesystem::exists(p / "host-window.sock")) << p;
      }
    }
  }
  // Nothing planted: root makes a folder of its own there and uses it.
  std::filesystem::remove_all(folder);
  auto claimed = claim_single_instance(false);
  ASSERT_TRUE(claimed && *claimed);
  struct stat st = testing::lstat_of(folder);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(connect_to((*claimed)->path()).ok());
}

}  // namespace
}  // namespace korvan::host_ui::platform
