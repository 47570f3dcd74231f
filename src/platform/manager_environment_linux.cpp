#include <dlfcn.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "platform/manager_environment.h"

namespace korvan::platform {

std::optional<std::string> environment_value(const std::vector<std::string>& entries, std::string_view name) {
  std::optional<std::string> value;
  for (const std::string& entry : entries) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      value = entry.substr(name.size() + 1);
    }
  }
  return value;
}

namespace {

// The sd-bus calls, from libsystemd loaded on first use (as console_user_linux.cpp does, for the
// same reason: a question asked only by the session helper while it waits for a display).
struct SdBus {
  decltype(&::sd_bus_new) bus_new = nullptr;
  decltype(&::sd_bus_set_address) set_address = nullptr;
  decltype(&::sd_bus_start) start = nullptr;
  decltype(&::sd_bus_open_user) open_user = nullptr;
  decltype(&::sd_bus_get_fd) get_fd = nullptr;
  decltype(&::sd_bus_set_method_call_timeout) set_method_call_timeout = nullptr;
  decltype(&::sd_bus_get_property_strv) get_property_strv = nullptr;
  decltype(&::sd_bus_error_free) error_free = nullptr;
  decltype(&::sd_bus_close_unref) close_unref = nullptr;
  std::string failure;
};

const SdBus& sd_bus() {
  static const SdBus loaded = [] {
    SdBus lib;
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      lib.failure = why != nullptr ? why : "dlopen failed";
      return lib;
    }
    auto get = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      if (fn == nullptr && lib.failure.empty()) lib.failure = fmt::format("{} is missing", name);
    };
    get(lib.bus_new, "sd_bus_new");
    get(lib.set_address, "sd_bus_set_address");
    get(lib.start, "sd_bus_start");
    get(lib.open_user, "sd_bus_open_user");
    get(lib.get_fd, "sd_bus_get_fd");
    get(lib.set_method_call_timeout, "sd_bus_set_method_call_timeout");
    get(lib.get_property_strv, "sd_bus_get_property_strv");
    get(lib.error_free, "sd_bus_error_free");
    get(lib.close_unref, "sd_bus_close_unref");
    return lib;
  }();
  return loaded;
}

constexpr uint64_t kCallTimeoutUsec = 5'000'000;

struct BusDeleter {
  void operator()(::sd_bus* bus) const { sd_bus().close_unref(bus); }
};
using Bus = std::unique_ptr<::sd_bus, BusDeleter>;

// The bus address form of a path: the characters D-Bus addresses keep as they are, the rest as
// %XX.
std::string address_escape(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) != 0 || std::strchr("-_/\\.", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

// The manager's private socket, whose peer runs as this user or as root; none when there is no
// such socket or it answers for someone else.
Bus private_socket(const SdBus& sd) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return nullptr;
  ::sd_bus* raw = nullptr;
  if (sd.bus_new(&raw) < 0) return nullptr;
  Bus bus(raw);
  const std::string address = "unix:path=" + address_escape(std::string(runtime) + "/systemd/private");
  if (sd.set_address(bus.get(), address.c_str()) < 0 || sd.start(bus.get()) < 0) return nullptr;
  struct ucred peer {};
  socklen_t len = sizeof peer;
  const int fd = sd.get_fd(bus.get());
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return nullptr;
  if (peer.uid != ::getuid() && peer.uid != 0) return nullptr;
  return bus;
}

class UserManagerEnvironment final : public ManagerEnvironment {
 public:
  Result<std::vector<std::string>> read() override {
    const SdBus& sd = sd_bus();
    if (!sd.failure.empty()) return fail(fmt::format("libsystemd could not be loaded: {}", sd.failure));
    Bus bus = private_socket(sd);
    if (!bus) {
      ::sd_bus* raw = nullptr;
      if (int r = sd.open_user(&raw); r < 0) {
        return fail(os_error(-r).context("could not reach the user's service manager"));
      }
      bus.reset(raw);
    }
    (void)sd.set_method_call_timeout(bus.get(), kCallTimeoutUsec);
    ::sd_bus_error error = SD_BUS_ERROR_NULL;
    char** strv = nullptr;
    const int r = sd.get_property_strv(bus.get(), "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", "Environment", &error, &strv);
    if (r < 0) {
      std::string why = error.message != nullptr ? error.message : os_error_text(-r);
      sd.error_free(&error);
      return fail(Error(std::move(why)).context("reading the user's service manager's environment"));
    }
    std::vector<std::string> entries;
    for (char** at = strv; at != nullptr && *at != nullptr; ++at) {
      entries.emplace_back(*at);
      std::free(*at);
    }
    std::free(static_cast<void*>(strv));
    return entries;
  }
};

}  // namespace

std::unique_ptr<ManagerEnvironment> user_manager_environment() { return std::make_unique<UserManagerEnvironment>(); }

}  // namespace korvan::platform
