// A failed gRPC call as it travels in an Error chain: the status code and message, found again
// with err.find<grpc::CallStatus>(). Kept free of gRPC headers so any module can test for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace korvan::grpc {

// The gRPC status codes, numbered as on the wire.
enum class Code : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "Unavailable", "Unauthenticated", ...; "Unknown" for numbers outside the table.
std::string_view code_name(Code code);

struct CallStatus {
  Code code = Code::Unknown;
  std::string message;
  std::string details;  // binary error details, usually empty

  // The status as one text: `status: Unavailable, message: "...", details: [], metadata: {}`.
  std::string text() const;
};

// An error whose message is the status text and which carries the status.
Error status_error(CallStatus status);

}  // namespace korvan::grpc
