// Stand-ins for system programs (shutdown, systemctl, brew, ...) in a directory of their own,
// for code that finds its programs on a search path a test can replace. Each stub records the
// arguments it was started with, then runs the shell text it was given.
//
//   StubPrograms stubs;
//   stubs.add("shutdown");                          // records, exits 0
//   stubs.add("brew", "printf 'git 2.43.0\\n'");    // records, then prints
//   PowerExecutor power(runner, clock, stubs.search_path());
//   ...
//   EXPECT_EQ(stubs.calls("shutdown"), (std::vector<Argv>{{"-h", "now"}}));
//
// The search path holds the stub directory only, so a program without a stub is "not found"
// and the real one is never reached. The stubs' shell text runs with PATH=/usr/bin:/bin.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/temp_dir.h"

namespace korvan::testing {

using Argv = std::vector<std::string>;

class StubPrograms {
 public:
  StubPrograms();

  // Writes the stub `name`: it appends its arguments (one call per record) to its record, then
  // runs `body` (sh syntax; "$@" holds the arguments).
  void add(std::string_view name, std::string_view body = "exit 0");
  // A stub that is raw bytes, not a script (e.g. a file that is not executable).
  void add_raw(std::string_view name, std::string_view contents, int mode);

  // The PATH to hand to the code under test.
  std::string search_path() const { return dir_.path().string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // The argument lists of every start of `name` that has been recorded, in order.
  std::vector<Argv> calls(std::string_view name) const;

 private:
  TempDir dir_;
  TempDir records_;
};

}  // namespace korvan::testing
