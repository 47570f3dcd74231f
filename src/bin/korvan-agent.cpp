#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "configure/configure.h"
#include "layout/migrate.h"

int main(int argc, char** argv) {
  // "configure" counts only as the first argument; the rest belongs to it.
  if (argc > 1 && std::strcmp(argv[1], "configure") == 0) {
    std::vector<std::string> rest(argv + 2, argv + argc);
    return korvan::configure::run(rest);
  }
  for (int i = 1; i < argc; ++i) {
    // The layout migration and its undo take every argument after them.
    if (std::strcmp(argv[i], "--migrate-layout") == 0) {
      std::vector<std::string> rest(argv + i + 1, argv + argc);
      return korvan::layout::migrate::run(rest);
    }
    if (std::strcmp(argv[i], "--undo-migrate-layout") == 0) {
      std::vector<std::string> rest(argv + i + 1, argv + argc);
      return korvan::layout::migrate::run_undo(rest);
    }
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
