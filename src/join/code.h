// The checks a join makes on what a person typed and on the address it joins through.
#pragma once

#include <string>
#include <string_view>

#include "join/error.h"
#include "update/url.h"

namespace korvan::join {

inline constexpr std::string_view kNoCodeEntered = "No code was entered.";
inline constexpr std::string_view kNotACode =
    "That is not a code from Add a computer. Type it as it is shown there, like ABCDE-FGHJK.";

// The code trimmed of white space, letter case and hyphens kept: 1 to 64 bytes of ASCII
// letters, digits and "-", with at least one letter or digit. Fails with CodeEntry.
JoinResult<std::string> check_code(std::string_view typed);

// Letters and digits of the code in upper case, in groups of five joined by "-".
std::string display_code(std::string_view code);

// The address when its scheme is https; every other scheme (loopback http included) is a
// BadAddress.
JoinResult<update::url::Url> https_only(update::url::Url address);

}  // namespace korvan::join
