#pragma once
// API token digests: the identity document stores the SHA-256 of a token,
// never the token itself.

#include <string>
#include <string_view>

namespace orvel::auth {

// 64 lower-case hex digits of the SHA-256 of the token's bytes.
std::string HashToken(std::string_view token);

// Whether token hashes to digest, compared in constant time. Exact: a digest
// in upper case, or of another length, never matches.
bool VerifyToken(std::string_view digest, std::string_view token);

}  // namespace orvel::auth
