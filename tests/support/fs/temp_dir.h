// A fresh temporary directory per test, removed with everything in it when dropped.
#pragma once

#include <filesystem>
#include <string_view>

namespace korvan::testing {

class TempDir {
 public:
  TempDir();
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

}  // namespace korvan::testing
