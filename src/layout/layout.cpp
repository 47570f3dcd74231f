#include "layout/layout.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "build_config.h"
#include "layout/system.h"

namespace korvan::layout {

namespace {

// -1: no test override; otherwise the Kind to answer.
std::atomic<int> g_override{-1};

std::string with_prefix(std::string_view prefix, std::string_view suffix) {
  std::string s(prefix);
  s += suffix;
  return s;
}

}  // namespace

Layout Layout::for_exe_name(std::string_view file_name) {
  constexpr std::string_view kPrefix = "korvan-";
  if (file_name.size() < kPrefix.size()) return Legacy;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = file_name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return Legacy;
  }
  return Current;
}

std::optional<std::filesystem::path> running_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

namespace {
std::mutex g_launch_mu;
std::optional<std::filesystem::path> g_launch_path;
bool g_launch_recorded = false;
}  // namespace

void record_launch_path() {
  std::lock_guard lock(g_launch_mu);
  if (g_launch_recorded) return;
  g_launch_path = running_executable();
  g_launch_recorded = true;
}

std::optional<std::filesystem::path> launch_path() {
  {
    std::lock_guard lock(g_launch_mu);
    if (g_launch_recorded) return g_launch_path;
  }
  return running_executable();
}

Layout layout_for_exe_path(const std::optional<std::filesystem::path>& exe) {
  if (!exe) return Layout::Legacy;
  auto name = exe->filename();
  if (name.empty()) return Layout::Legacy;
  // The name is judged as text with invalid UTF-8 replaced by U+FFFD. The replacement never
  // touches a valid ASCII prefix and never produces the ASCII bytes of "korvan-", so judging the
  // raw bytes gives the same answer.
  return Layout::for_exe_name(name.native());
}

Layout LayoutCell::get() {
  std::call_once(once_, [this] { value_ = layout_for_exe_path(source_()); });
  return value_;
}

Layout Layout::current() {
  int forced = g_override.load(std::memory_order_acquire);
  if (forced >= 0) return Layout(static_cast<Kind>(forced));
  static LayoutCell cell(running_executable);
  return cell.get();
}

std::string_view Layout::word() const { return is_current() ? "korvan" : "quillmar"; }

std::string_view Layout::agent_program() const { return is_current() ? "korvan-agent" : "quillmar-agent"; }

std::string_view Layout::session_helper_program() const {
  return is_current() ? "korvan-session-helper" : "quillmar-session-helper";
}

std::filesystem::path Layout::settings_dir() const {
  return system_path(is_current() ? "/etc/korvan" : "/etc/quillmar");
}

std::filesystem::path Layout::settings_file() const { return settings_dir() / "agent.conf"; }

std::vector<std::filesystem::path> Layout::data_dir_settings_files() const {
  if (is_current()) return {system_path("/etc/korvan/agent.conf")};
  return {system_path("/Library/Application Support/Quillmar/agent.conf"), system_path("/etc/quillmar/agent.env")};
}

std::string_view Layout::data_folder_name() const { return word(); }

std::filesystem::path Layout::install_data_dir() const {
  return system_path(is_current() ? "/var/lib/korvan" : "/var/lib/quillmar");
}

std::filesystem::path Layout::install_log_dir() const {
  return system_path(is_current() ? "/var/log/korvan" : "/var/log/quillmar");
}

std::string Layout::service_account() const {
  if (auto name = service_account_override()) return *name;
  return is_current() ? "_korvan" : "_quillmar";
}

std::string_view Layout::label_prefix() const {
  return is_current() ? build::kLabelPrefix : build::kLegacyLabelPrefix;
}

std::string Layout::service_label() const { return with_prefix(label_prefix(), ".agent"); }
std::string Layout::session_helper_label() const { return with_prefix(label_prefix(), ".session-helper"); }
std::string Layout::host_ui_label() const { return with_prefix(label_prefix(), ".host-ui"); }
std::string Layout::update_job_label() const { return with_prefix(label_prefix(), ".agent-update"); }

std::filesystem::path Layout::runtime_dir() const {
  return system_path(is_current() ? "/run/korvan" : "/run/quillmar");
}

std::filesystem::path Layout::update_staging_dir() const { return install_data_dir() / "updates"; }

std::string Layout::write_probe_name() const { return fmt::format(".{}-write-probe", word()); }

std::string Layout::helper_log_folder() const { return fmt::format("{}-logs", word()); }

namespace testing {

ScopedLayout::ScopedLayout(Layout layout) { g_override.store(layout.kind(), std::memory_order_release); }
ScopedLayout::~ScopedLayout() { g_override.store(-1, std::memory_order_release); }

}  // namespace testing
}  // namespace korvan::layout
