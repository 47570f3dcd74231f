#include "support/host_ui/session_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace korvan::testing {

namespace {

std::filesystem::path find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A client connection to the bus at `address`.
Result<sd_bus*> connect(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return fail(os_error(-r).context(fmt::format("connecting to {}", address)));
  }
  return bus;
}

int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", 1);
}

int get_zero(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "i", 0);
}

int get_none(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "as", 0);
}

}  // namespace

Result<std::unique_ptr<SessionBus>> SessionBus::start() {
  std::unique_ptr<SessionBus> bus(new SessionBus());
  const std::filesystem::path daemon = find_in_path("dbus-daemon");
  if (daemon.empty()) return fail("the session bus did not start: no dbus-daemon");
  const auto socket = bus->dir_.path() / "bus";
  bus->address_ = "unix:path=" + socket.string();
  const auto config = bus->dir_.path() / "session.conf";
  std::ofstream(config) << fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                       bus->address_);
  bus->daemon_ = std::make_unique<RunningProgram>(
      daemon, std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1"});
  // The address is printed once the daemon listens.
  if (!bus->daemon_->wait_for_output(bus->address_, 20'000)) {
    auto r = bus->daemon_->wait();
    return failf("the session bus did not start: {}{}", r.out, r.err);
  }
  return bus;
}

Result<std::unique_ptr<FakeStatusNotifierWatcher>> FakeStatusNotifierWatcher::start(const std::string& address) {
  std::unique_ptr<FakeStatusNotifierWatcher> w(new FakeStatusNotifierWatcher());
  auto bus = connect(address);
  if (!bus) return fail(std::move(bus.error()));
  w->bus_ = *bus;
  static const sd_bus_vtable kWatcher[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", &FakeStatusNotifierWatcher::on_register,
                    SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", get_true, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("ProtocolVersion", "i", get_zero, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", get_none, 0, SD_BUS_VTABLE_PROPERTY_CONST),
      SD_BUS_VTABLE_END,
  };
  int r = sd_bus_add_object_vtable(w->bus_, &w->slot_, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                   kWatcher, w.get());
  if (r >= 0) r = sd_bus_request_name(w->bus_, "org.kde.StatusNotifierWatcher", 0);
  if (r < 0) return fail(os_error(-r).context("serving org.kde.StatusNotifierWatcher"));
  w->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (w->stop_fd_ < 0) return fail(errno_error("making the watcher's stop event"));
  w->thread_ = std::thread([raw = w.get()] { raw->serve(); });
  return w;
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

std::vector<FakeStatusNotifierWatcher::Item> FakeStatusNotifierWatcher::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

int FakeStatusNotifierWatcher::on_register(sd_bus_message* m, void* self, sd_bus_error*) {
  const char* argument = nullptr;
  const int r = sd_bus_message_read(m, "s", &argument);
  if (r < 0) return r;
  auto* watcher = static_cast<FakeStatusNotifierWatcher*>(self);
  {
    std::lock_guard lock(watcher->mu_);
    const char* sender = sd_bus_message_get_sender(m);
    watcher->items_.push_back(Item{sender != nullptr ? sender : "", argument});
  }
  return sd_bus_reply_method_return(m, "");
}

void FakeStatusNotifierWatcher::serve() {
  for (;;) {
    int r = sd_bus_process(bus_, nullptr);
    if (r < 0) return;
    if (r > 0) continue;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
  }
}

Result<std::string> item_property(const std::string& address, const FakeStatusNotifierWatcher::Item& item,
                                  const char* name) {
  auto bus = connect(address);
  if (!bus) return fail(std::move(bus.error()));
  // An item registered by object path lives at that path of the sender; one registered by bus
  // name at the standard path of that name.
  const bool by_path = item.argument.starts_with("/");
  const std::string destination = by_path ? item.sender : item.argument;
  const std::string path = by_path ? item.argument : "/StatusNotifierItem";
  char* value = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const int r = sd_bus_get_property_string(*bus, destination.c_str(), path.c_str(), "org.kde.StatusNotifierItem",
                                           name, &error, &value);
  Result<std::string> out = r >= 0 ? Result<std::string>(std::string(value != nullptr ? value : ""))
                                   : Result<std::string>(failf("reading {}: {}", name,
                                                               error.message != nullptr ? error.message : "failed"));
  std::free(value);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(*bus);
  return out;
}

}  // namespace korvan::testing
