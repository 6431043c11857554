// Identity mode on a real listener as a new user meets it: curl with a
// cookie jar signs in with Connect JSON, asks who it is, acknowledges a
// problem with the cookie and signs out; an admin's bad configuration comes
// back with its diagnostics, to curl as "debug" JSON and to our client as a
// detail.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audit/log.h"
#include "audit/record.h"
#include "auth/password.h"
#include "auth/role.h"
#include "auth/token.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/time.h"
#include "clock/fake.h"
#include "command/command.h"
#include "config/auth_config.h"
#include "google/protobuf/descriptor.h"
#include "internal/api/admin_service.h"
#include "internal/api/api_testing.h"
#include "internal/api/auth_service.h"
#include "internal/api/command_service.h"
#include "internal/api/handler.h"
#include "orvel/v1/admin.pb.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "platform/connect/client.h"
#include "platform/connect/code.h"
#include "platform/connect/echo_testing.h"
#include "platform/connect/error.h"
#include "platform/httpclient/client.h"
#include "testutil/testutil.h"

namespace {

namespace api = orvel::api;
namespace audit = orvel::audit;
namespace auth = orvel::auth;
namespace base = orvel::base;
namespace clock = orvel::clock;
namespace command = orvel::command;
namespace config = orvel::config;
namespace connect = orvel::platform::connect;
namespace v1 = orvel::v1;
namespace testutil = orvel::testutil;

// Members are built in declaration order and destroyed in reverse. engine_ is initialised from
// commands_, so it has to stay below it, and server_ comes last so that it goes away before the
// clock, log and channel its handler was given.
class ConsoleSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ASSERT_OK_AND_ASSIGN(std::string hash, auth::HashPassword("pw"));
    config::AuthConfig ids;
    // The two identities cover the two ways in: op has only a password hash, so it must go through
    // Login, while root has only a token hash and is used through the Authorization header.
    ids.identities["op"] = {.role = auth::kOperator, .password_hash = hash};
    ids.identities["root"] = {.role = auth::kAdmin, .token_hash = auth::HashToken("adm")};
    // One fake clock is shared by auth, the admin and command services and the handler. No test
    // moves it, so a session cannot age between sign-in and sign-out.
    ORVEL_ASSERT_OK_AND_ASSIGN(api::AuthOptions opts,
                               api::NewAuthOptions(ids, std::string(32, 'k'), clk_));
    auto admin = api::NewAdminService(std::make_shared<api::testing::LoadingApplier>(),
                                      api::NewLogAuditReader(log_), log_, clk_, {});
    // The query service is the unimplemented stub because neither test calls it. Commands and
    // admin calls share log_, which is what lets a test read back the records its requests caused.
    auto handler = api::NewHandler(
        api::NewCommandService(commands_, clk_, std::make_shared<orvel::ident::Random>(), log_),
        std::make_shared<v1::orvelv1connect::UnimplementedQueryServiceHandler>(), "", opts, admin,
        log_, clk_);
    ORVEL_ASSERT_OK_AND_ASSIGN(server_, connect::testing::TestServer::Start(handler));
  }

  std::shared_ptr<clock::Fake> clk_ =
      std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1'780'000'000));
  std::shared_ptr<audit::Log> log_ = audit::NewMemoryLog(64);
  base::Chan<command::Request> commands_;
  api::testing::FakeEngine engine_{commands_};
  std::unique_ptr<connect::testing::TestServer> server_;
};

// The steps depend on each other through the cookie jar: the acknowledgement needs the cookie from
// the second Login, and the last WhoAmI needs the Logout before it. Reordering them changes the
// expected answers.
TEST_F(ConsoleSession, CurlSignsInActsAndSignsOut) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  testutil::TempDir dir;
  const std::string jar = dir.Join("cookies.txt");
  // Each call is a new curl process, so the session survives only in the jar file: -b loads it and
  // -c writes it back. Without a fail option curl exits 0 on an HTTP error too, so refusals can be
  // compared by their body just like successes.
  auto post = [&](const std::string& path, const std::string& body) {
    testutil::RunResult r =
        testutil::RunWithInput(curl,
                               {"-sS", "-b", jar, "-c", jar, "-H", "Content-Type: application/json",
                                "-d", body, server_->URL() + path},
                               "");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return r.output;
  };
  EXPECT_EQ(post("/orvel.v1.AuthService/Login", R"({"user":"op","password":"nope"})"),
            R"({"code":"unauthenticated","message":"invalid credentials"})");
  EXPECT_EQ(post("/orvel.v1.AuthService/Login", R"({"user":"op","password":"pw"})"),
            R"({"subject":"op","role":"ROLE_OPERATOR"})");
  EXPECT_EQ(post("/orvel.v1.AuthService/WhoAmI", "{}"),
            R"({"subject":"op","role":"ROLE_OPERATOR"})");
  // The body claims the author "eve" while the cookie belongs to op. The command that arrives must
  // carry op, so a caller cannot sign with another name.
  EXPECT_EQ(post("/orvel.v1.CommandService/AcknowledgeProblem",
                 R"({"target":{"object":{"host":{"name":"a"}}},"author":"eve","comment":"seen"})"),
            "{}");
  std::vector<command::Command> taken = engine_.Taken();
  // ASSERT rather than EXPECT, since the next line indexes the first element.
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(std::get<command::AcknowledgeProblem>(taken[0]).author, "op");
  // Records come newest first: the command is accepted and then applied, so "applied" is at 0 and
  // "accepted" at 1. The size of 2 also pins that the failed and the successful Login leave no
  // record in this log.
  std::vector<audit::Record> recs = *log_->Read(base::Context(), base::Time(), 0);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].outcome, "accepted");
  EXPECT_EQ(recs[0].outcome, "applied");
  EXPECT_EQ(recs[0].principal, (audit::Principal{.name = "op", .role = "operator"}));

  // The same jar is used after Logout, so the refusal shows that what curl now sends no longer
  // opens a session.
  EXPECT_EQ(post("/orvel.v1.AuthService/Logout", "{}"), "{}");
  EXPECT_EQ(post("/orvel.v1.AuthService/WhoAmI", "{}"),
            R"({"code":"unauthenticated","message":"authentication required"})");
}

TEST_F(ConsoleSession, BadConfigurationComesBackWithDiagnostics) {
  // The clash is between 5 and the type string that a host address must have; "h:22" belongs to
  // the check and plays no part in it.
  const std::string bad =
      "package orvel\n\nhosts: a: address: 5\nhosts: a: check: {type: \"tcp\", address: "
      "\"h:22\"}\n";
  // Our own client reads the detail.
  const google::protobuf::MethodDescriptor* m = v1::ValidateConfigRequest::descriptor()
                                                    ->file()
                                                    ->FindServiceByName("AdminService")
                                                    ->FindMethodByName("ValidateConfig");
  connect::UnaryClient validate =
      connect::NewUnaryClient(connect::NewHTTPClient(orvel::httpclient::NewClient()),
                              server_->URL() + "/orvel.v1.AdminService/ValidateConfig", m);
  v1::ValidateConfigRequest msg;
  msg.set_cue(bad);
  connect::Request<v1::ValidateConfigRequest> req(msg);
  // This is the plain token whose hash SetUp stored for root.
  req.Header().Add("Authorization", "Bearer adm");
  auto res = validate.Call<v1::ValidateConfigResponse>(base::Context(), req);
  ASSERT_FALSE(res.ok());
  connect::Error e = connect::ErrorOf(res.error());
  EXPECT_EQ(e.code, connect::Code::kInvalidArgument);
  ASSERT_EQ(e.details.size(), 1u);
  v1::ConfigDiagnostics diags;
  ASSERT_TRUE(e.details[0].UnpackTo(&diags));
  EXPECT_TRUE(api::testing::SameMessage(
      diags.diagnostics(0),
      api::testing::Msg<v1::ConfigDiagnostic>(R"pb(message: "conflicting values string and 5"
                                                   file: "config.cue"
                                                   line: 3
                                                   column: 20)pb")));

  // The lookup sits below the client half, so those checks have already run on a machine without
  // curl.
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  // The raw string keeps each \n and \" as a JSON escape; the server decodes them to the same
  // configuration as bad.
  testutil::RunResult r = testutil::RunWithInput(
      curl,
      {"-sS", "-H", "Content-Type: application/json", "-H", "Authorization: Bearer adm", "-d",
       R"({"cue":"package orvel\n\nhosts: a: address: 5\nhosts: a: check: {type: \"tcp\", address: \"h:22\"}\n"})",
       server_->URL() + "/orvel.v1.AdminService/ValidateConfig"},
      "");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Substrings are enough here because the detail also carries its encoded bytes, which the test
  // does not pin.
  EXPECT_THAT(r.output, ::testing::HasSubstr(R"("type":"orvel.v1.ConfigDiagnostics")"));
  EXPECT_THAT(r.output,
              ::testing::HasSubstr(R"("debug":{"diagnostics":[{"message":"conflicting values )"
                                   R"(string and 5","file":"config.cue","line":3,"column":20})"));

  // Without credentials the admin service is not reached.
  r = testutil::RunWithInput(curl,
                             {"-sS", "-H", "Content-Type: application/json", "-d", R"({"cue":"x"})",
                              server_->URL() + "/orvel.v1.AdminService/ValidateConfig"},
                             "");
  // The body is not a valid configuration either, yet the answer speaks only of authentication, so
  // credentials are checked before the text is looked at.
  EXPECT_EQ(r.output, R"({"code":"unauthenticated","message":"authentication required"})");
}

}  // namespace
