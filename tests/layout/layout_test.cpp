#include "layout/layout.h"

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_config.h"
#include "layout/system.h"

namespace korvan::layout {
namespace {

using ::testing::ElementsAre;

struct NameCase {
  std::string name;
  Layout expected;
};

TEST(LayoutRule, ExeNamesToLayouts) {
  const std::vector<NameCase> cases = {
      {"korvan-agent", Layout::Current},
      {"KORVAN-AGENT", Layout::Current},
      {"Korvan-Agent", Layout::Current},
      {"korvan-session-helper", Layout::Current},
      {"korvan-", Layout::Current},
      {"KoRvAn-", Layout::Current},
      {"korvan", Layout::Legacy},
      {"korvan_agent", Layout::Legacy},
      {"korvanagent", Layout::Legacy},
      {"korva", Layout::Legacy},
      {"", Layout::Legacy},
      {"quillmar-agent", Layout::Legacy},
      {"xkorvan-agent", Layout::Legacy},
      {" korvan-agent", Layout::Legacy},
      // A non-ASCII letter never stands for an ASCII one.
      {"\xc3\x9aorvan-agent", Layout::Legacy},
      // Bytes that are not UTF-8 after the prefix do not matter...
      {"korvan-\xff\xfe", Layout::Current},
      // ... and before it they are never "korvan-".
      {"\xffkorvan-agent", Layout::Legacy},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Layout::for_exe_name(c.name), c.expected) << c.name;
  }
}

TEST(LayoutRule, ExePathUsesLastComponent) {
  EXPECT_EQ(layout_for_exe_path(std::filesystem::path("/usr/local/bin/korvan-agent")), Layout::Current);
  EXPECT_EQ(layout_for_exe_path(std::filesystem::path("/opt/korvan-agent/quillmar-agent")), Layout::Legacy);
  EXPECT_EQ(layout_for_exe_path(std::filesystem::path("/usr/bin/KORVAN-agent\xff")), Layout::Current);
  EXPECT_EQ(layout_for_exe_path(std::filesystem::path("/")), Layout::Legacy);
  EXPECT_EQ(layout_for_exe_path(std::nullopt), Layout::Legacy);
}

TEST(LayoutCurrent, TestProgramRunsInCurrentLayout) {
  // This program is named korvan-test-layout.
  ASSERT_TRUE(running_executable().has_value());
  EXPECT_EQ(Layout::current(), Layout::Current);
  EXPECT_EQ(Layout::current(), Layout::current());
}

TEST(LayoutCurrent, DecidedOnceUnderConcurrentFirstCalls) {
  std::atomic<int> asked{0};
  LayoutCell cell([&]() -> std::optional<std::filesystem::path> {
    asked.fetch_add(1);
    std::this_thread::yield();
    return std::filesystem::path("/x/korvan-agent");
  });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::vector<Layout> seen(8, Layout::Legacy);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) {
      }
      seen[i] = cell.get();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(asked.load(), 1);
  for (auto l : seen) EXPECT_EQ(l, Layout::Current);
  EXPECT_EQ(cell.get(), Layout::Current);
  EXPECT_EQ(asked.load(), 1);
}

TEST(LayoutCurrent, UnknownExecutableGivesLegacy) {
  LayoutCell cell([]() -> std::optional<std::filesystem::path> { return std::nullopt; });
  EXPECT_EQ(cell.get(), Layout::Legacy);
}

TEST(LayoutCurrent, TestOverrideAndRestore) {
  {
    testing::ScopedLayout forced(Layout::Legacy);
    EXPECT_EQ(Layout::current(), Layout::Legacy);
  }
  EXPECT_EQ(Layout::current(), Layout::Current);
}

// The Linux column of the layout table, both layouts in one table: every name a later feature
// takes from the layout.
TEST(LayoutNames, LinuxTable) {
  struct Row {
    std::string what;
    std::function<std::string(Layout)> name;
    std::string current;
    std::string legacy;
  };
  const std::string prefix(build::kLabelPrefix);
  const std::string legacy_prefix(build::kLegacyLabelPrefix);
  auto path = [](std::filesystem::path (Layout::*f)() const) {
    return [f](Layout l) { return (l.*f)().string(); };
  };
  auto text = [](auto f) { return [f](Layout l) { return std::string((l.*f)()); }; };
  const std::vector<Row> rows = {
      {"agent program", text(&Layout::agent_program), "korvan-agent", "quillmar-agent"},
      {"session helper program", text(&Layout::session_helper_program), "korvan-session-helper",
       "quillmar-session-helper"},
      {"settings directory", path(&Layout::settings_dir), "/etc/korvan", "/etc/quillmar"},
      {"settings file", path(&Layout::settings_file), "/etc/korvan/agent.conf", "/etc/quillmar/agent.conf"},
      {"per-user data folder", text(&Layout::data_folder_name), "korvan", "quillmar"},
      {"data directory", path(&Layout::install_data_dir), "/var/lib/korvan", "/var/lib/quillmar"},
      {"log directory", path(&Layout::install_log_dir), "/var/log/korvan", "/var/log/quillmar"},
      {"runtime directory", path(&Layout::runtime_dir), "/run/korvan", "/run/quillmar"},
      {"update staging", path(&Layout::update_staging_dir), "/var/lib/korvan/updates", "/var/lib/quillmar/updates"},
      {"service account", text(&Layout::service_account), "_korvan", "_quillmar"},
      {"service label", text(&Layout::service_label), prefix + ".agent", legacy_prefix + ".agent"},
      {"session helper label", text(&Layout::session_helper_label), prefix + ".session-helper",
       legacy_prefix + ".session-helper"},
      {"host window label", text(&Layout::host_ui_label), prefix + ".host-ui", legacy_prefix + ".host-ui"},
      {"update job label", text(&Layout::update_job_label), prefix + ".agent-update", legacy_prefix + ".agent-update"},
      {"write probe", text(&Layout::write_probe_name), ".korvan-write-probe", ".quillmar-write-probe"},
      {"helper log folder", text(&Layout::helper_log_folder), "korvan-logs", "quillmar-logs"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.name(Layout::Current), row.current) << row.what;
    EXPECT_EQ(row.name(Layout::Legacy), row.legacy) << row.what;
  }
  // The one row whose columns differ in more than the word: the legacy layout keeps its two
  // search files (harmless where they do not exist).
  EXPECT_THAT(Layout(Layout::Current).data_dir_settings_files(), ElementsAre("/etc/korvan/agent.conf"));
  EXPECT_THAT(Layout(Layout::Legacy).data_dir_settings_files(),
              ElementsAre("/Library/Application Support/Quillmar/agent.conf", "/etc/quillmar/agent.env"));
  EXPECT_EQ(Layout(Layout::Legacy).other(), Layout::Current);
}

TEST(LayoutNames, SystemRootAndAccountCanBeMovedForTests) {
  {
    testing::ScopedSystem sys("/tmp/root", "nobody");
    EXPECT_EQ(Layout(Layout::Current).settings_file(), "/tmp/root/etc/korvan/agent.conf");
    EXPECT_EQ(Layout(Layout::Legacy).data_dir_settings_files().front(),
              "/tmp/root/Library/Application Support/Quillmar/agent.conf");
    EXPECT_EQ(Layout(Layout::Current).service_account(), "nobody");
    EXPECT_EQ(system_path("/var/lib/korvan"), "/tmp/root/var/lib/korvan");
    EXPECT_EQ(Layout(Layout::Current).update_staging_dir(), "/tmp/root/var/lib/korvan/updates");
  }
  EXPECT_EQ(Layout(Layout::Current).settings_file(), "/etc/korvan/agent.conf");
  EXPECT_EQ(Layout(Layout::Current).service_account(), "_korvan");
}

}  // namespace
}  // namespace korvan::layout
