#pragma once
// The RPC status codes, their wire names and what each protocol sends for
// them. The numbers are gRPC's and go out as "grpc-status" unchanged.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvel::platform::connect {

enum class Code : uint8_t {
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The lower-case wire name ("invalid_argument"); "code_unknown" outside the enum.
std::string_view CodeName(Code code);
// The code of a wire name; none for a text that names no code.
std::optional<Code> CodeFromName(std::string_view name);
// The HTTP status of a Connect error answer (invalid_argument 400,
// unauthenticated 401, ...; canceled 499, unknown 500).
int ConnectHTTPStatus(Code code);

}  // namespace orvel::platform::connect
