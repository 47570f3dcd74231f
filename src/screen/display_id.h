// The display ids that local capture sources take in set_display.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvan::screen::capture {

// An unsigned 32-bit decimal number: an optional leading "+", then one or more ASCII digits and
// nothing else (no blanks, no sign other than "+"), at most 4294967295. Anything else is none.
std::optional<uint32_t> parse_display_id(std::string_view text);

}  // namespace korvan::screen::capture
