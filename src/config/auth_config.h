#pragma once
// AuthConfig: the operators and API clients that may log in, built from the
// identity document, whose schema is schema/auth.cue. Immutable once built;
// share it between threads freely.
//
// The document holds credential hashes only, never a password or a token:
// a bcrypt hash (auth::VerifyPassword) or the SHA-256 digest of an API
// token (auth::HashToken).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "auth/role.h"
#include "base/result.h"

namespace orvel::config {

struct IdentitySpec {
  auth::Role role;
  // Exactly one of the two is not empty.
  std::string password_hash;
  std::string token_hash;

  friend bool operator==(const IdentitySpec&, const IdentitySpec&) = default;
};

struct AuthConfig {
  std::map<std::string, IdentitySpec> identities;  // never empty
};

// Sessions of these identities are signed with the process's session
// secret; a shorter secret could be guessed offline from one token.
inline constexpr size_t kMinSessionSecretBytes = 32;

// Builds the identities from the JSON export of a validated identity
// document (defaults applied, so every identity has its role), walking them
// in byte order of their names, and checks the session secret they will be
// signed with:
//   config: decode: json: member "auth.role": expected string, found number at offset 21
//   config: auth "alice": auth: unknown role "root"
//   config: auth config declares no identities
//   config: -session-secret must be at least 32 bytes, got 12
base::Result<AuthConfig> NewAuthConfigFromJSON(std::string_view value_json,
                                               std::string_view session_secret);

// Loads the identity document at `path` with schema/auth.cue as the only
// embedded text (config/load.h reports the load and schema problems, as
// "config: invalid:" and the list for a role outside the three, both or
// neither hash, or a bad name), then builds it as NewAuthConfigFromJSON
// does.
base::Result<AuthConfig> NewAuthConfig(const std::string& path, std::string_view session_secret);

}  // namespace orvel::config
