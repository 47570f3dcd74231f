#include "metrics/collector.h"

#include <gtest/gtest.h>

#include "quillmar.pb.h"
#include "support/metrics/fake_system_info.h"

namespace korvan::metrics::collector {
namespace {

using metrics::testing::FakeSystem;
using metrics::testing::make_fake;

class Collector : public ::testing::Test {
 protected:
  std::shared_ptr<FakeSystem> fake = std::make_shared<FakeSystem>();
};

TEST_F(Collector, MapsEveryFigureOntoTheMessage) {
  fake->cpu_usage = 37.5f;
  fake->cpu_usages = {10.0f, 65.0f, 0.5f};
  fake->memory = {3 * 1024, 1024, 2 * 1024};
  fake->disks = {{"/", "apfs", 1000, 250, 1}, {"/Volumes/Data", "exfat", 4000, 1000, 2}};
  fake->interfaces = {{"en0", 1, 2, 3, 4}, {"lo0", 50, 50, 5, 5}};
  fake->uptime = 86'400;
  MetricsCollector collector(make_fake(fake));

  quillmar::SystemMetrics m = collector.collect();

  ASSERT_TRUE(m.has_cpu());
  EXPECT_EQ(m.cpu().usage_percent(), 37.5f);
  EXPECT_EQ(m.cpu().core_count(), 3u);
  EXPECT_EQ(std::vector<float>(m.cpu().per_core_usage().begin(), m.cpu().per_core_usage().end()),
            (std::vector<float>{10.0f, 65.0f, 0.5f}));

  ASSERT_TRUE(m.has_memory());
  EXPECT_EQ(m.memory().total_bytes(), 3u * 1024);
  EXPECT_EQ(m.memory().used_bytes(), 1024u);  // as the facility reports it
  EXPECT_EQ(m.memory().available_bytes(), 2u * 1024);
  EXPECT_EQ(m.memory().usage_percent(), 1024.0f / 3072.0f * 100.0f);

  ASSERT_EQ(m.disks_size(), 2);
  EXPECT_EQ(m.disks(0).mount_point(), "/");
  EXPECT_EQ(m.disks(0).filesystem_type(), "apfs");
  EXPECT_EQ(m.disks(0).total_bytes(), 1000u);
  EXPECT_EQ(m.disks(0).used_bytes(), 750u);
  EXPECT_EQ(m.disks(0).available_bytes(), 250u);
  EXPECT_EQ(m.disks(0).usage_percent(), 75.0f);
  EXPECT_EQ(m.disks(1).mount_point(), "/Volumes/Data");
  EXPECT_EQ(m.disks(1).usage_percent(), 75.0f);

  ASSERT_EQ(m.networks_size(), 2);
  EXPECT_EQ(m.networks(0).interface_name(), "en0");
  EXPECT_EQ(m.networks(0).bytes_sent(), 1u);
  EXPECT_EQ(m.networks(0).bytes_received(), 2u);
  EXPECT_EQ(m.networks(0).packets_sent(), 3u);
  EXPECT_EQ(m.networks(0).packets_received(), 4u);
  EXPECT_EQ(m.networks(1).interface_name(), "lo0");  // loopback is not filtered out

  EXPECT_EQ(m.uptime_seconds(), 86'400u);
  EXPECT_EQ(m.hostname(), "test-host");
  EXPECT_EQ(m.os_name(), "Darwin");
  EXPECT_EQ(m.os_version(), "14.5");
}

TEST_F(Collector, DiskArithmetic) {
  struct Case {
    uint64_t total, available, used;
    float percent;
  };
  const std::vector<Case> cases = {
      // Divided first, then multiplied, in 32-bit floats: 0.6f × 100 is 60.000004, not 60.
      {100, 40, 60, 60.0f / 100.0f * 100.0f},
      {100, 100, 0, 0.0f},
      {100, 0, 100, 100.0f},
      {100, 150, 0, 0.0f},  // more available than the total: saturates at 0
      {0, 0, 0, 0.0f},      // a total of 0 is 0 percent, not a division failure
      {0, 10, 0, 0.0f},
      {3, 2, 1, 1.0f / 3.0f * 100.0f},  // computed in 32-bit floating point
      {UINT64_MAX, 1, UINT64_MAX - 1, static_cast<float>(UINT64_MAX - 1) / static_cast<float>(UINT64_MAX) * 100.0f},
  };
  for (const Case& c : cases) fake->disks.push_back(Disk{"/d" + std::to_string(fake->disks.size()), "x", c.total, c.available});
  MetricsCollector collector(make_fake(fake));
  quillmar::SystemMetrics m = collector.collect();
  ASSERT_EQ(m.disks_size(), static_cast<int>(cases.size()));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<uint64_t>(m.disks(i).used_bytes()), cases[i].used);
    EXPECT_EQ(m.disks(i).usage_percent(), cases[i].percent);
  }
}

TEST_F(Collector, MemoryTotalOfZeroIsZeroPercent) {
  fake->memory = {0, 0, 0};
  MetricsCollector collector(make_fake(fake));
  quillmar::SystemMetrics m = collector.collect();
  ASSERT_TRUE(m.has_memory());
  ASSERT_TRUE(m.has_cpu());  // always present, even with no processor figures
  EXPECT_EQ(m.memory().usage_percent(), 0.0f);
  EXPECT_EQ(m.cpu().core_count(), 0u);
}

TEST_F(Collector, ListsAreTakenOnceAndVanishedEntriesKeepTheirLastFigures) {
  fake->disks = {{"/", "apfs", 1000, 500}, {"/Volumes/USB", "msdos", 64, 32}};
  fake->interfaces = {{"en0", 10, 10, 1, 1}, {"utun3", 7, 7, 7, 7}};
  MetricsCollector collector(make_fake(fake));
  quillmar::SystemMetrics first = collector.collect();

  // The USB disk is unmounted, a new volume appears; the VPN interface goes away, a new one
  // comes up; the figures of what stayed move on.
  fake->disks = {{"/", "apfs", 1000, 400}, {"/Volumes/New", "apfs", 5, 5}};
  fake->interfaces = {{"en0", 20, 30, 2, 3}, {"bridge0", 1, 1, 1, 1}};
  quillmar::SystemMetrics second = collector.collect();

  ASSERT_EQ(second.disks_size(), 2);
  EXPECT_EQ(second.disks(0).available_bytes(), 400u);
  EXPECT_EQ(second.disks(0).used_bytes(), 600u);
  EXPECT_EQ(second.disks(1).mount_point(), "/Volumes/USB");
  EXPECT_EQ(second.disks(1).available_bytes(), 32u);
  EXPECT_EQ(second.disks(1).used_bytes(), 32u);

  ASSERT_EQ(second.networks_size(), 2);
  EXPECT_EQ(second.networks(0).bytes_received(), 30u);  // running totals, not differences
  EXPECT_EQ(second.networks(1).interface_name(), "utun3");
  EXPECT_EQ(second.networks(1).bytes_sent(), 7u);

  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "list_disks"), 1);
  EXPECT_EQ(std::count(fake->calls.begin(), fake->calls.end(), "list_interfaces"), 1);
}

TEST_F(Collector, CreationListsThenEachCollectRefreshesBeforeReading) {
  MetricsCollector collector(make_fake(fake));
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"list_disks", "list_interfaces"}));
  fake->calls.clear();
  (void)collector.collect();
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"refresh_cpu", "refresh_memory", "refresh_disks",
                                                   "refresh_interfaces", "host_name", "os_name", "os_version",
                                                   "uptime"}));
}

TEST_F(Collector, AbsentTextsAreUnknownAndPathsAreMadeValidText) {
  fake->host_name = std::nullopt;
  fake->os_name = std::nullopt;
  fake->os_version = std::nullopt;
  fake->disks = {{"/Volumes/Caf\xe9", "ex\xff" "fat", 10, 5}};
  MetricsCollector collector(make_fake(fake));
  quillmar::SystemMetrics m = collector.collect();
  EXPECT_EQ(m.hostname(), "unknown");
  EXPECT_EQ(m.os_name(), "unknown");
  EXPECT_EQ(m.os_version(), "unknown");
  ASSERT_EQ(m.disks_size(), 1);
  EXPECT_EQ(m.disks(0).mount_point(), "/Volumes/Caf\xef\xbf\xbd");
  EXPECT_EQ(m.disks(0).filesystem_type(), "ex\xef\xbf\xbd" "fat");
}

TEST_F(Collector, ReusedMessageMatchesAFreshOne) {
  fake->cpu_usages = {1.0f, 2.0f};
  fake->disks = {{"/", "apfs", 10, 5}};
  fake->interfaces = {{"en0", 1, 1, 1, 1}};
  MetricsCollector collector(make_fake(fake));
  quillmar::SystemMetrics kept;
  collector.collect_into(kept);
  fake->cpu_usages = {3.0f, 4.0f};
  fake->host_name = "renamed";
  collector.collect_into(kept);
  quillmar::SystemMetrics fresh = collector.collect();
  EXPECT_EQ(kept.SerializeAsString(), fresh.SerializeAsString());
  EXPECT_EQ(kept.cpu().per_core_usage_size(), 2);
  EXPECT_EQ(kept.hostname(), "renamed");
}

TEST(CollectorSmoke, ThisMachine) {
  MetricsCollector collector;
  quillmar::SystemMetrics first = collector.collect();
  quillmar::SystemMetrics m = collector.collect();
  EXPECT_GE(m.cpu().core_count(), 1u);
  EXPECT_EQ(m.cpu().per_core_usage_size(), static_cast<int>(m.cpu().core_count()));
  EXPECT_GE(m.cpu().usage_percent(), 0.0f);
  EXPECT_LE(m.cpu().usage_percent(), 100.0f);
  EXPECT_GT(m.memory().total_bytes(), 0u);
  EXPECT_LE(m.memory().used_bytes(), m.memory().total_bytes());
  EXPECT_GT(m.memory().usage_percent(), 0.0f);
  for (const auto& d : m.disks()) {
    EXPECT_LE(d.used_bytes(), d.total_bytes()) << d.mount_point();
  }
  bool loopback = false;
  for (const auto& n : m.networks()) loopback = loopback || n.interface_name() == "lo";
  EXPECT_TRUE(loopback);
  EXPECT_NE(m.hostname(), "unknown");
  EXPECT_EQ(m.os_name(), "Linux");
  EXPECT_GT(m.uptime_seconds(), 0u);
  EXPECT_GE(m.uptime_seconds(), first.uptime_seconds());
}

}  // namespace
}  // namespace korvan::metrics::collector
