#include <dlfcn.h>
#include <pwd.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/console_user.h"

namespace korvan::platform {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

std::mutex& provider_mutex() {
  static std::mutex mu;
  return mu;
}

ConsoleUserProvider& provider() {
  static ConsoleUserProvider p;
  return p;
}

std::optional<std::string> user_name(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_name == nullptr ||
      pw.pw_name[0] == '\0')
    return std::nullopt;
  return std::string(pw.pw_name);
}

// The two sd-login calls, from libsystemd loaded on first use: linked, it and the libraries it
// brings (compression, gcrypt, capabilities) were loaded at every start of the agent for a
// question asked only by features that run much later. Null when the library cannot be loaded,
// which reads as "no console user".
struct SdLogin {
  decltype(&::sd_seat_get_active) seat_get_active = nullptr;
  decltype(&::sd_session_get_class) session_get_class = nullptr;
};

const SdLogin* sd_login() {
  static const SdLogin* loaded = []() -> const SdLogin* {
    void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    static SdLogin lib;
    lib.seat_get_active = reinterpret_cast<decltype(lib.seat_get_active)>(::dlsym(handle, "sd_seat_get_active"));
    lib.session_get_class = reinterpret_cast<decltype(lib.session_get_class)>(::dlsym(handle, "sd_session_get_class"));
    if (lib.seat_get_active == nullptr || lib.session_get_class == nullptr) return nullptr;
    return &lib;
  }();
  return loaded;
}

}  // namespace

std::optional<ConsoleUser> logind_console_user() {
  const SdLogin* sd = sd_login();
  if (sd == nullptr) return std::nullopt;
  char* raw_session = nullptr;
  uid_t uid = 0;
  // Fails (negative) when logind keeps no state: it does not run, or seat0 has no session.
  if (sd->seat_get_active("seat0", &raw_session, &uid) < 0 || raw_session == nullptr) {
    std::free(raw_session);
    return std::nullopt;
  }
  CString session(raw_session);
  char* raw_class = nullptr;
  if (sd->session_get_class(session.get(), &raw_class) < 0 || raw_class == nullptr) {
    std::free(raw_class);
    return std::nullopt;
  }
  CString session_class(raw_class);
  // A greeter's session belongs to the display manager's account, not to a person.
  if (std::string_view(session_class.get()) != "user") return std::nullopt;
  auto name = user_name(uid);
  if (!name) return std::nullopt;
  return ConsoleUser{.uid = uid, .name = std::move(*name)};
}

std::optional<ConsoleUser> console_user() {
  ConsoleUserProvider p;
  {
    std::lock_guard lock(provider_mutex());
    p = provider();
  }
  if (p) return p();
  return logind_console_user();
}

namespace testing {

ScopedConsoleUser::ScopedConsoleUser(ConsoleUserProvider p) {
  std::lock_guard lock(provider_mutex());
  provider() = std::move(p);
}

ScopedConsoleUser::~ScopedConsoleUser() {
  std::lock_guard lock(provider_mutex());
  provider() = nullptr;
}

}  // namespace testing
}  // namespace korvan::platform
