/*
 * One table holds the wire name and Connect HTTP status of each code, and the lookups read it by
 * the code's number. Valid guards the two that index it, so a number cast from outside the enum
 * gets a fallback and never reads past the end. The entries must keep the order of the enum.
 */
#include "platform/connect/code.h"

#include <array>

namespace orvel::platform::connect {
namespace {

struct CodeInfo {
  std::string_view name;
  int http_status;
};

// Indexed by the code's number; 0 is success and never an error.
constexpr std::array<CodeInfo, 17> kCodes = {{
    {"ok", 200},
    {"canceled", 499},
    {"unknown", 500},
    {"invalid_argument", 400},
    {"deadline_exceeded", 504},
    {"not_found", 404},
    {"already_exists", 409},
    {"permission_denied", 403},
    {"resource_exhausted", 429},
    {"failed_precondition", 400},
    {"aborted", 409},
    {"out_of_range", 400},
    {"unimplemented", 501},
    {"internal", 500},
    {"unavailable", 503},
    {"data_loss", 500},
    {"unauthenticated", 401},
}};

bool Valid(Code code) {
  const auto n = static_cast<size_t>(code);
  return n >= 1 && n < kCodes.size();
}

}  // namespace

std::string_view CodeName(Code code) {
  if (!Valid(code)) {
    static constexpr std::string_view kUnnamed = "code_unknown";
    return kUnnamed;
  }
  return kCodes[static_cast<size_t>(code)].name;
}

// The search starts at 1, so "ok" gives no code. Case matters.
std::optional<Code> CodeFromName(std::string_view name) {
  for (size_t i = 1; i < kCodes.size(); ++i) {
    if (kCodes[i].name == name) return static_cast<Code>(i);
  }
  return std::nullopt;
}

int ConnectHTTPStatus(Code code) {
  return Valid(code) ? kCodes[static_cast<size_t>(code)].http_status : 500;
}

}  // namespace orvel::platform::connect
