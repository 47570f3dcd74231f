#include "support/process/stub_programs.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace korvan::testing {

namespace fs = std::filesystem;

StubPrograms::StubPrograms() : dir_(0755), records_(0755) {}

void StubPrograms::add(std::string_view name, std::string_view body) {
  const fs::path record = records_.path() / name;
  // One record per start: each argument on a line of its own, then a lone "--end--". The record
  // is written in one append, so concurrent starts do not interleave.
  const std::string script = fmt::format(
      "#!/bin/sh\n"
      "PATH=/usr/bin:/bin\n"
      "export PATH\n"
      "{{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --end--; }} | "
      "cat >> '{}'\n"
      "{}\n",
      record.string(), body);
  add_raw(name, script, 0755);
}

void StubPrograms::add_raw(std::string_view name, std::string_view contents, int mode) {
  const fs::path path = dir_.path() / name;
  write_file(path, contents);
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::vector<Argv> StubPrograms::calls(std::string_view name) const {
  std::vector<Argv> out;
  std::ifstream f(records_.path() / name);
  Argv current;
  std::string line;
  while (std::getline(f, line)) {
    if (line == "--end--") {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

}  // namespace korvan::testing
