// Where the installation's fixed system locations live, and the name of the account the
// service runs as.
//
// Every absolute system path of the installation (/etc/korvan, /var/lib/korvan,
// /etc/systemd/system, /run/korvan, ...) is formed with system_path(), and the
// service account name comes from service_account_override() before the layout's own name.
// The product never changes either: the root is "/" and there is no override, so
// system_path("/etc/korvan") is "/etc/korvan". Tests point both at a temporary directory and an
// account that exists on the test machine with testing::ScopedSystem:
//
//   layout::testing::ScopedSystem sys(tmp.path(), "nobody");
//   Layout::current().settings_dir();   // tmp/etc/korvan
//   Layout::current().service_account(); // "nobody"
//
// Thread-safe: reads take a short lock and return copies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::layout {

// `absolute` (which begins with "/") under the system root.
std::filesystem::path system_path(std::string_view absolute);

// The system root: "/" in the product.
std::filesystem::path system_root();

// An account name that replaces the layout's service account, or none (the product).
std::optional<std::string> service_account_override();

namespace testing {

// Points the system root (and, when given, the service account) elsewhere while it lives.
// Not nestable; meant for one test at a time.
class ScopedSystem {
 public:
  explicit ScopedSystem(std::filesystem::path root, std::optional<std::string> service_account = std::nullopt);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;
};

}  // namespace testing
}  // namespace korvan::layout
