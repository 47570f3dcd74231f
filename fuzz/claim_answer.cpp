// Phone-claim answers from the enrolment API, read as a create answer and as a status answer.
//
// A claim that passes its checks has a link of at most 1024 bytes without controls or blanks, a
// match code of 1 to 16 bytes, a poll secret of 16 to 128 bytes and a poll interval of 1 to 30 s;
// the QR block drawn from its link is a square of half blocks (n + 8 columns by (n + 9) / 2 rows
// for a QR side n), coloured only when asked to be. A state's texts and any refusal sentence hold
// no control characters.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "claim/claim.h"
#include "claim/terminal.h"
#include "fuzz/check.h"

namespace {

namespace claim = korvan::claim;
namespace text = korvan::text;

bool has_control(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const char32_t c = text::next_code_point(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

void check_block(const std::string& block, bool plain) {
  if (block.empty()) return;
  KORVAN_FUZZ_CHECK(block.back() == '\n');
  KORVAN_FUZZ_CHECK(text::is_valid_utf8(block));
  KORVAN_FUZZ_CHECK(plain == (block.find('\x1b') == std::string::npos));
  auto lines = text::split(block, '\n');
  lines.pop_back();
  size_t width = 0;
  for (std::string_view line : lines) {
    if (!plain) {
      KORVAN_FUZZ_CHECK(line.starts_with("\x1b[30;107m") && line.ends_with("\x1b[0m"));
      line = line.substr(9, line.size() - 9 - 4);
    }
    size_t chars = 0;
    for (size_t i = 0; i < line.size();) {
      const char32_t c = text::next_code_point(line, i);
      KORVAN_FUZZ_CHECK(c == U' ' || c == U'\u2580' || c == U'\u2584' || c == U'\u2588');
      ++chars;
    }
    if (width == 0) width = chars;
    KORVAN_FUZZ_CHECK(chars == width);
  }
  // Versions 1 to 40: sides of 21 to 177 modules in steps of 4, and 4 light modules around.
  KORVAN_FUZZ_CHECK(width >= 29 && width <= 185 && (width - 29) % 4 == 0);
  KORVAN_FUZZ_CHECK(lines.size() == (width + 1) / 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = korvan::fuzz::bytes_of(data, size);

  if (auto answer = claim::CreateAnswer::from_json(in)) {
    auto checked = claim::checked(std::move(*answer));
    if (checked) {
      const std::string& link = checked->link;
      KORVAN_FUZZ_CHECK(!link.empty() && link.size() <= 1024 && text::is_valid_utf8(link));
      for (size_t i = 0; i < link.size();) KORVAN_FUZZ_CHECK(text::next_code_point(link, i) > 0x20);
      KORVAN_FUZZ_CHECK(!checked->match_code.empty() && checked->match_code.size() <= 16);
      KORVAN_FUZZ_CHECK(checked->poll_secret.text().size() >= 16 && checked->poll_secret.text().size() <= 128);
      KORVAN_FUZZ_CHECK(checked->poll_interval.count() >= 1 && checked->poll_interval.count() <= 30);
      check_block(claim::qr_block(link, true), true);
      check_block(claim::qr_block(link, false), false);
    } else {
      KORVAN_FUZZ_CHECK(!has_control(checked.error().message()));
    }
  }

  if (auto answer = claim::StatusAnswer::from_json(in)) {
    auto state = claim::state_of(std::move(*answer));
    if (!state) {
      KORVAN_FUZZ_CHECK(!has_control(state.error().message()));
    } else if (const auto* a = std::get_if<claim::Approved>(&*state)) {
      KORVAN_FUZZ_CHECK(!has_control(a->account) && !has_control(a->approved_by));
      KORVAN_FUZZ_CHECK(text::trim(a->account) == a->account && text::trim(a->approved_by) == a->approved_by);
    } else if (const auto* c = std::get_if<claim::Completed>(&*state)) {
      KORVAN_FUZZ_CHECK(!has_control(c->account));
    }
  }

  // Any bytes as a link: a block or none, never a malformed one.
  if (size <= 4096) {
    check_block(claim::qr_block(in, true), true);
  }
  return 0;
}
