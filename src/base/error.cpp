#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace korvan {

std::string Error::full() const {
  std::string out;
  for (const auto& link : links_) {
    if (!out.empty()) out += ": ";
    out += link.message;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + links_.front().message;
  if (links_.size() > 1) {
    out += "\n\nCaused by:";
    if (links_.size() == 2) {
      out += "\n    " + links_[1].message;
    } else {
      for (size_t i = 1; i < links_.size(); ++i) {
        out += fmt::format("\n    {}: {}", i - 1, links_[i].message);
      }
    }
  }
  return out;
}

std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, code);
}

Error os_error(int code) { return Error::typed(OsError{code}, os_error_text(code)); }

Error errno_error(std::string phrase) { return os_error(errno).context(std::move(phrase)); }

}  // namespace korvan
