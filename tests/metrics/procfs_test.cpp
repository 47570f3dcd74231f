#include "metrics/system_info_impl.h"

#include <gtest/gtest.h>

namespace korvan::metrics::procfs {
namespace {

TEST(ParseStat, ReadsOverallAndEachProcessorInOrder) {
  const char* text =
      "cpu  100 20 30 400 50 6 7 8 99 99\n"
      "cpu0 60 10 10 200 20 3 4 4 50 50\n"
      "cpu1 40 10 20 200 30 3 3 4 49 49\n"
      "intr 12345 1 2 3\n"
      "ctxt 999\n";
  CpuTimes overall;
  std::vector<CpuTimes> per_cpu = {{1, 1}, {2, 2}, {3, 3}};  // stale content is replaced
  ASSERT_TRUE(parse_stat(text, overall, per_cpu));
  // total: user..steal (guest is already inside user); idle: idle + iowait
  EXPECT_EQ(overall, (CpuTimes{621 - 450, 621}));
  EXPECT_EQ(per_cpu, (std::vector<CpuTimes>{{311 - 220, 311}, {310 - 230, 310}}));
}

TEST(ParseStat, OldKernelsWithFewerColumnsAndBrokenLines) {
  CpuTimes overall;
  std::vector<CpuTimes> per_cpu;
  ASSERT_TRUE(parse_stat("cpu 1 2 3 4\ncpu0 1 2 3 4\ncpux 1 2 3 4\ncpu1 1 2 x 4\n", overall, per_cpu));
  EXPECT_EQ(overall, (CpuTimes{6, 10}));
  EXPECT_EQ(per_cpu.size(), 1u);
  EXPECT_FALSE(parse_stat("intr 1\n", overall, per_cpu));
  EXPECT_FALSE(parse_stat("", overall, per_cpu));
}

TEST(UsageBetween, Table) {
  struct Case {
    CpuTimes before, after;
    float want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{0, 0}, {25, 100}, 25.0f},
           {{100, 400}, {100, 500}, 0.0f},
           {{100, 400}, {200, 500}, 100.0f},
           {{10, 10}, {10, 10}, 0.0f},       // no tick passed
           {{50, 500}, {10, 100}, 0.0f},     // counters went backwards (a processor came back)
           {{0, 0}, {1, 3}, 100.0f / 3.0f},  // 32-bit arithmetic
       }) {
    EXPECT_FLOAT_EQ(usage_between(c.before, c.after), c.want);
  }
}

TEST(ParseMeminfo, BytesFromKibibytes) {
  MemoryFigures m = parse_meminfo("MemTotal:       16000 kB\nMemFree:         1000 kB\nMemAvailable:    4000 kB\n");
  EXPECT_EQ(m.total, 16000u * 1024);
  EXPECT_EQ(m.available, 4000u * 1024);
  EXPECT_EQ(m.used, 12000u * 1024);

  MemoryFigures old = parse_meminfo("MemTotal: 100 kB\nMemFree: 30 kB\n");
  EXPECT_EQ(old.available, 30u * 1024);
  EXPECT_EQ(old.used, 70u * 1024);

  MemoryFigures odd = parse_meminfo("MemTotal: 10 kB\nMemAvailable: 20 kB\n");
  EXPECT_EQ(odd.used, 0u);
  EXPECT_EQ(parse_meminfo("").total, 0u);
}

TEST(ParseNetDev, InterfaceLinesOnly) {
  auto eth = parse_net_dev_line("  eth0: 1000 10 0 0 0 0 0 0 2000 20 0 0 0 0 0 0");
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->name, "eth0");
  EXPECT_EQ(eth->bytes_received, 1000u);
  EXPECT_EQ(eth->packets_received, 10u);
  EXPECT_EQ(eth->bytes_sent, 2000u);
  EXPECT_EQ(eth->packets_sent, 20u);

  auto big = parse_net_dev_line("lo:18446744073709551615 1 0 0 0 0 0 0 5 6 0 0 0 0 0 0");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->name, "lo");
  EXPECT_EQ(big->bytes_received, UINT64_MAX);

  EXPECT_FALSE(parse_net_dev_line("Inter-|   Receive                            |  Transmit"));
  EXPECT_FALSE(parse_net_dev_line(" face |bytes    packets errs drop fifo frame compressed multicast|bytes"));
  EXPECT_FALSE(parse_net_dev_line("  eth0: 1 2 3"));
  EXPECT_FALSE(parse_net_dev_line(""));
}

TEST(IsDisk, Table) {
  struct Case {
    const char* fs;
    const char* mount;
    bool want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"ext4", "/", true},
           {"xfs", "/home", true},
           {"overlay", "/", true},
           {"vfat", "/run/media/usb", true},
           {"ext4", "/system", true},  // only whole components of /sys are skipped
           {"ext4", "/devices", true},
           {"proc", "/proc", false},
           {"tmpfs", "/tmp", false},
           {"sysfs", "/sys", false},
           {"cgroup2", "/sys/fs/cgroup", false},
           {"ext4", "/sys/x", false},
           {"ext4", "/run/user/0", false},
           {"nfs4", "/mnt/share", false},
           {"devpts", "/dev/pts", false},
           {"squashfs", "/snap/core/1", false},
       }) {
    EXPECT_EQ(is_disk(c.fs, c.mount), c.want) << c.fs << " " << c.mount;
  }
}

TEST(OsRelease, VersionId) {
  EXPECT_EQ(os_release_version("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n"), "12");
  EXPECT_EQ(os_release_version("VERSION_ID=22.04"), "22.04");
  EXPECT_EQ(os_release_version("VERSION_ID='3.19'\n"), "3.19");
  EXPECT_EQ(os_release_version("ID=arch\nBUILD_ID=rolling\n"), std::nullopt);
  EXPECT_EQ(os_release_version("VERSION_ID=\"\"\n"), std::nullopt);
}

}  // namespace
}  // namespace korvan::metrics::procfs
