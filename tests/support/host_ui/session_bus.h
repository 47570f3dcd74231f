// A private D-Bus session bus (dbus-daemon as a child, listening on a socket in a temporary
// directory, no activatable services) and a StatusNotifierWatcher on it, for tests of the host
// window's status icon.
//
//   auto bus = SessionBus::start();
//   auto watcher = FakeStatusNotifierWatcher::start(bus->address());
//   ... start `korvan-agent --host-ui` with DBUS_SESSION_BUS_ADDRESS=bus->address() ...
//   eventually: watcher->items() has the icon; item_property(bus->address(), item, "Title")
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "support/fs/temp_dir.h"
#include "support/process/run_program.h"

namespace korvan::testing {

class SessionBus {
 public:
  // Errors: "the session bus did not start" with the daemon's output.
  static Result<std::unique_ptr<SessionBus>> start();
  // "unix:path=...".
  const std::string& address() const { return address_; }

 private:
  SessionBus() = default;
  TempDir dir_;
  std::string address_;
  std::unique_ptr<RunningProgram> daemon_;
};

// Owns org.kde.StatusNotifierWatcher on the bus at `address` and serves it from a thread of its
// own until dropped: RegisterStatusNotifierItem is recorded, IsStatusNotifierHostRegistered is
// true (a panel shows the icons).
class FakeStatusNotifierWatcher {
 public:
  struct Item {
    std::string sender;    // the unique bus name of the program that registered
    std::string argument;  // what it registered: a bus name or an object path of its own
  };

  static Result<std::unique_ptr<FakeStatusNotifierWatcher>> start(const std::string& address);
  ~FakeStatusNotifierWatcher();
  FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
  FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

  std::vector<Item> items() const;

 private:
  FakeStatusNotifierWatcher() = default;
  static int on_register(sd_bus_message* m, void* self, sd_bus_error* error);
  void serve();

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  int stop_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Item> items_;
};

// A string property of org.kde.StatusNotifierItem on a registered item (an object path
// registered means that path on the sender), read over a connection of its own.
Result<std::string> item_property(const std::string& address, const FakeStatusNotifierWatcher::Item& item,
                                  const char* name);

}  // namespace korvan::testing
