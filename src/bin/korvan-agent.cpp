#include <cstdio>
#include <cstring>

#include "build_config.h"

int main(int argc, char** argv) {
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
