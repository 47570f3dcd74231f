// agent.conf reading and editing. The input is an agent.conf text, a NUL, then settings
// separated by NULs, each a byte that picks the key and the value's bytes.
//
// After edit(): each key set reads back (value_of) as the value written for it, which the
// shell reading (shell_value) turns back into the value given; every line that assigns none of
// the changed keys is kept byte for byte and in order. The checks of the server settings accept
// no value that agent.conf could not hold on one line: hosts and ports are written unquoted.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "configure/configure.h"
#include "fuzz/check.h"

namespace {

namespace configure = korvan::configure;

constexpr std::string_view kKeys[] = {"QUILLMAR_SERVER_HOST", "QUILLMAR_SERVER_PORT", "QUILLMAR_UPDATE_URL",
                                      "QUILLMAR_PAIRING_TOKEN_FILE", "QUILLMAR_TLS_ENABLED", "K"};

struct Line {
  std::string_view text;  // with its ending
  bool last_without_newline;
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back({text, true});
      break;
    }
    out.push_back({text.substr(0, nl + 1), false});
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The lines that assign none of `keys`, each ending as edit() writes it.
std::vector<std::string> untouched(std::string_view text, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    bool assigns_key = false;
    for (const auto& key : keys) assigns_key = assigns_key || configure::value_of(line.text, key).has_value();
    if (!assigns_key) out.push_back(std::string(line.text) + (line.last_without_newline ? "\n" : ""));
  }
  return out;
}

void check_settings(std::string_view value) {
  if (!configure::host_problem(value)) {
    KORVAN_FUZZ_CHECK(configure::shell_word(value) == value);
    KORVAN_FUZZ_CHECK(value.find('\0') == std::string_view::npos);
  }
  if (!configure::port_problem(value)) {
    KORVAN_FUZZ_CHECK(configure::shell_word(value) == value);
    KORVAN_FUZZ_CHECK(std::stoul(std::string(value)) >= 1 && std::stoul(std::string(value)) <= 65535);
  }
  if (!configure::update_url_problem(value)) {
    // "~" may stand in an address and is quoted when written; the value still reads back.
    auto read = configure::shell_value(configure::shell_word(value));
    KORVAN_FUZZ_CHECK(read.has_value() && *read == value);
    KORVAN_FUZZ_CHECK(value.find_first_of(std::string_view("@\0\n\r", 4)) == std::string_view::npos);
  }
  (void)configure::token_problem(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = korvan::fuzz::bytes_of(data, size);
  // The whole input as one value too, NULs included: no check may stop reading at one.
  check_settings(in);
  std::string_view text = korvan::fuzz::take_until(in, '\0');

  std::vector<std::pair<std::string, std::string>> settings;
  while (!in.empty()) {
    std::string_view setting = korvan::fuzz::take_until(in, '\0');
    if (setting.empty()) continue;
    std::string_view key = kKeys[static_cast<unsigned char>(setting[0]) % std::size(kKeys)];
    std::string value(setting.substr(1));
    check_settings(value);
    // agent.conf holds one assignment per line; the configure command refuses line breaks.
    if (value.find('\n') != std::string::npos) continue;
    settings.emplace_back(key, std::move(value));
  }

  for (std::string_view key : kKeys) {
    auto raw = configure::value_of(text, key);
    if (raw) {
      KORVAN_FUZZ_CHECK(configure::assigns(text, key));
      (void)configure::shell_value(*raw);
    }
  }

  configure::Edited edited = configure::edit(text, settings);
  std::map<std::string, std::string> last;
  for (const auto& [key, value] : settings) last[key] = value;
  for (const auto& [key, value] : last) {
    auto raw = configure::value_of(edited.text, key);
    KORVAN_FUZZ_CHECK(raw.has_value());
    KORVAN_FUZZ_CHECK(*raw == configure::shell_word(value));
    auto read = configure::shell_value(*raw);
    KORVAN_FUZZ_CHECK(read.has_value() && *read == value);
  }

  std::vector<std::string> changed;
  for (const auto& change : edited.changes) {
    KORVAN_FUZZ_CHECK(last.contains(change.key));
    changed.push_back(change.key);
  }
  KORVAN_FUZZ_CHECK(untouched(text, changed) == untouched(edited.text, changed));
  if (edited.changes.empty()) {
    std::string expected(text);
    if (!expected.empty() && expected.back() != '\n') expected += '\n';
    KORVAN_FUZZ_CHECK(edited.text == expected);
  }
  return 0;
}
