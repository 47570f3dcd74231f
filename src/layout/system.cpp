#include "layout/system.h"

#include <mutex>

namespace korvan::layout {

namespace {

struct SystemState {
  std::mutex mu;
  std::filesystem::path root = "/";
  std::optional<std::string> service_account;
};

SystemState& state() {
  static SystemState s;
  return s;
}

}  // namespace

std::filesystem::path system_root() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.root;
}

std::filesystem::path system_path(std::string_view absolute) {
  auto root = system_root();
  if (root == "/") return std::filesystem::path(absolute);
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return root / std::filesystem::path(absolute);
}

std::optional<std::string> service_account_override() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.service_account;
}

namespace testing {

ScopedSystem::ScopedSystem(std::filesystem::path root, std::optional<std::string> service_account) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.root = std::move(root);
  s.service_account = std::move(service_account);
}

ScopedSystem::~ScopedSystem() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.root = "/";
  s.service_account.reset();
}

}  // namespace testing
}  // namespace korvan::layout
