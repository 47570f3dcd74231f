// A stand-in for a user's systemd manager on its private socket "{runtime_dir}/systemd/private"
// (the socket systemctl --user tries first): a D-Bus peer that answers the Manager object's
// "Environment" property with what the test sets. It serves one connection at a time on a thread
// of its own until dropped.
//
//   FakeUserManager manager(runtime.path());
//   manager.set_environment({"DISPLAY=:5"});
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvan::testing {

class FakeUserManager {
 public:
  explicit FakeUserManager(const std::filesystem::path& runtime_dir);
  ~FakeUserManager();
  FakeUserManager(const FakeUserManager&) = delete;
  FakeUserManager& operator=(const FakeUserManager&) = delete;

  void set_environment(std::vector<std::string> entries);
  // Reads of the property answered so far.
  size_t reads() const { return reads_.load(); }

  // For the property's getter.
  std::vector<std::string> environment() const;
  void count_read() { ++reads_; }

 private:
  void serve();

  mutable std::mutex mu_;
  std::vector<std::string> environment_;
  std::atomic<size_t> reads_{0};
  std::atomic<bool> stop_{false};
  int listener_ = -1;
  std::thread thread_;
};

}  // namespace korvan::testing
