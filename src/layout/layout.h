// The install layout of the running program: `Current` (the korvan names) or `Legacy` (the
// quillmar names of the product's earlier name).
//
// A process decides its layout once, from the file name of its own executable, and takes every
// name that differs between the two layouts from that decision. Callers never keep a layout of
// their own and never read a setting for it: they call Layout::current() when they build a name.
//
//   auto conf = layout::Layout::current().settings_file();   // "/etc/korvan/agent.conf"
//   if (layout::Layout::for_exe_name(name) == layout::Layout::Current) ...
//
// Absolute paths are formed under layout::system_path() (system.h), so tests can move them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvan::layout {

class Layout {
 public:
  enum Kind : uint8_t { Current, Legacy };

  constexpr Layout(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose

  // The rule for any file name: ASCII-lower-cased, a name beginning with "korvan-" is Current,
  // every other name Legacy. Pure.
  static Layout for_exe_name(std::string_view file_name);

  // The process-wide layout, decided on first use from the running executable's file name
  // (Legacy when that cannot be found). Any thread, any time; the executable path is asked for
  // once, concurrent first callers wait for that one decision, later calls read a stored value.
  static Layout current();

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_current() const { return kind_ == Current; }
  // The layout this one is not.
  constexpr Layout other() const { return kind_ == Current ? Legacy : Current; }
  friend constexpr bool operator==(Layout a, Layout b) { return a.kind_ == b.kind_; }
  friend constexpr bool operator==(Layout a, Kind b) { return a.kind_ == b; }

  // "korvan" or "quillmar".
  std::string_view word() const;

  // Program names in messages, help and version texts: "korvan-agent",
  // "korvan-session-helper".
  std::string_view agent_program() const;
  std::string_view session_helper_program() const;

  // The settings directory "/etc/korvan" and the settings file "/etc/korvan/agent.conf" (the
  // file `configure` edits by default and the enrolment step writes).
  std::filesystem::path settings_dir() const;
  std::filesystem::path settings_file() const;
  // The settings files searched for the data directory, in order: "/etc/korvan/agent.conf";
  // legacy "/Library/Application Support/Quillmar/agent.conf" then "/etc/quillmar/agent.env".
  std::vector<std::filesystem::path> data_dir_settings_files() const;

  // Folder name of the per-user default data directory ("$XDG_DATA_HOME/korvan"): "korvan".
  std::string_view data_folder_name() const;
  // Installation defaults that `configure` writes: "/var/lib/korvan" and "/var/log/korvan".
  std::filesystem::path install_data_dir() const;
  std::filesystem::path install_log_dir() const;

  // The service account and the group of the same name: "_korvan" (or the test override).
  std::string service_account() const;

  // Label prefix of the service manager's jobs: the setting LABEL_PREFIX, legacy
  // LEGACY_LABEL_PREFIX.
  std::string_view label_prefix() const;
  // "{prefix}.agent", "{prefix}.session-helper", "{prefix}.host-ui", "{prefix}.agent-update".
  // The systemd unit names are formed from these by unit_name() (units.h).
  std::string service_label() const;
  std::string session_helper_label() const;
  std::string host_ui_label() const;
  std::string update_job_label() const;

  // Runtime directory of the local sockets: "/run/korvan".
  std::filesystem::path runtime_dir() const;
  // Root staging directory of self-update: "/var/lib/korvan/updates".
  std::filesystem::path update_staging_dir() const;
  // The write-probe file self-update places beside the running program: ".korvan-write-probe".
  std::string write_probe_name() const;
  // Log folder of the session-helper pipe mode, under the system's temporary directory:
  // "korvan-logs".
  std::string helper_log_folder() const;

 private:
  Kind kind_;
};

// A layout decided once from a source of the executable's path. Layout::current() uses one with
// the operating system's answer; tests build their own to watch the source being asked once.
class LayoutCell {
 public:
  using ExePathSource = std::function<std::optional<std::filesystem::path>()>;
  explicit LayoutCell(ExePathSource source) : source_(std::move(source)) {}
  Layout get();

 private:
  ExePathSource source_;
  std::once_flag once_;
  Layout value_ = Layout::Legacy;
};

// The layout the rule gives for an executable path: its last component, converted to text with
// invalid UTF-8 replaced by U+FFFD, through for_exe_name; Legacy without a path or file name.
Layout layout_for_exe_path(const std::optional<std::filesystem::path>& exe);

// The running executable's path as the operating system reports it, or none.
std::optional<std::filesystem::path> running_executable();

// The path the program was started from. /proc/self/exe follows the file when it is renamed
// (as a self-update moves the running binary aside), so the program entry records the path once,
// before anything can move it; until then this asks running_executable(). Any thread.
void record_launch_path();
std::optional<std::filesystem::path> launch_path();

namespace testing {

// Makes Layout::current() answer `layout` while it lives (for tests of layout-dependent code in
// the other layout). Not nestable.
class ScopedLayout {
 public:
  explicit ScopedLayout(Layout layout);
  ~ScopedLayout();
  ScopedLayout(const ScopedLayout&) = delete;
  ScopedLayout& operator=(const ScopedLayout&) = delete;
};

}  // namespace testing
}  // namespace korvan::layout
