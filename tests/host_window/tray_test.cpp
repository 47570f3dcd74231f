#include "host_window/tray.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/fs/temp_dir.h"
#include "support/host_ui/session_bus.h"

namespace korvan::host_ui::tray {
namespace {

using namespace std::chrono_literals;

// A Unix socket listening at `path`: the kernel takes connections into the backlog, and nobody
// says a word; with `close_at_once`, a thread takes each one and closes it.
class MuteBus {
 public:
  MuteBus(const std::string& path, bool close_at_once) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    if (close_at_once) {
      closer_ = std::thread([fd = fd_] {
        for (;;) {
          int c = ::accept(fd, nullptr, nullptr);
          if (c < 0) return;
          ::close(c);
        }
      });
    }
  }
  ~MuteBus() {
    ::shutdown(fd_, SHUT_RDWR);
    if (closer_.joinable()) closer_.join();
    ::close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread closer_;
};

// The session bus in DBUS_SESSION_BUS_ADDRESS while it lives.
class BusAddress {
 public:
  explicit BusAddress(const std::string& address) { ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1); }
  ~BusAddress() { ::unsetenv("DBUS_SESSION_BUS_ADDRESS"); }
};

// The window asks the session bus two questions before it opens. A bus that is not there, hangs
// up, or takes the connection and never answers costs it at most a few seconds and counts as
// "no": no status icon, light colours.
TEST(TrayBus, ABusThatDoesNotAnswerIsNoAnswerSoon) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    bool listening;
    bool close_at_once;
  };
  for (const Case c : {Case{"no bus at that address", false, false}, Case{"a bus that hangs up", true, true},
                       Case{"a bus that never answers", true, false}}) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / (std::string("bus-") + (c.close_at_once ? "c" : "m") + (c.listening ? "l" : "n")))
                                 .string();
    std::optional<MuteBus> bus;
    if (c.listening) bus.emplace(path, c.close_at_once);
    BusAddress address("unix:path=" + path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(has_watcher());
    EXPECT_FALSE(desktop_prefers_dark());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

// On a bus that answers, the answers are read: a watcher owning its name is found.
TEST(TrayBus, AWatcherOnTheBusIsFound) {
  auto bus = testing::SessionBus::start();
  ASSERT_TRUE(bus) << bus.error().full();
  BusAddress address((*bus)->address());
  EXPECT_FALSE(has_watcher());
  EXPECT_FALSE(desktop_prefers_dark());  // no settings portal on this bus: an error answer
  auto watcher = testing::FakeStatusNotifierWatcher::start((*bus)->address());
  ASSERT_TRUE(watcher) << watcher.error().full();
  EXPECT_TRUE(has_watcher());
}

}  // namespace
}  // namespace korvan::host_ui::tray
