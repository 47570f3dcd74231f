#include "screen/session_host.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace korvan::screen::session_host {

namespace {

std::string current_user_name() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return "Unknown";
  }
  return found->pw_name;
}

}  // namespace

std::string SessionPlacement::text() const {
  if (kind == Service) return "Session 0 (service; no desktop access)";
  return fmt::format("interactive session {}", session);
}

SessionPlacement placement_for(std::string_view user_name, layout::Layout layout) {
  if (text::ascii_lower(user_name) == layout.service_account()) return {SessionPlacement::Service, 0};
  return {SessionPlacement::Interactive, 0};
}

SessionPlacement placement() { return placement_for(current_user_name(), layout::Layout::current()); }

}  // namespace korvan::screen::session_host
