// How the host window looks: the palette, text styles, cards, the header, the switch rows, the
// apply and actions rows and the switched-off card. Everything draws into the current ImGui
// window on the GUI thread; nothing here keeps state between frames but ImGui's own (the
// switches' animation values).
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host_ui/protocol.h"
#include "policy/host_policy.h"

namespace korvan::host_ui::look {

struct Palette {
  ImU32 muted, danger, ok, accent, card_fill, card_border, switch_off;
};

// 0xRRGGBB (opaque) as an ImGui colour.
constexpr ImU32 rgb(uint32_t hex, uint8_t alpha = 255) {
  return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, alpha);
}
// The colour with its alpha replaced: a light wash of it over what lies below.
constexpr ImU32 with_alpha(ImU32 colour, uint8_t alpha) {
  return (colour & ~IM_COL32_A_MASK) | (static_cast<ImU32>(alpha) << IM_COL32_A_SHIFT);
}
// Red, green, blue and alpha times `f`, rounded and clamped.
ImU32 tint(ImU32 colour, float f);

inline constexpr ImU32 kPrimary = rgb(0x1976D2);
inline constexpr ImU32 kNotConnectedDot = rgb(0x8C929E);
inline constexpr ImU32 kAmber = rgb(0xD97706);
inline constexpr ImU32 kBarFill = rgb(0xFFEDD5);
inline constexpr ImU32 kBarText = rgb(0x431407);

// The dark or light table, by the style the current ImGui context draws with.
void set_dark(bool dark);
bool dark();
const Palette& palette();

// The window's visual style (light or dark) with the window's changes, into the current context.
void apply_style(bool dark);

// Text in the given size and weight; `colour` 0 keeps the style's text colour; `weak` draws in the
// disabled text colour. Never a format string.
void text(std::string_view s, float size, bool strong = false, ImU32 colour = 0, bool weak = false);
// Wrapped at the right edge of the card it is drawn in, or of the window.
void wrapped(std::string_view s, float size, bool strong = false, ImU32 colour = 0, bool weak = false);
// The width of `s` on one line, and of a button labelled `label`.
float text_width(std::string_view s, float size, bool strong = false);
float button_width(std::string_view label, float size);
// The right edge (screen x) of the card being drawn, or of the window's content.
float right_edge();
// Keeps the next item, `width` wide, on the line of the last one when it fits before the right
// edge; otherwise it goes on a line of its own.
void next_in_row(float width);
// A button with coloured text; returns whether it was clicked. `tooltip` may be empty.
bool button(std::string_view label, float size, ImU32 text_colour, std::string_view tooltip = {},
            ImU32 fill = 0, ImU32 outline = 0);
void tooltip(std::string_view s);

// `points` of vertical space between the items around it (the item spacing included).
void space(float points);

// A card over the full available width: contents are drawn with the inner width.
void card(ImU32 fill, ImU32 border, float border_width, float rounding, ImVec2 margin,
          const std::function<void(float inner_width)>& contents);

// What the drawing tests look at, through a hook that is empty outside them: every text,
// button, switch, picture, field, card and tooltip drawn, with the rectangle ImGui laid it out
// in. `visible`: the part of its window that can be seen (for a tooltip: the whole display).
struct Drawn {
  enum class Kind { text, button, toggle, picture, field, card, tooltip };
  Kind kind = Kind::text;
  std::string label;
  ImVec2 min, max;
  ImVec2 visible_min, visible_max;
  std::string window;
  int card = 0;  // the number of the card it lies in, 0 outside every card
  int id = 0;    // a card's own number
};
void set_recorder(std::function<void(const Drawn&)> recorder);
// Records the last item drawn (for items drawn outside this module).
void record(Drawn::Kind kind, std::string_view label);

void header(ImTextureID icon, const protocol::StatusSnapshot* snapshot, const std::string* error);

struct Rows {
  bool added = false;
  float width = 0;
  // One switch row; flips `value` on a click; returns whether it did.
  bool add(std::string_view title, std::string_view description, std::optional<std::string_view> reason, bool& value,
           bool enabled);
};

// The two settings cards; returns whether a switch changed.
bool switches(policy::HostPolicy& draft, bool busy);
void switched_off();
bool primary_button(std::string_view label, bool enabled);
bool apply_row(bool busy);
enum class Action { none, share, stop_all };
// `can_share`: this build has the share panel (until then the share action stays disabled).
Action actions(bool connected, bool busy, bool can_share);

}  // namespace korvan::host_ui::look
