// The one strict reader of PEM text (RFC 7468 items), shared by the machine key, the server
// roots and the `configure` command.
//
// A PEM item is a begin line "-----BEGIN {LABEL}-----", base64 body lines and an end line
// "-----END {LABEL}-----" with the same label. The reader returns each item's label and decoded
// bytes in order. Text outside items (comments, headers of our own files, blank lines) is
// ignored. Inside an item the reader is strict, and a malformed item is an error:
//   - the end line names another label ("the CERTIFICATE item ends with an end line for PRIVATE
//     KEY"),
//   - another begin line or the end of the text comes before the end line ("the CERTIFICATE item
//     has no end line"),
//   - the body is not canonical standard base64 once white space at the ends of its lines is
//     removed ("the CERTIFICATE item is not valid base64: ..."); this also refuses the legacy
//     "Proc-Type:" headers of encrypted keys.
// Begin and end lines must start at the beginning of a line; white space (a carriage return
// included) at the end of any line is ignored, so CRLF text reads like LF text. Labels are taken
// as written; callers decide what a label means (pem::kCertificate, pem::kPrivateKey).
//
//   pem::Reader r(text);
//   for (;;) {
//     auto item = r.next();                 // Result<std::optional<pem::Item>>
//     if (!item) return error(item.error()); // or keep going: next() resumes after the bad item
//     if (!*item) break;                     // end of text
//     if ((*item)->label == pem::kCertificate) use((*item)->der);
//   }
//
// The reader keeps a view of the text, which must outlive it. Not thread-safe; cheap to make.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvan::config::pem {

inline constexpr std::string_view kCertificate = "CERTIFICATE";
inline constexpr std::string_view kPrivateKey = "PRIVATE KEY";  // an unencrypted PKCS#8 key

struct Item {
  std::string label;
  std::vector<uint8_t> der;
  bool operator==(const Item&) const = default;
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next item, or nullopt at the end of the text. After an error the reader goes on with
  // the text that follows the malformed part, so a caller may skip bad items.
  Result<std::optional<Item>> next();

 private:
  // The next line (without its "\n"), advancing; nullopt at the end.
  std::optional<std::string_view> line();

  std::string_view text_;
  size_t pos_ = 0;
};

// Every item of the text in order; the first malformed item is the error.
Result<std::vector<Item>> read_all(std::string_view text);

// The PEM text of one item: begin line, standard base64 in lines of 64 characters, end line,
// each line ending with "\n".
std::string encode(std::string_view label, const std::vector<uint8_t>& der);

}  // namespace korvan::config::pem
