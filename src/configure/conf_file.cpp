// Reading and editing agent.conf lines.
#include <fmt/format.h>

#include "base/text.h"
#include "configure/configure.h"

namespace korvan::configure {

namespace {

// Lines end at "\n"; a "\r" before it belongs to the ending; no empty line after a final "\n".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = nl == std::string_view::npos ? text.substr(start) : text.substr(start, nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The name and raw value of an assignment line; nullopt for comments, blank lines, "export"
// lines and anything else.
std::optional<std::pair<std::string_view, std::string_view>> assignment(std::string_view line) {
  if (text::trim_start(line).starts_with('#')) return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = text::trim(line.substr(0, eq));
  if (name.empty()) return std::nullopt;
  for (char c : name) {
    if (!is_name_char(c)) return std::nullopt;
  }
  return std::pair{name, line.substr(eq + 1)};
}

std::string shown(std::string_view value) { return value.empty() ? "(blank)" : std::string(value); }

}  // namespace

std::string Change::describe() const {
  if (!old) return fmt::format("{}: set to {}", key, shown(new_value));
  return fmt::format("{}: {} -> {}", key, shown(*old), shown(new_value));
}

std::optional<std::string> value_of(std::string_view text, std::string_view key) {
  auto lines = lines_of(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto a = assignment(*it); a && a->first == key) return std::string(a->second);
  }
  return std::nullopt;
}

Edited edit(std::string_view text, std::span<const std::pair<std::string, std::string>> settings) {
  std::vector<std::string> lines;
  for (auto line : lines_of(text)) lines.emplace_back(line);
  Edited out;
  for (const auto& [key, value] : settings) {
    auto old = value_of(text, key);
    if (old && *old == value) continue;
    std::string replacement = fmt::format("{}={}", key, value);
    bool replaced = false;
    for (auto& line : lines) {
      if (auto a = assignment(line); a && a->first == key) {
        line = replacement;
        replaced = true;
      }
    }
    if (!replaced) lines.push_back(replacement);
    out.changes.push_back(Change{key, std::move(old), value});
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.text += '\n';
    out.text += lines[i];
  }
  out.text += '\n';
  return out;
}

}  // namespace korvan::configure
