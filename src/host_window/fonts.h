// The host window's text sizes: DejaVu Sans regular and bold baked into one ImGui font atlas at
// every size the window uses, times the window's content scale. A size that was not baked
// falls back to the nearest baked one of the same weight.
#pragma once

#include <imgui.h>

namespace korvan::host_ui::look {

inline constexpr float kBodySize = 14.0f;

// Bakes the fonts into the current ImGui context's atlas; the body size becomes the default
// font. Without the font files the toolkit's own font is used at every size.
void load_fonts(float scale);

// The font of `size` points, bold when `strong`.
ImFont* font(float size, bool strong = false);

}  // namespace korvan::host_ui::look
