#pragma once
// Password hashes for the identity document: bcrypt at cost 12.
// Both calls take about a quarter of a second by design.

#include <string>
#include <string_view>

#include "base/result.h"

namespace orvel::auth {

inline constexpr int kBcryptCost = 12;
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;

// A "$2b$12$..." hash of password with a fresh random salt. Fails for a
// password longer than kMaxPasswordBytes or holding a NUL byte, whose
// tails bcrypt would otherwise ignore, and when the random source fails.
base::Result<std::string> HashPassword(std::string_view password);

// Whether password matches hash. Only bcrypt hashes ("$2a$", "$2b$",
// "$2y$") are accepted; anything else, including the empty text, is false.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace orvel::auth
