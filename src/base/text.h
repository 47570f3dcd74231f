// Text helpers shared by every module.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvan::text {

// Bytes to UTF-8, each invalid sequence replaced by U+FFFD using the maximal-subpart rule
// (the same substitution as the Unicode standard's recommended practice).
std::string lossy_utf8(std::string_view bytes);

// Decodes the code point at byte `i` of `s` (i < s.size()) and moves `i` past it. A byte that
// does not start a complete sequence reads as itself (one byte); overlong forms and surrogates
// are not checked, so use it only on text already known to be valid UTF-8 or where a stray byte
// may stand for itself.
char32_t next_code_point(std::string_view s, size_t& i);
bool is_valid_utf8(std::string_view bytes);

// ASCII lower-casing: other bytes are left as they are.
std::string ascii_lower(std::string_view s);

// Trims Unicode White_Space characters from both ends (input must be valid UTF-8; invalid
// bytes count as non-space).
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// Trims ASCII white space: space, tab, LF, FF, CR.
std::string_view trim_ascii(std::string_view s);

// The debug-quoted form of a text: double quotes, with \", \\, \n, \r, \t, \0 escapes,
// \u{..} (lower-case hex) for other control characters and for invisible format characters
// such as U+200B, and \xNN for bytes that are not UTF-8. Single quotes are left as they are.
std::string debug_quoted(std::string_view s);

// The debug form of a duration: "1.187s", "212.4ms", "15µs", "3ns", "0ns".
std::string debug_duration(std::chrono::nanoseconds d);

// Unix time from the system clock; 0 for instants before 1970.
int64_t unix_seconds(std::chrono::system_clock::time_point t);
int64_t unix_millis(std::chrono::system_clock::time_point t);
int64_t unix_seconds_now();
int64_t unix_millis_now();

// Base64. The decoders are strict: canonical only (no white space, padding exactly where the
// alphabet's rule puts it, unused trailing bits zero). The padded alphabets require "=" up to a
// multiple of four characters; the NoPad ones refuse any "=" (callers that tolerate trailing
// "=" strip them first). Errors: "invalid symbol {byte}, offset {i}" (a character outside the
// alphabet, an inner "=" or white space), "invalid input length", "invalid padding", "invalid
// last symbol {byte}, offset {i}" (unused bits set), the byte written in decimal.
enum class Base64 { Standard, StandardNoPad, UrlSafe, UrlSafeNoPad };
std::string base64_encode(std::span<const uint8_t> bytes, Base64 alphabet = Base64::Standard);
std::string base64_encode(std::string_view bytes, Base64 alphabet = Base64::Standard);
Result<std::vector<uint8_t>> base64_decode(std::string_view text, Base64 alphabet = Base64::Standard);
Result<std::string> base64_decode_string(std::string_view text, Base64 alphabet = Base64::Standard);

// Lower-case hexadecimal.
std::string hex(std::span<const uint8_t> bytes);
std::string hex(std::string_view bytes);

// Outside text made fit for display and logs: every control character (C0, DEL, C1) becomes
// "?", and when the text is longer than `max_chars` characters it is cut to that many and
// "..." is appended. Invalid UTF-8 is converted lossily first.
std::string printable(std::string_view s, size_t max_chars);
// The bound for an error text in a log line that may quote what a peer sent (through printable).
inline constexpr size_t kLoggedErrorChars = 1024;

// Splits on every occurrence of `sep` (empty fields kept).
std::vector<std::string_view> split(std::string_view s, char sep);

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace korvan::text
