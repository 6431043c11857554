/*
 * Answers sign-in, sign-out and who-am-I calls for users who hold a password or a session. Login
 * runs in a fixed order: Throttle waits out what the peer's earlier failures have earned, Check
 * compares the password in one of a limited number of slots, and then either RecordFailure notes
 * the refusal or a signed session cookie goes out. Throttle and RecordFailure share failures_
 * under mu_, which is held neither during the wait nor during the check. Logout and WhoAmI touch
 * neither the failures nor the slots. The two factories at the end build the dummy hash and the
 * one session that signing and resolving share.
 */
#include "internal/api/auth_service.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "auth/password.h"
#include "auth/session.h"
#include "base/error.h"
#include "base/mutex.h"
#include "ident/ident.h"
#include "platform/connect/code.h"
#include "platform/connect/error.h"

namespace orvel::api {

namespace {

namespace connect = platform::connect;

// More hosts than this are swept of those whose failures have all aged out.
constexpr size_t kSweepHosts = 4096;

base::Error InvalidCredentials() {
  return connect::NewError(connect::Code::kUnauthenticated, "invalid credentials");
}

// Browsers do not keep a Secure cookie that arrives over plain HTTP, so the attribute depends on
// the connection.
std::string CookieAttributes(bool tls) {
  return tls ? "; Path=/; HttpOnly; Secure; SameSite=Lax" : "; Path=/; HttpOnly; SameSite=Lax";
}

// hardware_concurrency may return 0 when the count is unknown; at least one slot must exist for
// checks to run.
int Cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

}  // namespace

v1::Role ToRoleProto(const auth::Role& role) {
  if (role == auth::kAdmin) return v1::ROLE_ADMIN;
  if (role == auth::kOperator) return v1::ROLE_OPERATOR;
  return v1::ROLE_VIEWER;
}

AuthService::AuthService(std::shared_ptr<const Authenticator> authn,
                         std::shared_ptr<const clock::Clock> clk, std::string dummy_hash,
                         AuthServiceOptions options)
    : authn_(std::move(authn)),
      clk_(std::move(clk)),
      dummy_hash_(std::move(dummy_hash)),
      verify_(options.verify ? std::move(options.verify) : &auth::VerifyPassword),
      slots_(options.max_concurrent_checks > 0 ? options.max_concurrent_checks : Cores()) {}

// Drops the host's aged failures, counts the rest and turns the count into a wait: 5 failures give
// 5 - 4 = 1 second, 14 or more give the full 10.
base::Status AuthService::Throttle(const base::Context& ctx, const std::string& host) {
  absl::Duration delay;
  {
    base::MutexLock lock(mu_);
    auto it = failures_.find(host);
    if (it == failures_.end()) return base::OkStatus();
    const absl::Time since = clk_->Now().instant() - kLoginFailureWindow;
    std::vector<absl::Time>& times = it->second;
    std::erase_if(times, [&](absl::Time t) { return t <= since; });
    const int n = static_cast<int>(times.size());
    // Erasing the entry destroys the vector that times refers to, so the count was taken before
    // and times must not be used below.
    if (n == 0) failures_.erase(it);
    if (n <= kLoginFreeFailures) return base::OkStatus();
    delay = std::min(absl::Seconds(n - kLoginFreeFailures), kLoginMaxDelay);
  }
  // The lock is released by now, so other hosts are not held up by this wait. The timer comes from
  // clk_, which lets a fake clock drive it.
  base::Result<int> fired = base::Select(ctx, base::OnRecv(clk_->After(delay), [](auto) {}));
  return fired.status();
}

void AuthService::RecordFailure(const std::string& host) {
  const absl::Time now = clk_->Now().instant();
  base::MutexLock lock(mu_);
  if (failures_.size() >= kSweepHosts) {
    // Throttle prunes just the host it is asked about, so hosts that never come back leave the map
    // here. The newest time is last; once it has aged out, so have the others.
    absl::erase_if(failures_, [&](const auto& entry) {
      return entry.second.empty() || entry.second.back() <= now - kLoginFailureWindow;
    });
  }
  std::vector<absl::Time>& times = failures_[host];
  times.push_back(now);
  // Beyond the failures that reach the longest delay, older ones change nothing.
  const size_t keep = kLoginFreeFailures + absl::ToInt64Seconds(kLoginMaxDelay);
  // keep is 4 + 10 = 14: a fifteenth failure pushes out the oldest, and the delay stays at 10
  // seconds.
  if (times.size() > keep) times.erase(times.begin(), times.end() - keep);
}

base::Result<bool> AuthService::Check(const base::Context& ctx, std::string_view hash,
                                      std::string_view password) {
  // bcrypt is slow by design: a bounded number of checks at once keeps a
  // flood of logins from taking every thread.
  if (base::Status st = slots_.Send(ctx, 0); !st.ok()) return st.error();
  bool ok = verify_(hash, password);
  // Gives the slot back. It does not matter whose value is taken, as only their number counts, and
  // the Send above put one in.
  slots_.TryRecv();
  return ok;
}

base::Result<connect::Response<v1::LoginResponse>> AuthService::Login(
    const base::Context& ctx, const connect::Request<v1::LoginRequest>& req) {
  // Failures count by host without the port, so a new connection does not start afresh.
  const std::string host(HostOf(req.Peer().addr));
  if (base::Status st = Throttle(ctx, host); !st.ok()) return st.error();
  const v1::LoginRequest& msg = req.Msg();
  const auto& identities = authn_->Identities().identities;
  auto it = identities.find(msg.user());
  // The test against end() must come first; "it" is read further down only where usable is true.
  const bool usable = it != identities.end() && !it->second.password_hash.empty();
  ORVEL_ASSIGN_OR_RETURN(
      bool match, Check(ctx, usable ? it->second.password_hash : dummy_hash_, msg.password()));
  // A match against the dummy hash must not sign anyone in, so usable is asked again here.
  if (!usable || !match) {
    RecordFailure(host);
    return InvalidCredentials();
  }
  // A successful login leaves the host's earlier failures in place; they go by ageing out.
  const auth::Identity id{.name = msg.user(), .role = it->second.role};
  v1::LoginResponse out;
  out.set_subject(id.name);
  out.set_role(ToRoleProto(id.role));
  connect::Response<v1::LoginResponse> resp(std::move(out));
  resp.Header().Add("Set-Cookie", absl::StrCat(kSessionCookie, "=", authn_->Session().Sign(id),
                                               CookieAttributes(TLSFromContext(ctx))));
  return resp;
}

base::Result<connect::Response<v1::LogoutResponse>> AuthService::Logout(
    const base::Context& ctx, const connect::Request<v1::LogoutRequest>&) {
  connect::Response<v1::LogoutResponse> resp{v1::LogoutResponse()};
  const bool tls = TLSFromContext(ctx);
  // The browser replaces the login cookie because name and path are the same, and Max-Age=0 makes
  // it expire at once.
  resp.Header().Add("Set-Cookie", absl::StrCat(kSessionCookie, "=; Path=/; Max-Age=0; HttpOnly",
                                               tls ? "; Secure" : "", "; SameSite=Lax"));
  return resp;
}

base::Result<connect::Response<v1::WhoAmIResponse>> AuthService::WhoAmI(
    const base::Context&, const connect::Request<v1::WhoAmIRequest>& req) {
  std::optional<auth::Identity> id = authn_->Resolve(req.Header());
  if (!id) return connect::NewError(connect::Code::kUnauthenticated, "authentication required");
  v1::WhoAmIResponse out;
  out.set_subject(id->name);
  out.set_role(ToRoleProto(id->role));
  return connect::Response<v1::WhoAmIResponse>(std::move(out));
}

base::Result<std::shared_ptr<AuthService>> NewAuthService(
    std::shared_ptr<const Authenticator> authn, std::shared_ptr<const clock::Clock> clk,
    AuthServiceOptions options) {
  ident::Random random;
  // The hashed text is a fresh random ID that is not kept anywhere.
  ORVEL_ASSIGN_OR_RETURN(std::string dummy, auth::HashPassword(random.NewID()));
  return std::make_shared<AuthService>(std::move(authn), std::move(clk), std::move(dummy),
                                       std::move(options));
}

base::Result<AuthOptions> NewAuthOptions(config::AuthConfig identities, std::string session_secret,
                                         std::shared_ptr<const clock::Clock> clk) {
  auto session = std::make_shared<const auth::Session>(std::move(session_secret), clk);
  auto authn = std::make_shared<const Authenticator>(
      std::make_shared<const config::AuthConfig>(std::move(identities)), std::move(session));
  // authn is passed as a copy, since it is moved into the options afterwards; both then hold the
  // same authenticator and session.
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<AuthService> service, NewAuthService(authn, clk));
  return AuthOptions{.authn = std::move(authn), .service = std::move(service)};
}

}  // namespace orvel::api
