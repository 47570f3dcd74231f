// Text from the service (host name, server, refusal, requester names, messages) as the window
// draws it: invalid UTF-8 replaced by U+FFFD, control characters (C0, DEL, C1) and invisible
// format characters removed, cut to at most kMaxShownChars characters. The result is drawn as
// plain text, never used as a format string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvan::host_ui {

inline constexpr size_t kMaxShownChars = 200;

std::string display_text(std::string_view text, size_t max_chars = kMaxShownChars);

}  // namespace korvan::host_ui
