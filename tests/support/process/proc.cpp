#include "support/process/proc.h"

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

}  // namespace korvan::testing
