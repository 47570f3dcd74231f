#include "support/systemd/fake_user_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace korvan::testing {

namespace {

int get_environment(sd_bus* /*bus*/, const char* /*path*/, const char* /*interface*/, const char* /*property*/,
                    sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
  auto* manager = static_cast<FakeUserManager*>(userdata);
  std::vector<std::string> entries = manager->environment();
  std::vector<char*> strv;
  for (std::string& e : entries) strv.push_back(e.data());
  strv.push_back(nullptr);
  manager->count_read();
  return sd_bus_message_append_strv(reply, strv.data());
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Environment", "as", get_environment, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeUserManager::FakeUserManager(const std::filesystem::path& runtime_dir) {
  std::filesystem::create_directories(runtime_dir / "systemd");
  const std::string path = (runtime_dir / "systemd/private").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0) {
    throw std::runtime_error("could not listen on " + path + ": " + std::strerror(errno));
  }
  thread_ = std::thread([this] { serve(); });
}

FakeUserManager::~FakeUserManager() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void FakeUserManager::set_environment(std::vector<std::string> entries) {
  std::lock_guard lock(mu_);
  environment_ = std::move(entries);
}

std::vector<std::string> FakeUserManager::environment() const {
  std::lock_guard lock(mu_);
  return environment_;
}

void FakeUserManager::serve() {
  while (!stop_) {
    pollfd pfd{listener_, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    sd_bus* bus = nullptr;
    sd_id128_t id{};
    if (sd_bus_new(&bus) < 0) {
      ::close(fd);
      continue;
    }
    (void)sd_id128_randomize(&id);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_set_fd(bus, fd, fd) < 0 || sd_bus_set_server(bus, 1, id) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                 kManager, this) < 0) {
      sd_bus_close_unref(bus);
      continue;
    }
    // Until the client hangs up (each read is one connection).
    while (!stop_) {
      const int r = sd_bus_process(bus, nullptr);
      if (r < 0) break;
      if (r > 0) continue;
      if (sd_bus_wait(bus, 50'000) < 0) break;
    }
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(bus);
  }
}

}  // namespace korvan::testing
