// The window's icon, drawn by program: a rounded square with a gradient, a white ring with an
// amber dot and an orange arc, and in style kBadge an amber badge at the bottom right.
//
//   std::vector<uint8_t> pixels = icon::rgba(32, icon::kGrey);   // 32 * 32 * 4 bytes
#pragma once

#include <cstdint>
#include <vector>

namespace korvan::host_ui::icon {

inline constexpr int kColour = 0;  // connected
inline constexpr int kGrey = 1;    // not connected
inline constexpr int kBadge = 2;   // someone is connected remotely

// size x size pixels, four bytes each (red, green, blue, alpha), rows from the top. A style
// outside the three draws as kColour.
std::vector<uint8_t> rgba(uint32_t size, int style);

}  // namespace korvan::host_ui::icon
