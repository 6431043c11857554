#pragma once
// Session tokens: a signed, expiring statement of an identity's name and
// role. A token is base64url(payload) "." base64url(mac), unpadded, where
// payload is name "\n" role "\n" expiry (decimal Unix seconds) and mac is
// HMAC-SHA-256 of the payload under the session secret. Tokens are valid
// for 12 hours from signing, up to and including the expiry second.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "auth/role.h"
#include "clock/clock.h"

namespace orvel::auth {

inline constexpr absl::Duration kSessionLifetime = absl::Hours(12);

// Signs and verifies tokens under one secret. Keeps no mutable state: any
// number of threads may share one.
class Session {
 public:
  // Sign stamps and Verify checks expiry against clk.
  Session(std::string secret, std::shared_ptr<const clock::Clock> clk);

  // A token for identity, expiring kSessionLifetime from now, the fraction
  // of the second dropped. A name holding a line feed gives a token that
  // never verifies.
  std::string Sign(const Identity& identity) const;

  // The identity in token when the token is well formed, signed under this
  // secret, names a known role and has not expired; nullopt otherwise,
  // whatever the reason.
  std::optional<Identity> Verify(std::string_view token) const;

 private:
  std::string secret_;
  std::shared_ptr<const clock::Clock> clk_;
};

inline Session NewSession(std::string secret, std::shared_ptr<const clock::Clock> clk) {
  return Session(std::move(secret), std::move(clk));
}

}  // namespace orvel::auth
