#include "join/code.h"

#include <fmt/format.h>

#include "base/text.h"

namespace korvan::join {

namespace {
bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

JoinResult<std::string> check_code(std::string_view typed) {
  const std::string_view code = text::trim(typed);
  if (code.empty()) return failed(JoinError::code_entry(std::string(kNoCodeEntered)));
  bool any = false;
  bool bad = code.size() > 64;
  for (char c : code) {
    if (ascii_alnum(c)) {
      any = true;
    } else if (c != '-') {
      bad = true;
    }
  }
  if (bad || !any) return failed(JoinError::code_entry(std::string(kNotACode)));
  return std::string(code);
}

std::string display_code(std::string_view code) {
  std::string out;
  size_t in_group = 0;
  for (char c : code) {
    if (c == '-') continue;
    if (in_group == 5) {
      out.push_back('-');
      in_group = 0;
    }
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    ++in_group;
  }
  return out;
}

JoinResult<update::url::Url> https_only(update::url::Url address) {
  if (address.scheme == "https") return address;
  return failed(JoinError::bad_address(fmt::format(
      "Joining needs an https:// address, not {}. Give the server's address with --server https://...",
      address.href())));
}

}  // namespace korvan::join
