#include "support/screen/jpeg.h"

#include <turbojpeg.h>

#include <memory>

#include <gtest/gtest.h>

namespace korvan::testing {

Decoded decode(const std::string& jpeg) {
  Decoded d;
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
  int subsampling = 0, colourspace = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj.get(), data, jpeg.size(), &d.width, &d.height, &subsampling, &colourspace) != 0) {
    ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(tj.get());
    return {};
  }
  d.rgb.resize(size_t(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(tj.get(), data, jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0), 0);
  return d;
}

}  // namespace korvan::testing
