#include "host_window/look.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "host_window/display_text.h"
#include "host_window/fonts.h"

namespace korvan::host_ui::look {

namespace {

constexpr Palette kLight{rgb(0x52525B), rgb(0xB91C1C), rgb(0x15803D), rgb(0x1976D2),
                         rgb(0xFFFFFF), rgb(0xDADCE2), rgb(0xA1A1AA)};
constexpr Palette kDark{rgb(0xAAAAB2), rgb(0xF87171), rgb(0x4ADE80), rgb(0x60A5FA),
                        rgb(0x26262A), rgb(0x3C3C42), rgb(0x52525B)};

// Per context: the notice bar always draws light.
ImGuiContext* g_dark_context = nullptr;

std::function<void(const Drawn&)> g_recorder;
int g_cards = 0;
std::vector<int> g_open_cards;
// The inner right edges (screen x) of the cards being drawn, innermost last.
std::vector<float> g_card_edges;

void record_area(Drawn::Kind kind, std::string_view label, ImVec2 min, ImVec2 max, int id = 0) {
  if (!g_recorder) return;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  Drawn d;
  d.kind = kind;
  d.label = std::string(label);
  d.min = min;
  d.max = max;
  d.visible_min = window->InnerClipRect.Min;
  d.visible_max = window->InnerClipRect.Max;
  d.window = window->Name;
  d.card = g_open_cards.empty() ? 0 : g_open_cards.back();
  d.id = id;
  g_recorder(d);
}

constexpr std::string_view kScreenReason = "Needs \"See my screen\"";

ImVec2 add(ImVec2 a, ImVec2 b) { return {a.x + b.x, a.y + b.y}; }

void dot(ImU32 colour) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float line = ImGui::GetTextLineHeight();
  ImGui::GetWindowDrawList()->AddCircleFilled({at.x + 5, at.y + line / 2}, 4, colour);
  ImGui::Dummy({10, line});
  ImGui::SameLine();
}

// The animated switch: 44 x 24, track colour between off and on, a white knob.
bool draw_switch(std::string_view id, bool& value, std::string_view description, bool enabled) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::PushID(id.data(), id.data() + id.size());
  const bool clicked = ImGui::InvisibleButton("switch", {44, 24});
  record(Drawn::Kind::toggle, id);
  if (clicked) value = !value;
  if (enabled && ImGui::IsItemHovered()) tooltip(description);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID key = ImGui::GetID("t");
  float t = storage->GetFloat(key, value ? 1.0f : 0.0f);
  const float step = ImGui::GetIO().DeltaTime / 0.1f;
  t = value ? std::min(1.0f, t + step) : std::max(0.0f, t - step);
  storage->SetFloat(key, t);
  ImGui::PopID();

  const ImVec4 off = ImGui::ColorConvertU32ToFloat4(palette().switch_off);
  const ImVec4 on = ImGui::ColorConvertU32ToFloat4(kPrimary);
  auto mix = [&](float a, float b) {
    return static_cast<int>(std::clamp((a * (1 - t) + b * t) * 255.0f, 0.0f, 255.0f));
  };
  ImU32 track = IM_COL32(mix(off.x, on.x), mix(off.y, on.y), mix(off.z, on.z), 255);
  if (!enabled) track = tint(track, 0.45f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(at, add(at, {44, 24}), track, 12);
  const float knob_x = at.x + 12 + (44 - 24) * t;
  dl->AddCircleFilled({knob_x, at.y + 12}, 9, IM_COL32_WHITE);
  return clicked;
}

}  // namespace

void set_recorder(std::function<void(const Drawn&)> recorder) { g_recorder = std::move(recorder); }

void record(Drawn::Kind kind, std::string_view label) {
  if (g_recorder) record_area(kind, label, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

ImU32 tint(ImU32 colour, float f) {
  auto ch = [&](int shift) {
    const float v = static_cast<float>((colour >> shift) & 0xFF) * f;
    return static_cast<ImU32>(std::clamp(std::lround(v), 0L, 255L)) << shift;
  };
  return ch(IM_COL32_R_SHIFT) | ch(IM_COL32_G_SHIFT) | ch(IM_COL32_B_SHIFT) | ch(IM_COL32_A_SHIFT);
}

void set_dark(bool d) { g_dark_context = d ? ImGui::GetCurrentContext() : nullptr; }
bool dark() { return g_dark_context != nullptr && g_dark_context == ImGui::GetCurrentContext(); }
const Palette& palette() { return dark() ? kDark : kLight; }

void apply_style(bool d) {
  ImGuiStyle& style = ImGui::GetStyle();
  if (d) {
    ImGui::StyleColorsDark(&style);
  } else {
    ImGui::StyleColorsLight(&style);
  }
  style.Colors[ImGuiCol_Text] = d ? ImVec4(170 / 255.f, 170 / 255.f, 178 / 255.f, 1) : ImVec4(82 / 255.f, 82 / 255.f, 91 / 255.f, 1);
  style.FramePadding = {12, 6};
  style.ItemSpacing.y = 8;
  style.WindowPadding = {18, 18};
  style.WindowBorderSize = 0;
  style.WindowRounding = 0;
  style.FrameRounding = 4;
  set_dark(d);
}

void text(std::string_view s, float size, bool strong, ImU32 colour, bool weak) {
  ImGui::PushFont(font(size, strong));
  const bool coloured = colour != 0 || weak;
  if (coloured) ImGui::PushStyleColor(ImGuiCol_Text, weak ? ImGui::GetColorU32(ImGuiCol_TextDisabled) : colour);
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  record(Drawn::Kind::text, s);
  if (coloured) ImGui::PopStyleColor();
  ImGui::PopFont();
}

float right_edge() {
  if (!g_card_edges.empty()) return g_card_edges.back();
  return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
}

void next_in_row(float width) {
  const float gap = ImGui::GetStyle().ItemSpacing.x;
  if (ImGui::GetItemRectMax().x + gap + width <= right_edge()) ImGui::SameLine();
}

float text_width(std::string_view s, float size, bool strong) {
  ImGui::PushFont(font(size, strong));
  const float w = ImGui::CalcTextSize(s.data(), s.data() + s.size()).x;
  ImGui::PopFont();
  return w;
}

float button_width(std::string_view label, float size) {
  return text_width(label, size, true) + ImGui::GetStyle().FramePadding.x * 2;
}

void wrapped(std::string_view s, float size, bool strong, ImU32 colour, bool weak) {
  // At the right edge of the card it is in, or of the window.
  ImGui::PushTextWrapPos(right_edge() - ImGui::GetWindowPos().x + ImGui::GetScrollX());
  text(s, size, strong, colour, weak);
  ImGui::PopTextWrapPos();
}

void tooltip(std::string_view s) {
  ImGui::BeginTooltip();
  // Wrapped to fit the window, whose edge a tooltip must not cross (a window of its own would
  // be needed for that).
  const ImGuiStyle& style = ImGui::GetStyle();
  const float room = ImGui::GetIO().DisplaySize.x - 2 * (style.WindowPadding.x + style.DisplaySafeAreaPadding.x);
  ImGui::PushTextWrapPos(std::clamp(room, 80.0f, ImGui::GetFontSize() * 24));
  ImGui::TextUnformatted(s.data(), s.data() + s.size());
  ImGui::PopTextWrapPos();
  if (g_recorder) {
    Drawn d;
    d.kind = Drawn::Kind::tooltip;
    d.label = std::string(s);
    d.min = ImGui::GetItemRectMin();
    d.max = ImGui::GetItemRectMax();
    d.visible_max = ImGui::GetIO().DisplaySize;
    d.window = ImGui::GetCurrentWindow()->Name;
    g_recorder(d);
  }
  ImGui::EndTooltip();
}

bool button(std::string_view label, float size, ImU32 text_colour, std::string_view tip, ImU32 fill, ImU32 outline) {
  ImGui::PushFont(font(size, true));
  int colours = 0;
  if (text_colour != 0) {
    ImGui::PushStyleColor(ImGuiCol_Text, text_colour);
    ++colours;
  }
  if (fill != 0) {
    ImGui::PushStyleColor(ImGuiCol_Button, fill);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, tint(fill, 1.1f) | (0xFFu << IM_COL32_A_SHIFT));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, tint(fill, 0.9f) | (0xFFu << IM_COL32_A_SHIFT));
    colours += 3;
  }
  if (outline != 0) {
    ImGui::PushStyleColor(ImGuiCol_Border, outline);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ++colours;
  }
  const std::string id(label);
  const bool clicked = ImGui::Button(id.c_str());
  record(Drawn::Kind::button, label);
  if (outline != 0) ImGui::PopStyleVar();
  ImGui::PopStyleColor(colours);
  ImGui::PopFont();
  if (!tip.empty() && ImGui::IsItemHovered()) tooltip(tip);
  return clicked;
}

void space(float points) {
  // The cursor already stands one item spacing below the last item.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + points - ImGui::GetStyle().ItemSpacing.y);
}

void card(ImU32 fill, ImU32 border, float border_width, float rounding, ImVec2 margin,
          const std::function<void(float)>& contents) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
  const int id = ++g_cards;
  g_open_cards.push_back(id);
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(add(start, margin));
  ImGui::BeginGroup();
  g_card_edges.push_back(start.x + width - margin.x);
  ImGui::PushTextWrapPos(ImGui::GetCursorPos().x + width - 2 * margin.x);
  contents(width - 2 * margin.x);
  ImGui::PopTextWrapPos();
  g_card_edges.pop_back();
  ImGui::EndGroup();
  const ImVec2 end{start.x + width, ImGui::GetItemRectMax().y + margin.y};
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(start, end, fill, rounding);
  if (border_width > 0) dl->AddRect(start, end, border, rounding, 0, border_width);
  dl->ChannelsMerge();
  g_open_cards.pop_back();
  record_area(Drawn::Kind::card, "card", start, end, id);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({width, end.y - start.y});
}

void header(ImTextureID icon, const protocol::StatusSnapshot* snapshot, const std::string* error) {
  ImGui::BeginGroup();
  ImGui::Image(icon, {40, 40});
  record(Drawn::Kind::picture, "icon");
  ImGui::SameLine(0, 6);
  ImGui::BeginGroup();
  const std::string host = snapshot ? display_text(snapshot->hostname) : std::string("this computer");
  wrapped(fmt::format("Korvan on {}", host), 19, true);
  ImGui::PushFont(font(13));
  if (snapshot == nullptr && error == nullptr) {
    text("Asking the service...", 13, false, 0, true);
  } else if (error != nullptr) {
    // The last poll failed: what the last snapshot said no longer holds.
    dot(palette().danger);
    wrapped(display_text(*error), 13);
  } else if (snapshot->connected) {
    dot(palette().ok);
    wrapped(fmt::format("Connected to {}", display_text(snapshot->server)), 13);
  } else if (snapshot->refusal) {
    dot(palette().danger);
    wrapped(display_text(*snapshot->refusal), 13);
  } else {
    dot(kNotConnectedDot);
    wrapped(fmt::format("Not connected to {}", display_text(snapshot->server)), 13);
  }
  ImGui::PopFont();
  ImGui::EndGroup();
  ImGui::EndGroup();
}

bool Rows::add(std::string_view title, std::string_view description, std::optional<std::string_view> reason,
               bool& value, bool enabled) {
  const float w = width > 0 ? width : ImGui::GetContentRegionAvail().x;
  if (added) {
    // A separator as wide as the card's inside (ImGui's own spans the whole window).
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddLine({at.x, at.y}, {at.x + w, at.y}, ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy({w, 1});
  }
  added = true;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // The texts wrap in the column left of the switch; the row grows when they take more lines
  // than it has room for (large text), and they are centred against the switch by their height.
  const float column = std::max(40.0f, w - 44 - 12);
  auto measure = [&](std::string_view s, float size) {
    ImGui::PushFont(font(size));
    const float h = ImGui::CalcTextSize(s.data(), s.data() + s.size(), false, column).y;
    ImGui::PopFont();
    return h;
  };
  const float text_height = measure(title, 14.5f) + (reason ? 2 + measure(*reason, 12) : 0.0f);
  const float height = std::max(reason ? 50.0f : 38.0f, std::ceil(text_height) + 8);

  ImGui::SetCursorScreenPos({start.x + w - 44, start.y + (height - 24) / 2});
  if (!enabled) ImGui::BeginDisabled();
  const bool changed = draw_switch(title, value, description, enabled);
  if (!enabled) ImGui::EndDisabled();

  const float pad = std::round(std::max(0.0f, (height - text_height) / 2) * 32) / 32;
  ImGui::SetCursorScreenPos({start.x, start.y + pad});
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 2});
  ImGui::PushTextWrapPos(start.x + column - ImGui::GetWindowPos().x + ImGui::GetScrollX());
  text(title, 14.5f, false, enabled ? 0 : palette().muted);
  if (ImGui::IsItemHovered()) tooltip(description);
  if (reason) text(*reason, 12, false, palette().muted);
  ImGui::PopTextWrapPos();
  ImGui::PopStyleVar();
  ImGui::EndGroup();

  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({w, height});
  return changed;
}

bool switches(policy::HostPolicy& draft, bool busy) {
  const bool screen = draft.screen;
  const auto screen_reason = screen ? std::nullopt : std::optional<std::string_view>(kScreenReason);
  // This build can neither blank the screen nor lock the computer after a session.
  const std::string_view blank_reason = screen ? "This version does not blank the screen" : kScreenReason;
  const std::string_view lock_reason = screen ? "This version does not lock the computer" : kScreenReason;
  bool changed = false;
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  text("What remote users may do", 13, true, palette().muted);
  card(palette().card_fill, palette().card_border, 1, 8, {14, 4}, [&](float w) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {spacing.x, 0});
    Rows rows{.width = w};
    changed |= rows.add("See my screen", "Support can watch the screen.", std::nullopt, draft.screen, !busy);
    changed |= rows.add("Control keyboard and mouse", "Move the mouse and type.", screen_reason, draft.control,
                        !busy && screen);
    changed |= rows.add("Run commands and terminals", "Quick fixes, scripts, remote shell.", std::nullopt,
                        draft.commands, !busy);
    changed |= rows.add("Move files", "Copy files to and from this computer.", std::nullopt, draft.files, !busy);
    changed |= rows.add("Restart or shut down", "Power actions.", std::nullopt, draft.power, !busy);
    ImGui::PopStyleVar();
  });
  space(6);
  text("While someone is connected", 13, true, palette().muted);
  card(palette().card_fill, palette().card_border, 1, 8, {14, 4}, [&](float w) {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {spacing.x, 0});
    Rows rows{.width = w};
    changed |= rows.add("Show a notice bar",
                        "A bar at the top of the screen naming who is connected, with a button to end the session.",
                        std::nullopt, draft.notice, !busy);
    changed |= rows.add("Ask before each session",
                        "Remote screen and terminal sessions wait until someone here clicks Allow.", std::nullopt,
                        draft.ask, !busy);
    changed |= rows.add("Blank my screen while it is watched",
                        "Black for anyone here, with the bar to end it. The remote user still sees the screen.",
                        blank_reason, draft.blank, false);
    changed |= rows.add("Lock when a screen session ends", "Unless it was ended here, by somebody at the computer.",
                        lock_reason, draft.lock_after, false);
    ImGui::PopStyleVar();
  });
  return changed;
}

void switched_off() {
  const Palette& p = palette();
  // 12 % of the colour over the window (ImGui blends straight, not premultiplied, alpha).
  card(with_alpha(p.danger, 31), p.danger, 1, 8, {12, 12}, [](float w) {
    ImGui::Dummy({w, 0});
    text("Remote access is switched off", 16, true);
    wrapped("Nobody can see, control, or change this computer remotely. Health monitoring still runs.", kBodySize);
  });
}

bool primary_button(std::string_view label, bool enabled) {
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = button(label, 15, IM_COL32_WHITE, {}, kPrimary);
  if (!enabled) ImGui::EndDisabled();
  return clicked && enabled;
}

bool apply_row(bool busy) {
  const bool clicked = primary_button("Apply changes", !busy);
  const std::string_view note = busy ? "waiting for the administrator password prompt..." : "one administrator prompt";
  next_in_row(text_width(note, 12));
  wrapped(note, 12, false, 0, true);
  return clicked;
}

Action actions(bool connected, bool busy, bool can_share) {
  Action action = Action::none;
  const bool share_enabled = connected && !busy && can_share;
  if (!share_enabled) ImGui::BeginDisabled();
  if (button("Share this computer", 14.5f, 0)) action = Action::share;
  if (!share_enabled) ImGui::EndDisabled();
  next_in_row(button_width("Stop all remote access", 14.5f));
  if (busy) ImGui::BeginDisabled();
  if (button("Stop all remote access", 14.5f, palette().danger, {}, 0, palette().danger)) action = Action::stop_all;
  if (busy) ImGui::EndDisabled();
  return action;
}

}  // namespace korvan::host_ui::look
