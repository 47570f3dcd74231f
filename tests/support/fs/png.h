// Pictures written as PNG files for people to look at (test artefacts): 8-bit RGBA, rows from the
// top, compressed with zlib.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"

namespace korvan::testing {

// Errors: "writing {path}" over the system error.
Status write_png(const std::filesystem::path& path, int width, int height, const std::vector<uint8_t>& rgba);

}  // namespace korvan::testing
