// RFC 3339 date-times ("2026-12-16T17:40:05.25+01:00"), read strictly.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace korvan::claim {

// The instant as unix seconds, any fraction of a second dropped (toward the past for instants
// before 1970). Accepts the full date-time form only: "T" or "t" (or one space) between date and
// time, seconds required (60 allowed as a leap second, read as 59 plus one second), fraction of
// one or more digits, and "Z", "z" or a numeric offset of at most 23:59. Days are checked
// against their month, with leap years. Errors are short descriptions of the fault.
Result<int64_t> parse_rfc3339(std::string_view text);

}  // namespace korvan::claim
