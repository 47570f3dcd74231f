// Reading and editing agent.conf lines.
#include <fmt/format.h>

#include "base/text.h"
#include "configure/configure.h"

namespace korvan::configure {

namespace {

// One line as it stands in the file: its text and its ending ("\n", "\r\n", or nothing for a
// last line without a newline), kept so that lines an edit does not touch are written back byte
// for byte.
struct RawLine {
  std::string_view text;
  std::string_view ending;
};

std::vector<RawLine> raw_lines_of(std::string_view text) {
  std::vector<RawLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back({text.substr(start), {}});
      break;
    }
    size_t end = nl > start && text[nl - 1] == '\r' ? nl - 1 : nl;
    lines.push_back({text.substr(start, end - start), text.substr(end, nl + 1 - end)});
    start = nl + 1;
  }
  return lines;
}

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

// Characters that stand for themselves in an assignment's value, unquoted, in every POSIX shell
// (no expansion, no word or command boundary; "~" is left out for tilde expansion).
bool literal_in_assignment(char c) {
  return is_name_char(c) || std::string_view("./+-@%:,=[]").find(c) != std::string_view::npos;
}

}  // namespace

std::string shell_word(std::string_view value) {
  bool plain = true;
  for (char c : value) plain = plain && literal_in_assignment(c);
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::optional<std::string> shell_value(std::string_view raw) {
  std::string out;
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '\'') {
      size_t close = raw.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(raw.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= raw.size()) return std::nullopt;
        char d = raw[i];
        if (d == '"') break;
        if (d == '$' || d == '`') return std::nullopt;
        if (d == '\\' && i + 1 < raw.size() && std::string_view("$`\"\\").find(raw[i + 1]) != std::string_view::npos) {
          out += raw[i + 1];
          i += 2;
          continue;
        }
        out += d;
        ++i;
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= raw.size()) return std::nullopt;
      out += raw[i + 1];
      i += 2;
    } else if (c == ' ' || c == '\t') {
      // The word ends here; what follows must be nothing, or a comment.
      std::string_view rest = text::trim_start(raw.substr(i));
      if (!rest.empty() && rest.front() != '#') return std::nullopt;
      break;
    } else if (c == '~' && (i == 0 || raw[i - 1] == ':')) {
      return std::nullopt;  // tilde expansion
    } else if (std::string_view("$`;&|<>()\r\n").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

bool assigns(std::string_view text, std::string_view key) {
  for (auto line : lines_of(text)) {
    std::string_view l = text::trim_start(line);
    if (l.starts_with("export") && l.size() > 6 && (l[6] == ' ' || l[6] == '\t')) l = text::trim_start(l.substr(6));
    if (auto a = assignment(l); a && a->first == key) return true;
  }
  return false;
}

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
  struct Line {
    std::string text;
    std::string ending;
  };
  std::vector<Line> lines;
  for (auto line : raw_lines_of(text)) lines.push_back({std::string(line.text), std::string(line.ending)});
  // The value a key has so far, with the settings before it applied: a key given twice ends with
  // the value given last.
  auto current = [&lines](std::string_view key) -> std::optional<std::string> {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      if (auto a = assignment(it->text); a && a->first == key) return std::string(a->second);
    }
    return std::nullopt;
  };
  Edited out;
  for (const auto& [key, value] : settings) {
    auto old = current(key);
    std::string written = shell_word(value);
    if (old && *old == written) continue;
    std::string replacement = fmt::format("{}={}", key, written);
    bool replaced = false;
    for (auto& line : lines) {
      if (auto a = assignment(line.text); a && a->first == key) {
        line = {replacement, "\n"};
        replaced = true;
      }
    }
    if (!replaced) lines.push_back({replacement, "\n"});
    out.changes.push_back(Change{key, std::move(old), written});
  }
  for (auto& line : lines) {
    out.text += line.text;
    out.text += line.ending.empty() ? "\n" : line.ending;
  }
  return out;
}

}  // namespace korvan::configure
