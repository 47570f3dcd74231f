#include "support/process/proc.h"

#include <dlfcn.h>
#include <link.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

namespace korvan::testing {

namespace fs = std::filesystem;

namespace {

// State, parent and group from /proc/PID/stat (the command name may hold spaces and ")").
bool read_stat(const fs::path& stat, char& state, pid_t& pgrp) {
  std::ifstream f(stat);
  std::string line;
  if (!std::getline(f, line)) return false;
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  std::istringstream rest(line.substr(close + 2));
  pid_t ppid = 0;
  return static_cast<bool>(rest >> state >> ppid >> pgrp);
}

}  // namespace

int live_in_group(pid_t pgid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    char state = 0;
    pid_t pgrp = 0;
    if (!read_stat(e.path() / "stat", state, pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

bool alive(pid_t pid) {
  char state = 0;
  pid_t pgrp = 0;
  if (!read_stat(fs::path("/proc") / std::to_string(pid) / "stat", state, pgrp)) return false;
  return state != 'Z' && state != 'X';
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 5000; ++i) {
    std::ifstream f(file);
    pid_t pid = 0;
    if (f >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

std::string loaded_library(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return "";
  link_map* map = nullptr;
  std::string path;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) path = map->l_name;
  ::dlclose(handle);
  return path;
}

std::vector<std::string> mapped_files(pid_t pid, std::span<const std::string_view> names) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> found;
  std::vector<bool> seen(names.size());
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset dev inode path: the path is the text from the first '/'.
    const size_t at = line.find('/');
    if (at == std::string::npos) continue;
    const std::string path = line.substr(at);
    for (size_t i = 0; i < names.size(); ++i) {
      if (!seen[i] && path.find(names[i]) != std::string::npos) {
        seen[i] = true;
        found.push_back(path);
      }
    }
  }
  return found;
}

}  // namespace korvan::testing
