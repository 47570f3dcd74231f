#include "host_window/fonts.h"

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "build_config.h"

namespace korvan::host_ui::look {

namespace {

constexpr float kRegularSizes[] = {11.5f, 12.0f, 12.5f, 13.0f, 14.0f, 14.5f, 15.0f};
constexpr float kBoldSizes[] = {13.0f, 13.5f, 14.0f, 16.0f, 18.0f, 19.0f, 34.0f};

// Per ImGui context: each window has its own context and atlas.
std::map<std::pair<ImGuiContext*, std::pair<int, bool>>, ImFont*>& table() {
  static std::map<std::pair<ImGuiContext*, std::pair<int, bool>>, ImFont*> fonts;
  return fonts;
}

int key(float size) { return static_cast<int>(std::lround(size * 10)); }

}  // namespace

void load_fonts(float scale) {
  ImGuiIO& io = ImGui::GetIO();
  io.Fonts->Clear();
  const std::filesystem::path dir(std::string(build::kFontDir));
  const std::string regular = (dir / "DejaVuSans.ttf").string();
  const std::string bold = (dir / "DejaVuSans-Bold.ttf").string();
  const bool have = std::filesystem::exists(regular) && std::filesystem::exists(bold);
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  auto add = [&](const std::string& file, float size, bool strong) {
    ImFont* f = nullptr;
    if (have) f = io.Fonts->AddFontFromFileTTF(file.c_str(), size * scale);
    if (f == nullptr) {
      ImFontConfig config;
      config.SizePixels = size * scale;
      f = io.Fonts->AddFontDefault(&config);
    }
    table()[{ctx, {key(size), strong}}] = f;
    return f;
  };
  // The body font first: the atlas's first font is the default.
  add(regular, kBodySize, false);
  for (float s : kRegularSizes) {
    if (s != kBodySize) add(regular, s, false);
  }
  for (float s : kBoldSizes) add(bold, s, true);
  io.Fonts->Build();
}

ImFont* font(float size, bool strong) {
  ImGuiContext* ctx = ImGui::GetCurrentContext();
  auto& fonts = table();
  ImFont* best = nullptr;
  int best_distance = 1 << 30;
  for (const auto& [k, f] : fonts) {
    if (k.first != ctx || k.second.second != strong) continue;
    const int distance = std::abs(k.second.first - key(size));
    if (distance < best_distance) {
      best = f;
      best_distance = distance;
    }
  }
  return best != nullptr ? best : ImGui::GetFont();
}

}  // namespace korvan::host_ui::look
