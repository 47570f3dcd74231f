#include "support/metrics/fake_system_info.h"

namespace korvan::metrics::testing {

namespace {

class FakeSystemInfo final : public SystemInfo {
 public:
  explicit FakeSystemInfo(std::shared_ptr<FakeSystem> state) : s_(std::move(state)) {}

  void refresh_cpu() override {
    if (s_->on_refresh_cpu) s_->on_refresh_cpu();
    s_->calls.push_back("refresh_cpu");
    usage_ = s_->cpu_usage;
    usages_ = s_->cpu_usages;
  }
  float cpu_usage() const override { return usage_; }
  std::span<const float> cpu_usages() const override { return usages_; }

  void refresh_memory() override {
    s_->calls.push_back("refresh_memory");
    memory_ = s_->memory;
  }
  MemoryFigures memory() const override { return memory_; }

  std::vector<Disk> list_disks() override {
    s_->calls.push_back("list_disks");
    return s_->disks;
  }
  void refresh_disks(std::span<Disk> disks) override {
    s_->calls.push_back("refresh_disks");
    for (Disk& d : disks) {
      for (const Disk& now : s_->disks) {
        if (now.mount_point == d.mount_point) d.available_bytes = now.available_bytes;
      }
    }
  }

  std::vector<NetInterface> list_interfaces() override {
    s_->calls.push_back("list_interfaces");
    return s_->interfaces;
  }
  void refresh_interfaces(std::span<NetInterface> interfaces) override {
    s_->calls.push_back("refresh_interfaces");
    for (NetInterface& i : interfaces) {
      for (const NetInterface& now : s_->interfaces) {
        if (now.name == i.name) i = now;
      }
    }
  }

  std::optional<std::string_view> host_name() override { return text("host_name", s_->host_name); }
  std::optional<std::string_view> os_name() override { return text("os_name", s_->os_name); }
  std::optional<std::string_view> os_version() override { return text("os_version", s_->os_version); }
  uint64_t uptime_seconds() override {
    s_->calls.push_back("uptime");
    return s_->uptime;
  }

 private:
  std::optional<std::string_view> text(const char* call, const std::optional<std::string>& value) {
    s_->calls.push_back(call);
    if (!value) return std::nullopt;
    return std::string_view(*value);
  }

  std::shared_ptr<FakeSystem> s_;
  float usage_ = 0.0f;
  std::vector<float> usages_;
  MemoryFigures memory_;
};

}  // namespace

std::unique_ptr<SystemInfo> make_fake(std::shared_ptr<FakeSystem> state) {
  return std::make_unique<FakeSystemInfo>(std::move(state));
}

}  // namespace korvan::metrics::testing
