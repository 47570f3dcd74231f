#include "layout/layout.h"

#include <atomic>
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

TEST(LayoutNames, CurrentColumn) {
  Layout l = Layout::Current;
  EXPECT_EQ(l.agent_program(), "korvan-agent");
  EXPECT_EQ(l.session_helper_program(), "korvan-session-helper");
  EXPECT_EQ(l.settings_dir(), "/etc/korvan");
  EXPECT_EQ(l.settings_file(), "/etc/korvan/agent.conf");
  EXPECT_THAT(l.data_dir_settings_files(), ElementsAre("/etc/korvan/agent.conf"));
  EXPECT_EQ(l.data_folder_name(), "korvan");
  EXPECT_EQ(l.install_data_dir(), "/var/db/korvan");
  EXPECT_EQ(l.install_log_dir(), "/var/log/korvan");
  EXPECT_EQ(l.service_account(), "_korvan");
  EXPECT_EQ(l.update_job_plist(), std::string("/Library/LaunchDaemons/") + std::string(build::kLabelPrefix) +
                                      ".agent-update.plist");
  EXPECT_EQ(l.service_label(), std::string(build::kLabelPrefix) + ".agent");
  EXPECT_EQ(l.session_helper_label(), std::string(build::kLabelPrefix) + ".session-helper");
  EXPECT_EQ(l.host_ui_plist(),
            std::string("/Library/LaunchAgents/") + std::string(build::kLabelPrefix) + ".host-ui.plist");
  EXPECT_EQ(l.runtime_dir(), "/usr/local/var/run/korvan");
  EXPECT_EQ(l.update_staging_dir(), "/private/var/db/korvan/updates");
  EXPECT_EQ(l.write_probe_name(), ".korvan-write-probe");
  EXPECT_EQ(l.helper_log_folder(), "korvan-logs");
}

TEST(LayoutNames, LegacyColumn) {
  Layout l = Layout::Legacy;
  EXPECT_EQ(l.agent_program(), "quillmar-agent");
  EXPECT_EQ(l.session_helper_program(), "quillmar-session-helper");
  EXPECT_EQ(l.settings_dir(), "/etc/quillmar");
  EXPECT_EQ(l.settings_file(), "/etc/quillmar/agent.conf");
  EXPECT_THAT(l.data_dir_settings_files(),
              ElementsAre("/Library/Application Support/Quillmar/agent.conf", "/etc/quillmar/agent.env"));
  EXPECT_EQ(l.data_folder_name(), "quillmar");
  EXPECT_EQ(l.install_data_dir(), "/var/db/quillmar");
  EXPECT_EQ(l.install_log_dir(), "/var/log/quillmar");
  EXPECT_EQ(l.service_account(), "_quillmar");
  EXPECT_EQ(l.update_job_plist(), std::string("/Library/LaunchDaemons/") + std::string(build::kLegacyLabelPrefix) +
                                      ".agent-update.plist");
  EXPECT_EQ(l.service_label(), std::string(build::kLegacyLabelPrefix) + ".agent");
  EXPECT_EQ(l.host_ui_label(), std::string(build::kLegacyLabelPrefix) + ".host-ui");
  EXPECT_EQ(l.runtime_dir(), "/usr/local/var/run/quillmar");
  EXPECT_EQ(l.update_staging_dir(), "/private/var/db/quillmar/updates");
  EXPECT_EQ(l.write_probe_name(), ".quillmar-write-probe");
  EXPECT_EQ(l.helper_log_folder(), "quillmar-logs");
  EXPECT_EQ(l.other(), Layout::Current);
}

TEST(LayoutNames, SystemRootAndAccountCanBeMovedForTests) {
  {
    testing::ScopedSystem sys("/tmp/root", "nobody");
    EXPECT_EQ(Layout(Layout::Current).settings_file(), "/tmp/root/etc/korvan/agent.conf");
    EXPECT_EQ(Layout(Layout::Legacy).data_dir_settings_files().front(),
              "/tmp/root/Library/Application Support/Quillmar/agent.conf");
    EXPECT_EQ(Layout(Layout::Current).service_account(), "nobody");
    EXPECT_EQ(system_path("/var/db/korvan"), "/tmp/root/var/db/korvan");
  }
  EXPECT_EQ(Layout(Layout::Current).settings_file(), "/etc/korvan/agent.conf");
  EXPECT_EQ(Layout(Layout::Current).service_account(), "_korvan");
}

}  // namespace
}  // namespace korvan::layout
