#include "metrics/system_info_impl.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <mntent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>

namespace korvan::metrics {

namespace procfs {

namespace {

std::string_view next_line(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

std::string_view next_field(std::string_view& text) {
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  size_t end = text.find_first_of(" \t");
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return field;
}

std::optional<uint64_t> to_u64(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

uint64_t sat_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// user nice system idle iowait irq softirq steal [guest guest_nice]
std::optional<CpuTimes> cpu_times(std::string_view rest) {
  uint64_t fields[8] = {};
  int n = 0;
  for (; n < 8; ++n) {
    std::string_view f = next_field(rest);
    if (f.empty()) break;
    auto v = to_u64(f);
    if (!v) return std::nullopt;
    fields[n] = *v;
  }
  if (n < 4) return std::nullopt;
  uint64_t total = 0;
  for (uint64_t f : fields) total = sat_add(total, f);
  uint64_t idle = sat_add(fields[3], fields[4]);
  return CpuTimes{total - idle, total};
}

bool starts_with_path(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace

bool parse_stat(std::string_view text, CpuTimes& overall, std::vector<CpuTimes>& per_cpu) {
  per_cpu.clear();
  bool found = false;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (!line.starts_with("cpu")) continue;
    std::string_view rest = line;
    std::string_view label = next_field(rest);
    auto times = cpu_times(rest);
    if (!times) continue;
    if (label == "cpu") {
      overall = *times;
      found = true;
    } else if (to_u64(label.substr(3))) {
      per_cpu.push_back(*times);
    }
  }
  return found;
}

float usage_between(CpuTimes before, CpuTimes after) {
  if (after.total <= before.total || after.busy < before.busy) return 0.0f;
  uint64_t total = after.total - before.total;
  uint64_t busy = after.busy - before.busy;
  if (busy > total) busy = total;
  return static_cast<float>(busy) / static_cast<float>(total) * 100.0f;
}

MemoryFigures parse_meminfo(std::string_view text) {
  std::optional<uint64_t> total, available, free;
  while (!text.empty()) {
    std::string_view line = next_line(text);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = line.substr(colon + 1);
    auto kib = to_u64(next_field(rest));
    if (!kib) continue;
    uint64_t bytes = *kib > UINT64_MAX / 1024 ? UINT64_MAX : *kib * 1024;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
  }
  MemoryFigures m;
  m.total = total.value_or(0);
  m.available = available ? *available : free.value_or(0);
  m.used = m.total > m.available ? m.total - m.available : 0;
  return m;
}

std::optional<NetDevLine> parse_net_dev_line(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, colon);
  size_t start = name.find_first_not_of(' ');
  if (start == std::string_view::npos) return std::nullopt;
  name.remove_prefix(start);
  std::string_view rest = line.substr(colon + 1);
  // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets ...
  uint64_t fields[10] = {};
  for (uint64_t& f : fields) {
    auto v = to_u64(next_field(rest));
    if (!v) return std::nullopt;
    f = *v;
  }
  return NetDevLine{name, fields[0], fields[1], fields[8], fields[9]};
}

bool is_disk(std::string_view fs, std::string_view mount_point) {
  static constexpr std::array<std::string_view, 29> kNotDisks = {
      "rootfs",  "sysfs",      "proc",     "devtmpfs",    "devpts",      "tmpfs",    "ramfs",     "cgroup",
      "cgroup2", "pstore",     "squashfs", "rpc_pipefs",  "iso9660",     "securityfs", "debugfs", "tracefs",
      "mqueue",  "hugetlbfs",  "fusectl",  "configfs",    "binfmt_misc", "autofs",   "bpf",       "nsfs",
      "efivarfs", "cifs",      "smb3",     "nfs",         "nfs4"};
  for (auto name : kNotDisks) {
    if (fs == name) return false;
  }
  if (starts_with_path(mount_point, "/proc") || starts_with_path(mount_point, "/sys") ||
      starts_with_path(mount_point, "/dev")) {
    return false;
  }
  if (starts_with_path(mount_point, "/run") && !starts_with_path(mount_point, "/run/media")) return false;
  return true;
}

std::optional<std::string_view> os_release_version(std::string_view text) {
  while (!text.empty()) {
    std::string_view line = next_line(text);
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string_view v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    if (v.empty()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace procfs

namespace {

// Reads a whole (small, virtual) file into `buf`, growing it only when the file outgrew it.
bool read_file(const char* path, std::string& buf) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  buf.resize(buf.capacity() < 4096 ? 4096 : buf.capacity());
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  // Keep the capacity; the content ends at `used`.
  buf.resize(used);
  return true;
}

std::optional<uint64_t> device_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_dev);
}

class LinuxSystemInfo final : public SystemInfo {
 public:
  LinuxSystemInfo() { refresh_cpu(); }

  void refresh_cpu() override {
    if (!read_file("/proc/stat", stat_buf_)) return;
    procfs::CpuTimes overall;
    if (!procfs::parse_stat(stat_buf_, overall, cpu_now_)) return;
    if (cpu_before_.size() != cpu_now_.size()) {
      // Processors came or went: this round has no earlier reading to compare with.
      cpu_before_ = cpu_now_;
      overall_before_ = overall;
    }
    usages_.resize(cpu_now_.size());
    for (size_t i = 0; i < cpu_now_.size(); ++i) usages_[i] = procfs::usage_between(cpu_before_[i], cpu_now_[i]);
    usage_ = procfs::usage_between(overall_before_, overall);
    cpu_before_.swap(cpu_now_);
    overall_before_ = overall;
  }
  float cpu_usage() const override { return usage_; }
  std::span<const float> cpu_usages() const override { return usages_; }

  void refresh_memory() override {
    if (read_file("/proc/meminfo", meminfo_buf_)) memory_ = procfs::parse_meminfo(meminfo_buf_);
  }
  MemoryFigures memory() const override { return memory_; }

  std::vector<Disk> list_disks() override {
    std::vector<Disk> disks;
    FILE* f = ::setmntent("/proc/self/mounts", "re");
    if (f == nullptr) return disks;
    struct mntent entry {};
    std::array<char, 4096> buf{};
    while (::getmntent_r(f, &entry, buf.data(), static_cast<int>(buf.size())) != nullptr) {
      if (!procfs::is_disk(entry.mnt_type, entry.mnt_dir)) continue;
      Disk d;
      d.mount_point = entry.mnt_dir;
      d.file_system = entry.mnt_type;
      struct statvfs vfs {};
      auto dev = device_of(d.mount_point);
      if (!dev || ::statvfs(d.mount_point.c_str(), &vfs) != 0) continue;
      d.identity = *dev;
      d.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      d.available_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      // A later mount over the same point hides the earlier one.
      std::erase_if(disks, [&](const Disk& old) { return old.mount_point == d.mount_point; });
      disks.push_back(std::move(d));
    }
    ::endmntent(f);
    return disks;
  }

  void refresh_disks(std::span<Disk> disks) override {
    for (Disk& d : disks) {
      // Once unmounted, the mount point belongs to the file system beneath: keep the old figures.
      if (device_of(d.mount_point) != d.identity) continue;
      struct statvfs vfs {};
      if (::statvfs(d.mount_point.c_str(), &vfs) != 0) continue;
      d.available_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    }
  }

  std::vector<NetInterface> list_interfaces() override {
    std::vector<NetInterface> list;
    struct ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return list;
    for (auto* a = all; a != nullptr; a = a->ifa_next) {
      // One link-layer entry per interface; address entries may carry alias labels.
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || a->ifa_name == nullptr) continue;
      std::string_view name = a->ifa_name;
      bool seen = false;
      for (const auto& i : list) seen = seen || i.name == name;
      if (!seen) list.push_back(NetInterface{std::string(name)});
    }
    ::freeifaddrs(all);
    refresh_interfaces(list);
    return list;
  }

  void refresh_interfaces(std::span<NetInterface> interfaces) override {
    if (!read_file("/proc/net/dev", net_buf_)) return;
    std::string_view text = net_buf_;
    while (!text.empty()) {
      size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
      auto parsed = procfs::parse_net_dev_line(line);
      if (!parsed) continue;
      for (NetInterface& i : interfaces) {
        if (i.name != parsed->name) continue;
        i.bytes_received = parsed->bytes_received;
        i.packets_received = parsed->packets_received;
        i.bytes_sent = parsed->bytes_sent;
        i.packets_sent = parsed->packets_sent;
      }
    }
  }

  std::optional<std::string_view> host_name() override {
    if (::gethostname(host_.data(), host_.size() - 1) != 0) return std::nullopt;
    host_.back() = '\0';
    std::string_view name(host_.data());
    if (name.empty()) return std::nullopt;
    return name;
  }

  std::optional<std::string_view> os_name() override {
    if (::uname(&uts_) != 0 || uts_.sysname[0] == '\0') return std::nullopt;
    return std::string_view(uts_.sysname);
  }

  std::optional<std::string_view> os_version() override {
    if (!read_file("/etc/os-release", os_release_buf_) && !read_file("/usr/lib/os-release", os_release_buf_)) {
      return std::nullopt;
    }
    return procfs::os_release_version(os_release_buf_);
  }

  uint64_t uptime_seconds() override {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec);
  }

 private:
  std::string stat_buf_;
  std::string meminfo_buf_;
  std::string net_buf_;
  std::string os_release_buf_;
  std::vector<procfs::CpuTimes> cpu_before_;
  std::vector<procfs::CpuTimes> cpu_now_;
  procfs::CpuTimes overall_before_;
  std::vector<float> usages_;
  float usage_ = 0.0f;
  MemoryFigures memory_;
  std::array<char, 256> host_{};
  struct utsname uts_ {};
};

}  // namespace

std::unique_ptr<SystemInfo> make_system_info() { return std::make_unique<LinuxSystemInfo>(); }

}  // namespace korvan::metrics
