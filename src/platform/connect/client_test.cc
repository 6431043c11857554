// The unary client against this layer's own handler on a loopback server,
// over HTTP/1.1 and h2c, and against a recorder for what goes on the wire.

#include "platform/connect/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/mutex.h"
#include "platform/connect/echo_testing.h"
#include "testdata/echo.pb.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace connect = orvel::platform::connect;
namespace ct = orvel::platform::connect::testing;
namespace httpclient = orvel::httpclient;
namespace test = orvel::test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

const google::protobuf::MethodDescriptor* Method(const char* name) {
  return test::EchoRequest::descriptor()
      ->file()
      ->FindServiceByName("EchoService")
      ->FindMethodByName(name);
}

connect::Error ErrorOfCall(const base::Result<connect::AnyResponse>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? connect::Error{} : connect::ErrorOf(r.error());
}

// Adds a bearer token, as the aggregator does.
class Bearer : public connect::Interceptor {
 public:
  connect::UnaryFunc WrapUnary(connect::UnaryFunc next) const override {
    return [next = std::move(next)](const base::Context& ctx, const connect::AnyRequest& req) {
      connect::AnyRequest with = req;
      with.Header().Set("Authorization", "Bearer t0ken");
      return next(ctx, with);
    };
  }
};

class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ORVEL_ASSERT_OK_AND_ASSIGN(server_, ct::TestServer::Start(ct::NewEchoMux(svc_)));
    http_ = connect::NewHTTPClient(httpclient::NewClient({.h2c = GetParam()}));
  }
  connect::UnaryClient Client(const char* path, const char* method,
                              std::vector<connect::ClientOption> options = {}) {
    return connect::NewUnaryClient(http_, server_->URL() + path, Method(method),
                                   std::move(options));
  }

  ct::EchoService svc_;
  std::unique_ptr<ct::TestServer> server_;
  std::shared_ptr<const connect::HTTPClient> http_;
};

INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "h2c" : "http1"; });

TEST_P(ClientTest, EchoCarriesMessageHeadersAndTrailers) {
  connect::UnaryClient echo = Client(ct::kEchoPath, "Echo");
  test::EchoRequest req;
  req.set_text("hi");
  req.set_count(-7);
  // The last compresses poorly: its gzip leaves in many pieces while the
  // rest is still being compressed.
  std::string noise(size_t{1} << 20, '\0');
  uint32_t x = 1;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  for (const std::string& payload :
       {std::string(), std::string(100, 'p'), std::string(size_t{256} << 10, 'p'), noise}) {
    SCOPED_TRACE(payload.size());
    req.set_payload(payload);
    ORVEL_ASSERT_OK_AND_ASSIGN(
        connect::Response<test::EchoResponse> resp,
        echo.Call<test::EchoResponse>(base::Context::Background(), connect::Request(req)));
    EXPECT_EQ(resp.Msg().text(), "hi");
    EXPECT_EQ(resp.Msg().count(), -7);
    EXPECT_TRUE(resp.Msg().payload() == payload);
    EXPECT_THAT(resp.Header().Values("Set-Cookie"),
                ElementsAre("a=1; Path=/", "b=2; Path=/; HttpOnly"));
    EXPECT_EQ(resp.Trailer().Get("x-answer"), "42");
    // Large answers come gzipped and are decoded.
    EXPECT_EQ(resp.Header().Get("Content-Encoding"), payload.size() > 1024 ? "gzip" : "");
  }
}

TEST_P(ClientTest, EveryCodeAndItsDetailsRoundTrip) {
  connect::UnaryClient fail = Client(ct::kFailPath, "Fail");
  for (int code = 1; code <= 16; ++code) {
    SCOPED_TRACE(code);
    test::FailRequest req;
    req.set_code(code);
    req.set_message(absl::StrCat("failed \"", code, "\" ünïcode"));
    req.set_detail(code % 2 == 0 ? absl::StrCat("why ", code) : "");
    connect::Error e =
        ErrorOfCall(fail.CallUnary(base::Context::Background(), connect::Request(req)));
    EXPECT_EQ(e.code, static_cast<connect::Code>(code));
    EXPECT_EQ(e.message, req.message());
    if (code % 2 == 0) {
      ASSERT_EQ(e.details.size(), 1u);
      EXPECT_EQ(e.details[0].type_url(), "type.googleapis.com/orvel.test.FailDetail");
      test::FailDetail d;
      ASSERT_TRUE(e.details[0].UnpackTo(&d));
      EXPECT_EQ(d.reason(), req.detail());
    } else {
      EXPECT_TRUE(e.details.empty());
    }
  }
}

TEST_P(ClientTest, DeadlineAndCancellationEndTheCall) {
  connect::UnaryClient wait = Client(ct::kWaitPath, "Wait");
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Milliseconds(300));
    EXPECT_EQ(ErrorOfCall(wait.CallUnary(ctx, connect::Request(test::WaitRequest()))).code,
              connect::Code::kDeadlineExceeded);
    cancel();
    auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
    ORVEL_ASSERT_OK(svc_.waiting.Recv(wctx));
    ORVEL_ASSERT_OK_AND_ASSIGN(base::Status ended, svc_.waits.Recv(wctx));
    wcancel();
    // The server knew the deadline (or saw the client go): its wait ended too.
    EXPECT_FALSE(ended.ok());
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([&, cancel = cancel] {
      auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
      (void)svc_.waiting.Recv(wctx);
      wcancel();
      cancel();
    });
    EXPECT_EQ(ErrorOfCall(wait.CallUnary(ctx, connect::Request(test::WaitRequest()))).code,
              connect::Code::kCanceled);
    canceller.join();
    auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
    ORVEL_ASSERT_OK_AND_ASSIGN(base::Status ended, svc_.waits.Recv(wctx));
    wcancel();
    EXPECT_TRUE(base::Is(ended, base::kErrCanceled)) << ended.ToString();
  }
}

TEST_P(ClientTest, AnswerAboveTheReadLimitIsResourceExhausted) {
  connect::UnaryClient echo =
      Client(ct::kEchoPath, "Echo", {connect::WithClientReadMaxBytes(4096)});
  test::EchoRequest req;
  req.set_payload(std::string(4000, 'p'));
  EXPECT_TRUE(echo.CallUnary(base::Context::Background(), connect::Request(req)).ok());
  // Gzipped on the wire far below the limit; counted after decoding.
  req.set_payload(std::string(100000, 'p'));
  connect::Error e =
      ErrorOfCall(echo.CallUnary(base::Context::Background(), connect::Request(req)));
  EXPECT_EQ(e.code, connect::Code::kResourceExhausted);
  EXPECT_EQ(e.message, "message size exceeds limit of 4096 bytes");
}

// Answers every call with body in application/proto, handed to a reader
// in pieces of `piece` bytes.
class InPieces final : public connect::HTTPClient {
 public:
  InPieces(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}

  base::Result<httpclient::Response> Do(const base::Context&, const httpclient::Request&,
                                        size_t) const override {
    return httpclient::Response{.code = 200, .body = body_, .headers = Headers()};
  }
  base::Result<httpclient::Response> DoReading(const base::Context&, const httpclient::Request&,
                                               size_t,
                                               httpclient::BodyReader& reader) const override {
    const std::vector<httpclient::Header> headers = Headers();
    for (size_t at = 0; at < body_.size(); at += piece_) {
      ORVEL_RETURN_IF_ERROR(reader.Read(200, headers, std::string_view(body_).substr(at, piece_)));
    }
    return httpclient::Response{.code = 200, .headers = headers};
  }

 private:
  static std::vector<httpclient::Header> Headers() {
    return {{"Content-Type", "application/proto"}};
  }
  std::string body_;
  size_t piece_;
};

TEST(Client, AnAnswerParsedAsItArrivesIsTheParseOfAllOfIt) {
  // Many top-level fields, a field repeated (the last one wins, merged or
  // not), ten-byte varints, and fields far larger than one piece.
  std::string many;
  for (int i = 0; i < 40; ++i) {
    test::EchoResponse part;
    part.set_text(absl::StrCat("part ", i));
    part.set_count(i % 2 ? -i : i);
    part.set_payload(std::string(static_cast<size_t>(1000 * i), static_cast<char>('a' + i % 26)));
    many += part.SerializeAsString();
  }
  test::EchoResponse one;
  one.set_text("one");
  const std::string small = one.SerializeAsString();
  const std::string group = small + "\x4b\x08\x01\x4c" + small;  // field 9 as a group
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"many fields", many},
      {"empty", ""},
      {"cut inside the last field", many.substr(0, many.size() - 1)},
      {"cut inside a length", many + "\x12\xff"},
      {"wire type 7", many + "\x0f"},
      {"field 0", many + "\x00\x01"},
      {"an unknown group", group},
      {"a group that does not end", small + "\x4b\x08\x01"},
      {"an eleven-byte varint", small + "\x18" + std::string(10, '\xff') + "\x01"},
  };
  for (const Case& c : cases) {
    test::EchoResponse want;
    const bool valid = want.ParseFromString(c.body);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{70000}, size_t{1} << 30}) {
      SCOPED_TRACE(absl::StrCat(c.name, ", pieces of ", piece));
      connect::UnaryClient echo = connect::NewUnaryClient(
          std::make_shared<InPieces>(c.body, piece),
          std::string("http://127.0.0.1:9") + ct::kEchoPath, Method("Echo"));
      base::Result<connect::Response<test::EchoResponse>> got = echo.Call<test::EchoResponse>(
          base::Context::Background(), connect::Request(test::EchoRequest()));
      ASSERT_EQ(got.ok(), valid) << (got.ok() ? "" : got.error().Text());
      if (!valid) {
        EXPECT_EQ(connect::ErrorOf(got.error()).message,
                  "unmarshal into orvel.test.EchoResponse: invalid protobuf");
        continue;
      }
      EXPECT_EQ(got->Msg().SerializeAsString(), want.SerializeAsString());
    }
  }
}

TEST(Client, SendsConnectHeadersAndInterceptorsChangeThem) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, orvel::testutil::HTTPRecorder::Start());
  rec->Script("/orvel.test.EchoService/Echo", {{.hold = true}});
  auto http = connect::NewHTTPClient(httpclient::NewClient());
  connect::UnaryClient echo =
      connect::NewUnaryClient(http, rec->URL() + "/orvel.test.EchoService/Echo", Method("Echo"),
                              {connect::WithClientInterceptors({std::make_shared<Bearer>()})});
  test::EchoRequest req;
  req.set_text(std::string(5000, 't'));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(1));
  const absl::Time start = absl::Now();
  // The recorder never answers: the deadline is kept locally.
  EXPECT_EQ(ErrorOfCall(echo.CallUnary(ctx, connect::Request(req))).code,
            connect::Code::kDeadlineExceeded);
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  cancel();
  ASSERT_EQ(rec->RequestCount(), 1u);
  const orvel::testutil::RecordedRequest got = rec->Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, req.SerializeAsString());  // uncompressed
  const std::string raw = absl::AsciiStrToLower(got.raw.substr(0, got.raw.find("\r\n\r\n")));
  EXPECT_THAT(raw, HasSubstr("\r\ncontent-type: application/proto\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nconnect-protocol-version: 1\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\naccept-encoding: gzip\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nauthorization: bearer t0ken\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nconnect-timeout-ms: 9"));  // a little under 1000
  EXPECT_THAT(raw, Not(HasSubstr("content-encoding")));
}

TEST(Client, ErrorWithoutConnectBodyTakesItsCodeFromTheStatus) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, orvel::testutil::HTTPRecorder::Start());
  auto http = connect::NewHTTPClient(httpclient::NewClient());
  struct Case {
    int status;
    connect::Code code;
  };
  const Case cases[] = {
      {400, connect::Code::kInternal},         {401, connect::Code::kUnauthenticated},
      {403, connect::Code::kPermissionDenied}, {404, connect::Code::kUnimplemented},
      {429, connect::Code::kUnavailable},      {502, connect::Code::kUnavailable},
      {503, connect::Code::kUnavailable},      {504, connect::Code::kUnavailable},
      {500, connect::Code::kUnknown},          {418, connect::Code::kUnknown},
      {302, connect::Code::kUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = absl::StrCat("/s", c.status);
    rec->Script(path, {{.code = c.status, .body_size = 20}});
    connect::UnaryClient echo = connect::NewUnaryClient(http, rec->URL() + path, Method("Echo"));
    connect::Error e = ErrorOfCall(
        echo.CallUnary(base::Context::Background(), connect::Request(test::EchoRequest())));
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, absl::StrCat("HTTP status ", c.status));
  }
}

TEST(Client, UnreachableServerIsUnavailableWithoutUserInfoOrQuery) {
  auto http = connect::NewHTTPClient(httpclient::NewClient());
  const int port = orvel::testutil::FreeLoopbackPort();
  for (const std::string& url :
       {absl::StrCat("http://admin:s3cret@127.0.0.1:", port, "/x?token=s3cret"),
        std::string("ftp://admin:s3cret@127.0.0.1/x?token=s3cret")}) {
    SCOPED_TRACE(url);
    connect::UnaryClient echo = connect::NewUnaryClient(http, url, Method("Echo"));
    base::Result<connect::AnyResponse> r =
        echo.CallUnary(base::Context::Background(), connect::Request(test::EchoRequest()));
    EXPECT_EQ(ErrorOfCall(r).code, connect::Code::kUnavailable);
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("s3cret")));
  }
}

// A forward proxy on 127.0.0.1 for plain-HTTP targets: it records each
// request as it arrived, sends it on in origin form with "Connection:
// close", and copies the answer back until the target closes.
class RelayProxy {
 public:
  RelayProxy() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~RelayProxy() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL() const { return absl::StrCat("http://127.0.0.1:", port_); }
  std::vector<std::string> Heads() {
    orvel::base::MutexLock lock(mu_);
    return heads_;
  }

 private:
  void Loop() {
    for (;;) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Relay(c);
      close(c);
    }
  }

  void Relay(int c) {
    std::string in;
    char buf[4096];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end + 2);
    size_t length = 0;
    const std::string lower = absl::AsciiStrToLower(head);
    if (size_t p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
      (void)absl::SimpleAtoi(
          absl::StripAsciiWhitespace(lower.substr(p + 17, lower.find("\r\n", p + 2) - p - 17)),
          &length);
    }
    while (in.size() < end + 4 + length) {
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    {
      orvel::base::MutexLock lock(mu_);
      heads_.push_back(head);
    }
    // "POST http://127.0.0.1:PORT/path HTTP/1.1" -> "POST /path HTTP/1.1" to PORT.
    const size_t sp = head.find(' ');
    const size_t host = head.find("://", sp) + 3;
    const size_t path = head.find('/', host);
    int port = 0;
    (void)absl::SimpleAtoi(head.substr(head.find(':', host) + 1, path - head.find(':', host) - 1),
                           &port);
    std::string out = head.substr(0, sp + 1) + head.substr(path);
    out += "Connection: close\r\n\r\n";
    out += in.substr(end + 4, length);
    const int u = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        write(u, out.data(), out.size()) == static_cast<ssize_t>(out.size())) {
      for (ssize_t n; (n = read(u, buf, sizeof buf)) > 0;) {
        if (write(c, buf, static_cast<size_t>(n)) != n) break;
      }
    }
    close(u);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  orvel::base::Mutex mu_;
  std::vector<std::string> heads_;
};

TEST(Client, ProxyOptionSendsEveryCallThroughTheProxy) {
  ct::EchoService svc;
  ORVEL_ASSERT_OK_AND_ASSIGN(auto server, ct::TestServer::Start(ct::NewEchoMux(svc)));
  RelayProxy proxy;
  auto http = connect::NewHTTPClient(httpclient::NewClient({.proxy = proxy.URL()}));
  const std::string target = server->URL() + ct::kEchoPath;
  connect::UnaryClient echo = connect::NewUnaryClient(http, target, Method("Echo"));
  test::EchoRequest req;
  req.set_text("via proxy");
  for (int i = 0; i < 2; ++i) {
    ORVEL_ASSERT_OK_AND_ASSIGN(
        connect::Response<test::EchoResponse> resp,
        echo.Call<test::EchoResponse>(base::Context::Background(), connect::Request(req)));
    EXPECT_EQ(resp.Msg().text(), "via proxy");
  }
  const std::vector<std::string> heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 2u);
  // The absolute form that a forward proxy gets.
  EXPECT_THAT(heads[0], ::testing::StartsWith("POST " + target + " HTTP/1.1\r\n"));
  EXPECT_THAT(absl::AsciiStrToLower(heads[1]), HasSubstr("\r\nconnect-protocol-version: 1\r\n"));
}

}  // namespace
