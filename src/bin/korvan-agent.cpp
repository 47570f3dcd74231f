#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "configure/configure.h"

int main(int argc, char** argv) {
  // "configure" counts only as the first argument; the rest belongs to it.
  if (argc > 1 && std::strcmp(argv[1], "configure") == 0) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return korvan::configure::run(rest);
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("korvan-agent %.*s\n", static_cast<int>(korvan::build::kVersion.size()), korvan::build::kVersion.data());
      return 0;
    }
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::printf("korvan-agent %.*s\n\nThe Korvan monitoring agent.\n", static_cast<int>(korvan::build::kVersion.size()),
                  korvan::build::kVersion.data());
      return 0;
    }
  }
  return 0;
}
