#include "dev_server/console.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace korvan::testing::console {

namespace {

constexpr std::string_view kShellOutput = "__QUILLMAR_SHELL_OUTPUT__|";
// Far above the agent's own cut of 1 MiB per stream, which it notes in the output.
constexpr size_t kLineLimit = 4 << 20;

void add_lines(std::vector<std::string>& out, std::string_view prefix, std::string_view text) {
  if (text.empty()) return;
  if (text.back() == '\n') text.remove_suffix(1);
  for (std::string_view line : text::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(fmt::format("{}{}", prefix, text::printable(line, kLineLimit)));
  }
}

// The terminal record's lines, or none when the output is not one.
std::optional<std::vector<std::string>> terminal_lines(std::string_view output) {
  if (!output.starts_with(kShellOutput)) return std::nullopt;
  auto doc = json::parse(output.substr(kShellOutput.size()));
  if (!doc) return std::nullopt;
  json::ObjectReader r(*doc);
  auto id = r.required<std::string>("session_id");
  auto data = r.optional<std::string>("data");
  auto closed = r.optional<bool>("closed");
  auto code = r.optional<int64_t>("exit_code");
  auto ended_by = r.optional<std::string>("ended_by");
  if (!r.ok() || !id) return std::nullopt;
  std::vector<std::string> out;
  const std::string name = text::printable(*id, 80);
  add_lines(out, fmt::format("Terminal {} | ", name), terminal_text(data.value_or("")));
  if (closed.value_or(false)) {
    out.push_back(fmt::format("Terminal {} closed: exit code {}{}", name, code.value_or(0),
                              ended_by ? ", ended by " + text::printable(*ended_by, 80) : std::string()));
  }
  return out;
}

std::vector<std::string_view> words(std::string_view line, size_t at_most) {
  std::vector<std::string_view> out;
  while (!line.empty() && out.size() + 1 < at_most) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    const size_t end = line.find(' ');
    out.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

std::optional<double> fraction(std::string_view text) {
  try {
    size_t used = 0;
    const double v = std::stod(std::string(text), &used);
    if (used != text.size() || !(v >= 0.0 && v <= 1.0)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::vector<std::string>> one(std::string command) { return std::vector<std::string>{std::move(command)}; }

std::string input_marker(std::string_view id, const json::Value& event) {
  return fmt::format("__QUILLMAR_SCREEN_INPUT__|{}|{}", id, json::compact(event));
}

}  // namespace

std::string terminal_text(std::string_view data) {
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (c == '\r') continue;
    if (c != '\x1b') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= data.size()) break;
    const char kind = data[++i];
    if (kind == '[') {  // CSI: parameters, then one final byte from '@' to '~'
      while (i + 1 < data.size() && !(data[i + 1] >= '@' && data[i + 1] <= '~')) ++i;
      ++i;
    } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
      while (i + 1 < data.size() && data[i + 1] != '\a' && !(data[i + 1] == '\x1b')) ++i;
      ++i;
      if (i < data.size() && data[i] == '\x1b') ++i;
    } else if (kind == '(' || kind == ')') {
      ++i;  // a character set: one more byte
    }
  }
  return out;
}

std::vector<std::string> result_lines(const quillmar::CommandResult& r) {
  if (auto terminal = terminal_lines(r.output())) return *terminal;
  std::vector<std::string> out;
  std::string head = fmt::format("Result {} from {}: success={} exit_code={}", text::printable(r.command_id(), 80),
                                 text::printable(r.agent_id(), 80), r.success(), r.exit_code());
  if (!r.error().empty()) head += ", error: " + text::printable(r.error(), kLineLimit);
  out.push_back(std::move(head));
  add_lines(out, "  | ", r.output());
  add_lines(out, "  ! ", r.error_output());
  return out;
}

std::optional<std::vector<std::string>> commands_for(const std::string& line, long long now_ms,
                                                     std::string& complaint) {
  if (line.empty() || line.front() != ':') return std::vector<std::string>{line};
  const auto w = words(line, 3);
  const std::string_view verb = w[0];
  if (w.size() < 2) {
    complaint = fmt::format("{} needs an id", verb);
    return std::nullopt;
  }
  const std::string_view id = w[1];
  const std::string_view rest = w.size() > 2 ? w[2] : std::string_view();
  if (verb == ":open") return one(fmt::format("__QUILLMAR_SHELL_OPEN__|{}|{}|80|24", id, rest.empty() ? "bash" : rest));
  if (verb == ":type") return one(fmt::format("__QUILLMAR_SHELL_INPUT__|{}|{}\n", id, rest));
  if (verb == ":close") return one(fmt::format("__QUILLMAR_SHELL_CLOSE__|{}", id));
  if (verb == ":screen") {
    if (!rest.empty() && rest != "control") {
      complaint = ":screen ID [control]";
      return std::nullopt;
    }
    // Asked for now, by the console; the primary display.
    return one(fmt::format("__QUILLMAR_SCREEN_OPEN__|{}|{}||{}|Developer console", id, rest == "control" ? "1" : "0",
                           now_ms));
  }
  if (verb == ":unscreen") return one(fmt::format("__QUILLMAR_SCREEN_CLOSE__|{}", id));
  if (verb == ":keys") {
    json::Value event = json::Value::object();
    event["type"] = "text";
    event["text"] = std::string(rest);
    return one(input_marker(id, event));
  }
  if (verb == ":click") {
    const auto xy = words(rest, 2);
    std::optional<double> x = xy.size() == 2 ? fraction(xy[0]) : std::nullopt;
    std::optional<double> y = xy.size() == 2 ? fraction(xy[1]) : std::nullopt;
    if (!x || !y) {
      complaint = ":click ID X Y, X and Y fractions of the display from 0 to 1";
      return std::nullopt;
    }
    std::vector<std::string> out;
    for (const char* type : {"pointer_move", "pointer_down", "pointer_up"}) {
      json::Value event = json::Value::object();
      event["type"] = type;
      event["pointerX"] = *x;
      event["pointerY"] = *y;
      event["button"] = "left";
      out.push_back(input_marker(id, event));
    }
    return out;
  }
  complaint = fmt::format("unknown console command {} (:open, :type, :close, :screen, :click, :keys, :unscreen)", verb);
  return std::nullopt;
}

}  // namespace korvan::testing::console
