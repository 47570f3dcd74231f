// Requester names made fit to show to the person at the computer.
//
// The server sends the name of whoever asks for a terminal or a screen session in a command
// field, base64-encoded. name_from_field decodes and cleans it; none means the name shows as
// "Someone". Neither function fails.
//
//   auto who = presence::name_from_field(fields[3]);   // "QW5h" -> "Ana"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace korvan::presence {

// The longest name shown, in Unicode scalar values; a longer one is cut to one less and "…".
inline constexpr size_t kMaxNameChars = 64;
// The longest name field decoded, in bytes after trimming and dropping trailing "=".
inline constexpr size_t kMaxNameFieldBytes = 1024;

// Cleans a name: Unicode white space at either end goes and every inner run of it becomes one
// space; control characters and invisible or direction-changing format characters (soft
// hyphen, zero-width characters, bidi embeddings, overrides and isolates, the byte-order mark,
// interlinear annotation marks) are dropped without a trace; a result of more than 64 scalar
// values is cut to its first 63 followed by U+2026. None when nothing is left. Bytes that are
// not UTF-8 are first replaced by U+FFFD.
std::optional<std::string> clean_name(std::string_view text);

// Decodes a requester name sent in a command field: white space trimmed and trailing "="
// dropped, then URL-safe base64 without padding (unused trailing bits zero) of at most 1,024
// bytes, decoding to UTF-8; the decoded text cleaned by clean_name. None when any step fails.
std::optional<std::string> name_from_field(std::string_view field);

}  // namespace korvan::presence
