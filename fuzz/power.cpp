// The power markers over any text: a parsed command begins with its marker and has exactly four
// pieces, its action is the lower-cased second piece, its delay reads back from the third and
// force is exactly "true"; a parsed cancel has two pieces and its id is the second, unchanged.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz/check.h"
#include "power/executor.h"

namespace power = korvan::power::executor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = korvan::fuzz::bytes_of(data, size);
  const auto pieces = korvan::text::split(text, '|');

  if (auto r = power::PowerExecutor::parse_power_command(text)) {
    KORVAN_FUZZ_CHECK(text.starts_with("__QUILLMAR_POWER__"));
    KORVAN_FUZZ_CHECK(pieces.size() == 4);
    KORVAN_FUZZ_CHECK(korvan::text::ascii_lower(pieces[1]) == power::action_word(r->action));
    KORVAN_FUZZ_CHECK(r->force == (pieces[3] == "true"));
    std::string_view delay = pieces[2];
    if (r->delay != 0) {
      if (delay.starts_with('+')) delay.remove_prefix(1);
      KORVAN_FUZZ_CHECK(std::stoull(std::string(delay)) == r->delay);
    }
    KORVAN_FUZZ_CHECK(r->request_id.size() == 36);
  } else if (text.starts_with("__QUILLMAR_POWER__") && pieces.size() == 4) {
    // Only an unknown action word refuses a well-shaped command.
    const std::string word = korvan::text::ascii_lower(pieces[1]);
    for (std::string_view known : {"shutdown", "restart", "sleep", "hibernate", "lock", "logout"}) {
      KORVAN_FUZZ_CHECK(word != known);
    }
  }

  auto id = power::PowerExecutor::parse_cancel_command(text);
  KORVAN_FUZZ_CHECK(id.has_value() == (text.starts_with("__QUILLMAR_POWER_CANCEL__") && pieces.size() == 2));
  if (id) KORVAN_FUZZ_CHECK(*id == pieces[1]);
  return 0;
}
