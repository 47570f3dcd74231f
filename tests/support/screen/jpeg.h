// Reads back the pictures the capture code encodes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvan::testing {

// The RGB pixels of a JPEG, with its size. Empty (and a failed expectation) when it does not
// decode.
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

Decoded decode(const std::string& jpeg);

}  // namespace korvan::testing
