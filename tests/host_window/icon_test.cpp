#include "host_window/icon.h"

#include <gtest/gtest.h>

#include "host_window/display_text.h"

namespace korvan::host_ui {
namespace {

struct Pixel {
  uint8_t r, g, b, a;
};

Pixel at(const std::vector<uint8_t>& p, uint32_t size, uint32_t x, uint32_t y) {
  const uint8_t* q = &p[(static_cast<size_t>(y) * size + x) * 4];
  return {q[0], q[1], q[2], q[3]};
}

TEST(Icon, SizeAndTransparentCorners) {
  for (uint32_t size : {32u, 64u, 80u}) {
    for (int style : {icon::kColour, icon::kGrey, icon::kBadge}) {
      const std::vector<uint8_t> p = icon::rgba(size, style);
      ASSERT_EQ(p.size(), size * size * 4);
      for (auto [x, y] : {std::pair{0u, 0u}, {size - 1, 0u}, {0u, size - 1}, {size - 1, size - 1}}) {
        EXPECT_EQ(at(p, size, x, y).a, 0) << size << " style " << style;
      }
      EXPECT_EQ(at(p, size, size / 2, size / 2).a, 255);
    }
  }
}

TEST(Icon, GreyHasEqualChannels) {
  const std::vector<uint8_t> p = icon::rgba(64, icon::kGrey);
  for (size_t i = 0; i < p.size(); i += 4) {
    ASSERT_EQ(p[i], p[i + 1]) << i / 4;
    ASSERT_EQ(p[i + 1], p[i + 2]) << i / 4;
  }
}

TEST(Icon, BadgeIsAmberAtTheBottomRight) {
  const uint32_t size = 100;
  const Pixel badge = at(icon::rgba(size, icon::kBadge), size, 76, 76);
  EXPECT_EQ(badge.r, 217);
  EXPECT_EQ(badge.g, 119);
  EXPECT_EQ(badge.b, 6);
  const Pixel plain = at(icon::rgba(size, icon::kColour), size, 76, 76);
  EXPECT_NE(plain.r, 217);
  // The top of the gradient.
  const Pixel top = at(icon::rgba(size, icon::kColour), size, 50, 1);
  EXPECT_NEAR(top.r, 27, 1);
  EXPECT_NEAR(top.g, 30, 1);
  EXPECT_NEAR(top.b, 51, 1);
}

TEST(DisplayText, ControlsRemovedBadBytesReplacedAndCut) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Ana", "Ana"},
      {"A\x1b[31mna\n", "A[31mna"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"%s%n%d", "%s%n%d"},
      {"right\xE2\x80\xAEleft", "rightleft"},
      {"\xC2\x85x\x7f", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(display_text(c.in), c.out) << c.in;
  EXPECT_EQ(display_text(std::string(500, 'a')), std::string(200, 'a'));
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(display_text(wide).size(), 400u);
}

}  // namespace
}  // namespace korvan::host_ui
