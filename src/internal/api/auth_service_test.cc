#include "internal/api/auth_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "audit/log.h"
#include "auth/password.h"
#include "auth/role.h"
#include "auth/session.h"
#include "auth/token.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/time.h"
#include "clock/fake.h"
#include "config/auth_config.h"
#include "internal/api/handler.h"
#include "orvel/v1/auth.pb.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "platform/connect/code.h"
#include "platform/connect/envelope.h"
#include "platform/connect/error.h"
#include "platform/http/http.h"
#include "platform/http/recorder.h"
#include "testutil/testutil.h"

namespace {

namespace api = orvel::api;
namespace auth = orvel::auth;
namespace base = orvel::base;
namespace clock = orvel::clock;
namespace config = orvel::config;
namespace connect = orvel::platform::connect;
namespace http = orvel::platform::http;
namespace v1 = orvel::v1;

// A fixed start makes tokens repeatable: signing the same identity twice at the same fake time
// gives the same text, which the cookie tests compare.
const base::Time kNow = base::Time::FromUnixSeconds(1'780'000'000);
constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

// Goes through AnyRequest so that the request carries a peer address, which Login needs for its
// failure count. Calls that leave peer out share one host and therefore one count.
connect::Request<v1::LoginRequest> LoginReq(const std::string& user, const std::string& password,
                                            const std::string& peer = "10.0.0.9:5555") {
  v1::LoginRequest m;
  m.set_user(user);
  m.set_password(password);
  return connect::Request<v1::LoginRequest>::FromAny(connect::AnyRequest(
      {.message = std::make_shared<const v1::LoginRequest>(m), .peer = {.addr = peer}}));
}

template <class Req>
connect::Request<Req> WithCookie(const std::string& cookie) {
  connect::Request<Req> r{Req()};
  r.Header().Add("Cookie", cookie);
  return r;
}

// Holds the service together with the clock and session it was built on, so that a test can move
// time and sign the token it expects.
class AuthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({.verify = Verify()}); }

  // May be called again within a test to swap the check or the limit. That replaces session,
  // authenticator and service, and with the service its failure counts, while the clock and the
  // recorded hashes stay.
  void Build(api::AuthServiceOptions options) {
    config::AuthConfig ids;
    ids.identities["pam"] = {.role = auth::kOperator, .password_hash = "hash-of-right"};
    ids.identities["boss"] = {.role = auth::kAdmin, .password_hash = "hash-of-boss"};
    // Has a token hash but no password hash, so a password login for it must be refused even with
    // "beep".
    ids.identities["robot"] = {.role = auth::kViewer, .token_hash = auth::HashToken("beep")};
    session_ = std::make_shared<auth::Session>(kSecret, clk_);
    authn_ = std::make_shared<api::Authenticator>(std::make_shared<const config::AuthConfig>(ids),
                                                  session_);
    auto svc = api::NewAuthService(authn_, clk_, std::move(options));
    ASSERT_TRUE(svc.ok()) << svc.error().Text();
    svc_ = *svc;
  }

  // Counts the checks and remembers the hashes it was given; a hash
  // "hash-of-<password>" matches.
  std::function<bool(std::string_view, std::string_view)> Verify() {
    // The lock is needed because some tests call Login from another thread. The function keeps a
    // pointer to the fixture, which must outlive the service's use of it.
    return [this](std::string_view hash, std::string_view password) {
      orvel::base::MutexLock lock(mu_);
      hashes_.emplace_back(hash);
      return hash == "hash-of-" + std::string(password);
    };
  }
  size_t Checks() {
    orvel::base::MutexLock lock(mu_);
    return hashes_.size();
  }

  // Flattens an outcome to one string, so that a test compares success and refusal in the same
  // way.
  std::string Message(const base::Status& st) {
    return st.ok() ? "ok" : connect::ErrorOf(st.error()).message;
  }

  std::shared_ptr<clock::Fake> clk_ = std::make_shared<clock::Fake>(kNow);
  std::shared_ptr<auth::Session> session_;
  std::shared_ptr<api::Authenticator> authn_;
  std::shared_ptr<api::AuthService> svc_;
  orvel::base::Mutex mu_;
  std::vector<std::string> hashes_;
  const base::Context ctx_ = base::Context::Background();
};

// Covers a wrong password, wrong case, an unknown name, an identity without a password and empty
// input: all must look alike to the caller and cost one check.
TEST_F(AuthServiceTest, EveryRefusalIsInvalidCredentialsAfterACheck) {
  const struct {
    const char* user;
    const char* password;
  } cases[] = {
      {"pam", "wrong"},    {"Pam", "right"},  // names are case-sensitive
      {"nobody", "right"},                    // unknown
      {"robot", "beep"},                      // signs in by token only
      {"robot", ""},       {"", ""},
  };
  int host = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "/" + c.password);
    const size_t before = Checks();
    // Each from its own host, so that no failure slows the next case.
    auto res =
        svc_->Login(ctx_, LoginReq(c.user, c.password, absl::StrCat("10.0.1.", ++host, ":1")));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(connect::ErrorOf(res.error()).code, connect::Code::kUnauthenticated);
    EXPECT_EQ(connect::ErrorOf(res.error()).message, "invalid credentials");
    ASSERT_EQ(Checks(), before + 1);
    // Checks() takes mu_ itself, so this lock comes after its last call in the round and ends with
    // the round.
    orvel::base::MutexLock lock(mu_);
    // "Pam" lands here too: it differs from "pam" in case, is not found, and so gets the dummy
    // hash.
    if (std::string(c.user) != "pam") {
      // The dummy hash: a real bcrypt hash, not a fixed text.
      EXPECT_THAT(hashes_.back(), ::testing::StartsWith("$2b$12$"));
      // A bcrypt string has 60 characters: 7 for the prefix above, 22 of salt and 31 of digest.
      EXPECT_EQ(hashes_.back().size(), 60u);
    }
  }
}

TEST_F(AuthServiceTest, LoginCookieResolvesUntilItExpires) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto res, svc_->Login(ctx_, LoginReq("pam", "right")));
  EXPECT_EQ(res.Msg().subject(), "pam");
  EXPECT_EQ(res.Msg().role(), v1::ROLE_OPERATOR);
  std::vector<std::string_view> set = res.Header().Values("Set-Cookie");
  ASSERT_EQ(set.size(), 1u);
  // The clock has not moved since Login, so signing again here must give the token in the cookie.
  const std::string token = session_->Sign({.name = "pam", .role = auth::kOperator});
  EXPECT_EQ(set[0], "orvel_session=" + token + "; Path=/; HttpOnly; SameSite=Lax");

  // A foreign cookie stands first, so the resolver has to find the session by name and not by
  // position.
  const std::string cookie = "theme=dark; orvel_session=" + token;
  ORVEL_ASSERT_OK_AND_ASSIGN(auto who, svc_->WhoAmI(ctx_, WithCookie<v1::WhoAmIRequest>(cookie)));
  EXPECT_EQ(who.Msg().subject(), "pam");
  EXPECT_EQ(who.Msg().role(), v1::ROLE_OPERATOR);

  // The limit is inclusive: at exactly 12 hours the session still resolves, one second later it
  // does not.
  clk_->Advance(absl::Hours(12));
  ORVEL_EXPECT_OK(svc_->WhoAmI(ctx_, WithCookie<v1::WhoAmIRequest>(cookie)));
  clk_->Advance(absl::Seconds(1));
  auto late = svc_->WhoAmI(ctx_, WithCookie<v1::WhoAmIRequest>(cookie));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(connect::ErrorOf(late.error()).code, connect::Code::kUnauthenticated);
  EXPECT_EQ(connect::ErrorOf(late.error()).message, "authentication required");
}

TEST_F(AuthServiceTest, WhoAmIWithATokenAnswersTheIdentity) {
  connect::Request<v1::WhoAmIRequest> req{v1::WhoAmIRequest()};
  // The header carries the plain token; the identity was configured with its hash.
  req.Header().Add("Authorization", "Bearer beep");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto who, svc_->WhoAmI(ctx_, req));
  EXPECT_EQ(who.Msg().subject(), "robot");
  EXPECT_EQ(who.Msg().role(), v1::ROLE_VIEWER);
  EXPECT_EQ(api::ToRoleProto(auth::kAdmin), v1::ROLE_ADMIN);
  EXPECT_EQ(api::ToRoleProto(auth::Role("root")), v1::ROLE_VIEWER);
}

// Sends requests through the whole handler rather than calling the service, because the TLS flag
// has to travel from the request into the context that Login and Logout read.
TEST_F(AuthServiceTest, CookiesCarrySecureExactlyOverTLS) {
  api::AuthOptions opts{.authn = authn_, .service = svc_};
  auto handler = api::NewHandler(
      nullptr, std::make_shared<orvel::v1::orvelv1connect::UnimplementedQueryServiceHandler>(), "",
      opts, nullptr, orvel::audit::NewMemoryLog(4), clk_);
  // Returns the one Set-Cookie value, or the count in angle brackets, such as "<0>", so that a
  // missing or doubled cookie shows up in the failed comparison.
  auto post = [&](const std::string& path, const std::string& body, bool tls) {
    http::Header h;
    h.Add("Content-Type", "application/json");
    auto req =
        http::NewRequest({.method = "POST", .target = path, .header = h, .body = body, .tls = tls});
    EXPECT_TRUE(req.ok());
    http::ResponseRecorder w;
    handler->Serve(*req, w);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    std::vector<std::string_view> set = w.Header().Values("Set-Cookie");
    return set.size() == 1 ? std::string(set[0])
                           : std::string("<" + std::to_string(set.size()) + ">");
  };
  // One token serves both logins below, as the clock stands still during this test.
  const std::string token = session_->Sign({.name = "boss", .role = auth::kAdmin});
  const std::string login = R"({"user":"boss","password":"boss"})";
  EXPECT_EQ(post("/orvel.v1.AuthService/Login", login, false),
            "orvel_session=" + token + "; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(post("/orvel.v1.AuthService/Login", login, true),
            "orvel_session=" + token + "; Path=/; HttpOnly; Secure; SameSite=Lax");
  // Logout needs no cookie.
  EXPECT_EQ(post("/orvel.v1.AuthService/Logout", "{}", false),
            "orvel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
  EXPECT_EQ(post("/orvel.v1.AuthService/Logout", "{}", true),
            "orvel_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(AuthServiceTest, RepeatedFailuresOfOneHostSlowItsAttempts) {
  // None of these five waits: the fifth attempt finds 4 failures, which is not above
  // kLoginFreeFailures. Its own failure makes 5, so the next attempt is the first to be delayed.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Message(svc_->Login(ctx_, LoginReq("pam", "x")).status()), "invalid credentials");
  }
  EXPECT_EQ(clk_->PendingTimers(), 0u);
  // Another host is not slowed; another port of the slowed one is (below).
  EXPECT_EQ(Message(svc_->Login(ctx_, LoginReq("pam", "right", "10.0.0.8:1")).status()), "ok");

  // The waits follow the count before each attempt: 5 failures give 1 second, the next refusal
  // makes 6 and gives 2, and the successful login neither adds nor clears any, so the third
  // attempt waits 2 again.
  const struct {
    absl::Duration wait;
    const char* password;
    const char* want;
  } attempts[] = {
      {absl::Seconds(1), "x", "invalid credentials"},
      {absl::Seconds(2), "right", "ok"},  // a right password waits as long
      {absl::Seconds(2), "x", "invalid credentials"},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(absl::FormatDuration(a.wait));
    const size_t before = Checks();
    std::string got;
    // Login blocks until the clock moves, so it needs its own thread while this one advances the
    // time.
    std::thread t([&] {
      got = Message(svc_->Login(ctx_, LoginReq("pam", a.password, "10.0.0.9:7")).status());
    });
    // The timer must be pending before the clock moves; one set afterwards would count from the
    // later time and the login would not return.
    ORVEL_ASSERT_OK(clk_->WaitForTimers(ctx_, 1));
    clk_->Advance(a.wait - absl::Nanoseconds(1));
    EXPECT_EQ(Checks(), before);  // not checked before the wait is over
    clk_->Advance(absl::Nanoseconds(1));
    // Joining first makes it certain that got has been written before it is read.
    t.join();
    EXPECT_EQ(got, a.want);
  }

  // Failures age out after 15 minutes.
  clk_->Advance(absl::Minutes(15));
  // Seven failures were noted for this host, 5 before the table and 2 in it. The newest is now
  // exactly 15 minutes old, which the window no longer includes, so this login returns without
  // anyone moving the clock.
  EXPECT_EQ(Message(svc_->Login(ctx_, LoginReq("pam", "right")).status()), "ok");
}

// With a single slot, one login is parked inside its check while a second one runs into its
// deadline waiting for the slot.
TEST_F(AuthServiceTest, ChecksBeyondTheLimitWaitWithinTheirDeadline) {
  base::Chan<bool> entered(1), release(1);
  std::atomic<int> checks = 0;
  // The check uses this test's local channels and counter by reference, so the first login has to
  // be joined before they go out of scope.
  Build({.verify =
             [&](std::string_view, std::string_view) {
               ++checks;
               entered.TrySend(true);
               release.Recv(base::Context()).status().IgnoreError();
               return false;
             },
         .max_concurrent_checks = 1});
  std::thread first([&] { svc_->Login(ctx_, LoginReq("pam", "x")).status().IgnoreError(); });
  // Returns once the first login is inside its check; without this the second login could get the
  // slot instead.
  ORVEL_ASSERT_OK(entered.Recv(ctx_));
  auto [ctx, cancel] = clk_->WithTimeout(ctx_, absl::Seconds(3));
  // The timer waited for is that of the three-second timeout. The clock moves from another thread
  // because this one is blocked in the second login.
  std::thread advance([&] {
    clk_->WaitForTimers(ctx_, 1).IgnoreError();
    clk_->Advance(absl::Seconds(3));
  });
  // Uses a host without failures and the right password, so that nothing but the occupied slot can
  // stop it.
  auto second = svc_->Login(ctx, LoginReq("pam", "right", "10.0.0.1:1"));
  advance.join();
  cancel();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(connect::ErrorOf(second.error()).code, connect::Code::kDeadlineExceeded);
  // The second login gave up before its check, so the count is still that of the first.
  EXPECT_EQ(checks.load(), 1);
  // Frees the parked check; the join below would hang without it.
  release.TrySend(true);
  first.join();
}

TEST(AuthOptions, BcryptSignInEndToEnd) {
  auto clk = std::make_shared<clock::Fake>(kNow);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string hash, auth::HashPassword("s3cret"));
  config::AuthConfig ids;
  ids.identities["ann"] = {.role = auth::kAdmin, .password_hash = hash};
  ORVEL_ASSERT_OK_AND_ASSIGN(api::AuthOptions opts, api::NewAuthOptions(ids, kSecret, clk));
  const base::Context ctx;
  ORVEL_ASSERT_OK_AND_ASSIGN(auto ok, opts.service->Login(ctx, LoginReq("ann", "s3cret")));
  EXPECT_EQ(ok.Msg().role(), v1::ROLE_ADMIN);
  // The trailing space matters: the password is compared as sent, without trimming.
  EXPECT_FALSE(opts.service->Login(ctx, LoginReq("ann", "s3cret ")).ok());
  http::Header h;
  std::string set(ok.Header().Get("Set-Cookie"));
  // Keeps "orvel_session=<token>" and cuts the attributes from the first semicolon on, since a
  // browser sends back just the pair.
  h.Add("Cookie", set.substr(0, set.find(';')));
  std::optional<auth::Identity> id = opts.authn->Resolve(h);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, (auth::Identity{.name = "ann", .role = auth::kAdmin}));
}

}  // namespace
