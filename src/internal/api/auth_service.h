#pragma once
// AuthService: sign-in with a name and password of the identity document,
// sign-out, and who the caller is. Sessions are stateless: Login sets the
// "orvel_session" cookie holding a signed token that expires 12 hours after
// login; Logout only tells the browser to drop it. Every refused login
// answers unauthenticated "invalid credentials", whatever the reason, after
// a bcrypt check of about the same cost. Safe from any number of threads.
//
//   ORVEL_ASSIGN_OR_RETURN(api::AuthOptions opts,
//       api::NewAuthOptions(std::move(auth_config), flags.session_secret, clk));
//   auto handler = api::NewHandler(commands, queries, "", opts, admin, log, clk);

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/time/time.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "base/result.h"
#include "clock/clock.h"
#include "config/auth_config.h"
#include "internal/api/handler.h"
#include "orvel/v1/auth.pb.h"
#include "orvel/v1/orvelv1connect/auth.connect.h"

namespace orvel::api {

// Failed logins of one peer host within this window slow its next attempts.
inline constexpr absl::Duration kLoginFailureWindow = absl::Minutes(15);
// Failures in the window that are let through without delay; each one more
// delays the next attempt by a further second ...
inline constexpr int kLoginFreeFailures = 4;
// ... up to this.
inline constexpr absl::Duration kLoginMaxDelay = absl::Seconds(10);

struct AuthServiceOptions {
  // Checks a password against a stored hash; auth::VerifyPassword unless set.
  std::function<bool(std::string_view hash, std::string_view password)> verify;
  // How many password checks run at once, the others waiting within their
  // call's deadline; the number of cores unless above 0.
  int max_concurrent_checks = 0;
};

class AuthService final : public v1::orvelv1connect::AuthServiceHandler {
 public:
  // Prefer NewAuthService.
  AuthService(std::shared_ptr<const Authenticator> authn, std::shared_ptr<const clock::Clock> clk,
              std::string dummy_hash, AuthServiceOptions options);
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // v1::orvelv1connect::AuthServiceHandler

  // The user's subject and role and a "Set-Cookie" of
  // "orvel_session=<token>; Path=/; HttpOnly[; Secure]; SameSite=Lax",
  // Secure when the context's TLS flag is set. unauthenticated "invalid
  // credentials" for an unknown name (case counts), an identity without a
  // password hash, a wrong password or an unusable hash. From the fifth
  // failure of one peer host within 15 minutes, each attempt from it first
  // waits one second more per failure (at most 10 s); a context that ends
  // while waiting answers its error.
  base::Result<platform::connect::Response<v1::LoginResponse>> Login(
      const base::Context& ctx, const platform::connect::Request<v1::LoginRequest>& req) override;
  // Always succeeds, with "Set-Cookie: orvel_session=; Path=/; Max-Age=0;
  // HttpOnly[; Secure]; SameSite=Lax". Revokes nothing.
  base::Result<platform::connect::Response<v1::LogoutResponse>> Logout(
      const base::Context& ctx, const platform::connect::Request<v1::LogoutRequest>& req) override;
  // The caller as the authenticator resolves it; unauthenticated
  // "authentication required" when it does not.
  base::Result<platform::connect::Response<v1::WhoAmIResponse>> WhoAmI(
      const base::Context& ctx, const platform::connect::Request<v1::WhoAmIRequest>& req) override;

 private:
  // Waits out the delay that the failures of host have earned.
  base::Status Throttle(const base::Context& ctx, const std::string& host);
  void RecordFailure(const std::string& host);
  // Runs verify_ in one of the check slots.
  base::Result<bool> Check(const base::Context& ctx, std::string_view hash,
                           std::string_view password);

  const std::shared_ptr<const Authenticator> authn_;
  const std::shared_ptr<const clock::Clock> clk_;
  // A hash of random bytes made at start, checked for names that cannot
  // sign in by password so that they cost as much as a real check.
  const std::string dummy_hash_;
  const std::function<bool(std::string_view, std::string_view)> verify_;
  // One value per check in progress.
  const base::Chan<int> slots_;

  base::Mutex mu_;
  // Failure times per peer host within the window, oldest first.
  absl::flat_hash_map<std::string, std::vector<absl::Time>> failures_ ABSL_GUARDED_BY(mu_);
};

// Makes the dummy hash (a bcrypt hash of random bytes, about a quarter of a
// second); fails only when the random source does. authn and clk must be
// non-null.
base::Result<std::shared_ptr<AuthService>> NewAuthService(
    std::shared_ptr<const Authenticator> authn, std::shared_ptr<const clock::Clock> clk,
    AuthServiceOptions options = {});

// Identity mode's options: one session over session_secret and clk, the
// authenticator and the auth service over the identities and that session.
base::Result<AuthOptions> NewAuthOptions(config::AuthConfig identities, std::string session_secret,
                                         std::shared_ptr<const clock::Clock> clk);

// "admin" ROLE_ADMIN, "operator" ROLE_OPERATOR, any other text ROLE_VIEWER.
v1::Role ToRoleProto(const auth::Role& role);

}  // namespace orvel::api
