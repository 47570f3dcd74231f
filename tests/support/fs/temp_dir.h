// A fresh temporary directory per test, removed with everything in it when dropped. `mode` is
// its permission bits: 0700 by default; 0755 lets a test's unprivileged child walk into it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

namespace korvan::testing {

class TempDir {
 public:
  explicit TempDir(int mode = 0700);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to `path` (parents created), replacing it.
void write_file(const std::filesystem::path& path, std::string_view contents);
// The whole file; fails the test (empty result) when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The permission bits of a path (links followed), or -1 when it cannot be examined.
int mode_of(const std::filesystem::path& path);
// lstat of a path (the link itself); fails the test (a zeroed result) when it cannot be examined.
struct stat lstat_of(const std::filesystem::path& path);

}  // namespace korvan::testing
