// The generated client against a @connectrpc/connect-node server, and
// buf curl against the generated handlers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "orvel/v1/admin.pb.h"
#include "orvel/v1/orvelv1connect/query.connect.h"
#include "platform/connect/echo_testing.h"
#include "platform/connect/error.h"
#include "platform/http/mux.h"
#include "platform/httpclient/client.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace connect = orvel::platform::connect;
namespace http = orvel::platform::http;
namespace v1 = orvel::v1;
namespace oc = orvel::v1::orvelv1connect;
using ::testing::HasSubstr;

// The strings here are built during static initialisation, before main runs, so the path helpers
// must work without any set-up by a test. This directory is used three ways: to look for the npm
// package, as an argument of the server script, and to find the buf binary.
const std::string kModules = orvel::testutil::SourcePath("build/npm/node_modules");
// Both tests take the schema from this one file: the node server gets it as an argument, buf as
// its --schema.
const std::string kDescriptorSet = orvel::testutil::BinaryPath("gen/orvel_v1.binpb");
const std::string kServerScript =
    orvel::testutil::SourcePath("src/platform/connect/testdata/connect_server.js");

TEST(ConnectNode, GeneratedClientCallsARealServer) {
  // A machine without the npm package skips the test, with the reason in the log, instead of
  // failing it.
  if (const std::optional<std::string> why =
          orvel::testutil::NodePackageMissing(kModules, "@connectrpc/connect-node")) {
    GTEST_SKIP() << *why;
  }
  ORVEL_FIND_PROGRAM_OR_SKIP(node, "node");
  orvel::testutil::TempDir dir;
  const std::string port_file = dir.Join("port");
  // The port is not known in advance. The script gets the path of a port file, and the server
  // counts as ready once that file can be read, so the port must be read after Start.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto server,
                             orvel::testutil::ServerProcess::Start(
                                 {.path = node,
                                  .args = {kServerScript, kModules, kDescriptorSet, port_file},
                                  .ready = [&] { return access(port_file.c_str(), R_OK) == 0; }}));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string port, base::ReadFile(port_file));
  // The base URL ends in "/" on purpose. The generated constructor trims it before adding a
  // procedure path that begins with "/", so a call goes to "/orvel.v1.QueryService/ListStatus" and
  // not to "//orvel.v1...".
  auto query = oc::NewQueryServiceClient(connect::NewHTTPClient(orvel::httpclient::NewClient()),
                                         "http://127.0.0.1:" + port + "/");
  const base::Context ctx = base::Context::Background();

  auto info = query->GetServerInfo(ctx, connect::Request(v1::GetServerInfoRequest()));
  ASSERT_TRUE(info.ok()) << info.error().Text() << "\n" << server->Output();
  EXPECT_EQ(info->Msg().version(), "connect-node");
  EXPECT_TRUE(info->Msg().auth_enabled());
  EXPECT_FALSE(info->Msg().read_only());

  // An error must arrive whole: code, message and a typed detail that still unpacks into its
  // schema message.
  auto status = query->ListStatus(ctx, connect::Request(v1::ListStatusRequest()));
  ASSERT_FALSE(status.ok());
  connect::Error e = connect::ErrorOf(status.error());
  EXPECT_EQ(e.code, connect::Code::kFailedPrecondition);
  EXPECT_EQ(e.message, "configuration does not load");
  // Fatal, because the next lines index the first detail.
  ASSERT_EQ(e.details.size(), 1u);
  v1::ConfigDiagnostics d;
  ASSERT_TRUE(e.details[0].UnpackTo(&d)) << e.details[0].type_url();
  ASSERT_EQ(d.diagnostics_size(), 1);
  EXPECT_EQ(d.diagnostics(0).message(), "unknown field");
  EXPECT_EQ(d.diagnostics(0).file(), "hosts.cue");
  EXPECT_EQ(d.diagnostics(0).line(), 3u);
  EXPECT_EQ(d.diagnostics(0).column(), 7u);

  auto trace = query->GetProcessTrace(ctx, connect::Request(v1::GetProcessTraceRequest()));
  ASSERT_FALSE(trace.ok());
  EXPECT_EQ(connect::ErrorOf(trace.error()).code, connect::Code::kUnimplemented);
}

TEST(BufCurl, ReachesTheGeneratedHandlers) {
  const std::string buf = std::string(kModules) + "/@bufbuild/buf-linux-x64/bin/buf";
  if (access(buf.c_str(), X_OK) != 0) GTEST_SKIP() << buf << " is not installed";
  // Only one procedure is overridden. The others fall through to the generated base class, so one
  // server yields both a success and an unimplemented error.
  struct Info : oc::UnimplementedQueryServiceHandler {
    base::Result<connect::Response<v1::GetServerInfoResponse>> GetServerInfo(
        const base::Context&, const connect::Request<v1::GetServerInfoRequest>&) override {
      v1::GetServerInfoResponse r;
      r.set_version("own");
      r.set_read_only(true);
      return connect::Response(std::move(r));
    }
  };
  auto mux = std::make_shared<http::Mux>();
  auto [prefix, router] = oc::NewQueryServiceHandler(std::make_shared<Info>());
  ORVEL_ASSERT_OK(mux->Handle(prefix, router));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto server, connect::testing::TestServer::Start(mux));
  // The same handlers must answer under each protocol; the trace names the one that failed.
  for (const char* protocol : {"connect", "grpc", "grpcweb"}) {
    SCOPED_TRACE(protocol);
    std::vector<std::string> common = {"curl",       "--schema", kDescriptorSet,
                                       "--protocol", protocol,   "--http2-prior-knowledge",
                                       "-d",         "{}"};
    std::vector<std::string> args = common;
    args.push_back(server->URL() + "/orvel.v1.QueryService/GetServerInfo");
    orvel::testutil::RunResult ok = orvel::testutil::RunWithInput(buf, args, "");
    ASSERT_EQ(ok.exit_code, 0) << ok.output;
    EXPECT_THAT(ok.output, HasSubstr(R"("version": "own")"));
    EXPECT_THAT(ok.output, HasSubstr(R"("readOnly": true)"));

    args = common;
    args.push_back(server->URL() + "/orvel.v1.QueryService/ListStatus");
    orvel::testutil::RunResult bad = orvel::testutil::RunWithInput(buf, args, "");
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_THAT(bad.output, HasSubstr("unimplemented"));
    // The generator builds this text from the method's full name, which has a dot before
    // ListStatus where the URL has a slash.
    EXPECT_THAT(bad.output, HasSubstr("orvel.v1.QueryService.ListStatus is not implemented"));
  }
}

}  // namespace
