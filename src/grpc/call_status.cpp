#include "grpc/call_status.h"

#include <array>

#include "base/text.h"

namespace korvan::grpc {

std::string_view code_name(Code code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "Ok",      "Cancelled",         "Unknown",  "InvalidArgument",    "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  auto i = static_cast<int>(code);
  if (i < 0 || i >= static_cast<int>(kNames.size())) return "Unknown";
  return kNames[static_cast<size_t>(i)];
}

std::string CallStatus::text() const {
  std::string details_text = details.empty() ? "[]" : "[" + text::hex(details) + "]";
  return fmt::format("status: {}, message: {}, details: {}, metadata: {{}}", code_name(code), text::debug_quoted(message),
                     details_text);
}

Error status_error(CallStatus status) {
  std::string text = status.text();
  return Error::typed(std::move(status), std::move(text));
}

}  // namespace korvan::grpc
