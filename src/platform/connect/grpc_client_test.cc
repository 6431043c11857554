// The handler against a real gRPC client (the C++ gRPC library over h2c):
// metadata, trailers, compression, status details and deadlines.

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "google/rpc/status.pb.h"
#include "platform/connect/echo_testing.h"
#include "testdata/echo.grpc.pb.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace ct = orvel::platform::connect::testing;
using ::testing::ElementsAre;

// Each test gets its own server on the loopback address and a plaintext channel to it. The server
// starts first, because its port is needed to name the channel's target.
class GRPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ASSERT_OK_AND_ASSIGN(server_, ct::TestServer::Start(ct::NewEchoMux(svc_)));
    channel_ = grpc::CreateChannel(absl::StrCat("127.0.0.1:", server_->Port()),
                                   grpc::InsecureChannelCredentials());
    stub_ = orvel::test::EchoService::NewStub(channel_);
  }

  static std::vector<std::string> Values(const std::multimap<grpc::string_ref, grpc::string_ref>& m,
                                         const std::string& key) {
    // Copied out because a string_ref only points into memory the call's context owns and need not
    // end in a zero byte. Equal keys keep their order of arrival in a multimap, so callers can
    // compare in order.
    std::vector<std::string> out;
    auto [lo, hi] = m.equal_range(key);
    for (auto it = lo; it != hi; ++it) out.emplace_back(it->second.data(), it->second.size());
    return out;
  }

  // Declared before the server so that it is destroyed after it: the server's mux calls into this
  // object.
  ct::EchoService svc_;
  std::unique_ptr<ct::TestServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<orvel::test::EchoService::Stub> stub_;
};

TEST_F(GRPCClientTest, EchoWithMetadataAndTrailersPlainAndCompressed) {
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    // A ClientContext serves one call only, so each round makes its own.
    grpc::ClientContext ctx;
    if (gzip) ctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    orvel::test::EchoRequest req;
    req.set_text("from grpc");
    // One repeated byte, long enough for compression to shrink it greatly.
    req.set_payload(std::string(8192, 'q'));
    orvel::test::EchoResponse resp;
    const grpc::Status st = stub_->Echo(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.text(), "from grpc");
    EXPECT_EQ(resp.payload(), req.payload());
    // Two cookies must arrive as two values, since a cookie list cannot be joined into one field.
    EXPECT_THAT(Values(ctx.GetServerInitialMetadata(), "set-cookie"),
                ElementsAre("a=1; Path=/", "b=2; Path=/; HttpOnly"));
    EXPECT_THAT(Values(ctx.GetServerTrailingMetadata(), "x-answer"), ElementsAre("42"));
  }
}

TEST_F(GRPCClientTest, ErrorsCarryCodeMessageAndStatusDetails) {
  grpc::ClientContext ctx;
  orvel::test::FailRequest req;
  req.set_code(grpc::StatusCode::RESOURCE_EXHAUSTED);
  // The percent sign and the two bytes of the accented letter cross the wire as "%25" and
  // "%C3%A9"; the client library undoes that before the comparison below.
  req.set_message("too much: 100% \xc3\xa9");
  req.set_detail("quota");
  orvel::test::FailResponse resp;
  const grpc::Status st = stub_->Fail(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), "too much: 100% \xc3\xa9");
  // The binary details repeat the code beside the packed messages, so both places are checked.
  google::rpc::Status details;
  ASSERT_TRUE(details.ParseFromString(st.error_details()));
  EXPECT_EQ(details.code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  ASSERT_EQ(details.details_size(), 1);
  orvel::test::FailDetail d;
  ASSERT_TRUE(details.details(0).UnpackTo(&d));
  EXPECT_EQ(d.reason(), "quota");
}

TEST_F(GRPCClientTest, DeadlineReachesTheImplementation) {
  {
    // Connect first, so that the deadline is not spent on the handshake.
    grpc::ClientContext warm;
    orvel::test::EchoResponse resp;
    ASSERT_TRUE(stub_->Echo(&warm, orvel::test::EchoRequest(), &resp).ok());
  }
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  orvel::test::WaitResponse resp;
  const grpc::Status st = stub_->Wait(&ctx, orvel::test::WaitRequest(), &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // This bound is the test's own: should the implementation never notice the deadline, Recv gives
  // up after ten seconds instead of hanging.
  auto [wait_ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
  // The client may report the deadline from its own clock, so how the call ended is also asked of
  // the service.
  ORVEL_ASSERT_OK_AND_ASSIGN(base::Status ended, svc_.waits.Recv(wait_ctx));
  cancel();
  // The server's own deadline or the client's cancellation, whichever came first.
  EXPECT_TRUE(base::Is(ended, base::kErrDeadlineExceeded) || base::Is(ended, base::kErrCanceled))
      << ended.ToString();
}

}  // namespace
