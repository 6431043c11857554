/*
 * Exercises the unary handler in memory, with no socket: a Call is turned into an HTTP request,
 * served straight into a ResponseRecorder, and the recorded status, headers, trailers and body are
 * compared with exact expectations. The protocol tests go through a mux built around an echo
 * service; the later ones wrap a hand-written implementation with NewUnaryHandler, to control how
 * the answer is made or its type. Connect errors are looked for in the HTTP status and a JSON
 * body, gRPC and gRPC-Web ones in grpc-status and grpc-message.
 */
#include "platform/connect/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/connect/echo_testing.h"
#include "platform/connect/error.h"
#include "platform/http/gzip.h"
#include "platform/http/recorder.h"
#include "testdata/echo.pb.h"

namespace {

namespace base = orvel::base;
namespace connect = orvel::platform::connect;
namespace http = orvel::platform::http;
namespace ct = orvel::platform::connect::testing;
using ct::Frame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The defaults alone make a valid Echo call, since an empty body is the empty protobuf message.
// Setting header replaces the whole list, so a test that adds a header has to repeat Content-Type.
// Designated initializers must follow the order of these fields.
struct Call {
  std::string method = "POST";
  std::string path = ct::kEchoPath;
  std::vector<std::pair<std::string, std::string>> header = {{"Content-Type", "application/proto"}};
  std::string body;
  std::string proto = "HTTP/1.1";
};

// Headers go in with Add rather than being overwritten, so a name listed twice reaches the handler
// as two values. The peer is fixed, and interceptors see it as "[::1]:4242".
std::unique_ptr<http::ResponseRecorder> Serve(http::Handler& h, Call c) {
  http::Header header;
  for (const auto& [k, v] : c.header) header.Add(k, v);
  auto req = http::NewRequest({.method = c.method,
                               .target = c.path,
                               .header = std::move(header),
                               .body = std::move(c.body),
                               .proto = c.proto,
                               .peer = {"::1", 4242}});
  EXPECT_TRUE(req.ok());
  auto w = std::make_unique<http::ResponseRecorder>();
  h.Serve(*req, *w);
  return w;
}

// An empty payload adds no bytes to the encoding, so tests can work out the size from the text
// alone.
std::string EchoBytes(std::string text, std::string payload = "") {
  orvel::test::EchoRequest r;
  r.set_text(std::move(text));
  r.set_payload(std::move(payload));
  return r.SerializeAsString();
}

// The test service's Echo method in the schema.
const google::protobuf::MethodDescriptor* EchoMethod() {
  // The service is found through the file of one of its messages, so EchoRequest and EchoService
  // have to stay in the same .proto file.
  return orvel::test::EchoRequest::descriptor()
      ->file()
      ->FindServiceByName("EchoService")
      ->FindMethodByName("Echo");
}

// mux_ is built from svc_, and members are initialized in the order they are declared, so svc_
// must stay first. GoogleTest makes a new fixture for each test, so nothing one call leaves in
// svc_ reaches the next test.
class UnaryHandlerTest : public ::testing::Test {
 protected:
  ct::EchoService svc_;
  std::shared_ptr<http::Mux> mux_ = ct::NewEchoMux(svc_);
};

// The default Content-Type is kept, so the method is the one thing wrong with these calls.
TEST_F(UnaryHandlerTest, RefusesMethodsOtherThanPost) {
  for (const char* method : {"GET", "PUT", "HEAD", "OPTIONS"}) {
    SCOPED_TRACE(method);
    auto w = Serve(*mux_, {.method = method});
    EXPECT_EQ(w->Code(), 405);
    EXPECT_EQ(w->Header().Get("Allow"), "POST");
  }
}

// The near misses matter here: JSON with a charset other than UTF-8, and a gRPC type whose suffix
// names an unsupported codec. Origin is sent so that a handler that did answer cross-origin
// requests would show it.
TEST_F(UnaryHandlerTest, RefusesOtherContentTypesAndSendsNoCORS) {
  for (const char* type :
       {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
        "application/json; charset=latin1", "application/grpc+xml", ""}) {
    SCOPED_TRACE(type);
    auto w =
        Serve(*mux_, {.header = {{"Content-Type", type}, {"Origin", "http://evil"}}, .body = "{}"});
    EXPECT_EQ(w->Code(), 415);
    // The whole string is compared, order included, so accepting another type means updating this
    // list.
    EXPECT_EQ(w->Header().Get("Accept-Post"),
              "application/grpc, application/grpc+json, application/grpc+proto, "
              "application/grpc-web, application/grpc-web+json, application/grpc-web+proto, "
              "application/json, application/json; charset=utf-8, application/proto");
    // Header names are case-insensitive, so the prefix is matched that way too.
    for (const auto& [name, value] : w->Header().Fields()) {
      EXPECT_FALSE(absl::StartsWithIgnoreCase(base::ToAbsl(name), "Access-Control-")) << name;
    }
  }
}

// Case does not count in the type or the charset, nor does the space after the semicolon.
TEST_F(UnaryHandlerTest, ContentTypeSpellingsOfJSON) {
  for (const char* type :
       {"application/json", "Application/JSON; Charset=UTF-8", "application/json;charset=utf-8"}) {
    SCOPED_TRACE(type);
    auto w = Serve(*mux_, {.header = {{"Content-Type", type}}, .body = R"({"text":"hi"})"});
    EXPECT_EQ(w->Code(), 200);
    EXPECT_EQ(w->Body(), R"({"text":"hi"})");
  }
}

TEST_F(UnaryHandlerTest, GRPCNeedsHTTP2) {
  // Frame("") is a complete frame around an empty message, so the body is valid and the HTTP
  // version alone causes the refusal.
  auto w = Serve(*mux_, {.header = {{"Content-Type", "application/grpc"}}, .body = Frame("")});
  EXPECT_EQ(w->Code(), 505);
  EXPECT_EQ(w->Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w->Body(), "gRPC requires HTTP/2\n");
  // gRPC-Web carries its trailers in the body and works over HTTP/1.1.
  w = Serve(*mux_, {.header = {{"Content-Type", "application/grpc-web"}}, .body = Frame("")});
  EXPECT_EQ(w->Code(), 200);
}

// Protobuf leaves out fields that hold their defaults, so an empty message encodes to nothing and
// must be accepted. JSON differs: its empty message is "{}", and zero bytes are refused in the
// next test.
TEST_F(UnaryHandlerTest, ZeroByteProtobufIsTheEmptyMessage) {
  auto w = Serve(*mux_, {.body = ""});
  EXPECT_EQ(w->Code(), 200);
  EXPECT_EQ(w->Body(), "");
}

// Bodies that do not decode never reach the implementation.
TEST_F(UnaryHandlerTest, UndecodableBodiesAreRefused) {
  struct Case {
    std::string name, type, body, proto;
    std::string want;  // the Connect error body, or grpc-status and grpc-message
  };
  // Valid gzip of a valid message, so that the missing grpc-encoding header is the only fault in
  // the case that uses it.
  const std::string gz = *http::Gzip(EchoBytes("x"));
  // The cut frame is made from "hello", which encodes to 7 bytes and frames to 12 with the 5-byte
  // header; keeping 8 leaves 3 bytes of a promised 7. The cut header passes its length explicitly,
  // because a literal of NUL bytes would otherwise give an empty string. The last case checks just
  // the status, leaving the JSON parser's wording free.
  const Case cases[] = {
      {"zero-byte JSON", "application/json", "", "HTTP/1.1",
       R"({"code":"invalid_argument","message":"unmarshal into orvel.test.EchoRequest: zero-length payload is not a valid JSON object"})"},
      {"bad protobuf", "application/proto", "\xff\xff\xff", "HTTP/1.1",
       R"({"code":"invalid_argument","message":"unmarshal into orvel.test.EchoRequest: invalid protobuf"})"},
      {"no frame", "application/grpc", "", "HTTP/2.0",
       "3 protocol error: unary request has no message"},
      {"cut frame header", "application/grpc", std::string("\0\0\0", 3), "HTTP/2.0",
       "3 protocol error: incomplete frame header"},
      {"cut frame", "application/grpc-web", Frame(EchoBytes("hello")).substr(0, 8), "HTTP/1.1",
       "3 protocol error: incomplete frame"},
      {"two frames", "application/grpc", Frame(EchoBytes("a")) + Frame(EchoBytes("b")), "HTTP/2.0",
       "3 protocol error: unary request has several messages"},
      {"compressed without encoding", "application/grpc", Frame(gz, 1), "HTTP/2.0",
       "13 protocol error: compressed message without grpc-encoding"},
      {"bad JSON in a frame", "application/grpc-web+json", Frame("{"), "HTTP/1.1", "3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Serve(*mux_, {.header = {{"Content-Type", c.type}}, .body = c.body, .proto = c.proto});
    // The prefix covers gRPC-Web as well. Both report a refusal as HTTP 200 with the status among
    // the headers and no body, while Connect uses the HTTP status and a JSON body.
    if (c.type.starts_with("application/grpc")) {
      EXPECT_EQ(w->Code(), 200);
      EXPECT_EQ(w->Body(), "");
      // Joined as "3 protocol error: ...", so one string in the table covers both headers; 3 is
      // invalid_argument and 13 internal.
      const std::string got = std::string(w->Header().Get("grpc-status")) + " " +
                              std::string(w->Header().Get("grpc-message"));
      EXPECT_THAT(got, ::testing::StartsWith(c.want));
    } else {
      EXPECT_EQ(w->Code(), 400);
      EXPECT_EQ(w->Header().Get("Content-Type"), "application/json");
      EXPECT_EQ(w->Body(), c.want);
    }
  }
}

TEST_F(UnaryHandlerTest, MessageSizeLimitCountsInflatedBytes) {
  // Tag and length bytes come on top of the 16 MiB payload, so the encoding is already over the
  // limit before it is cut to 16777217 bytes. The cut leaves a message that would not decode, so
  // getting resource_exhausted rather than invalid_argument also shows that size is checked before
  // parsing.
  const std::string big = EchoBytes("", std::string(16 << 20, 'x'));
  // 16 MiB + 1 in one way or another: plain, framed, or gzip that inflates past it.
  const std::string over = big.substr(0, (16 << 20) + 1);
  const std::string want =
      R"({"code":"resource_exhausted","message":"message size exceeds limit of 16777216 bytes"})";
  auto w = Serve(*mux_, {.body = over});
  EXPECT_EQ(w->Code(), 429);
  EXPECT_EQ(w->Body(), want);
  // A run of one letter compresses to far below the limit, so a check on the received bytes would
  // let this through; the inflated size has to be what counts.
  w = Serve(*mux_, {.header = {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}},
                    .body = *http::Gzip(over)});
  EXPECT_EQ(w->Body(), want);
  // gRPC compresses the message inside the frame, marked by flag 1, instead of the whole body.
  // Status 8 is resource_exhausted.
  w = Serve(*mux_, {.header = {{"Content-Type", "application/grpc"}, {"grpc-encoding", "gzip"}},
                    .body = Frame(*http::Gzip(over), 1),
                    .proto = "HTTP/2.0"});
  EXPECT_EQ(w->Header().Get("grpc-status"), "8");
  EXPECT_EQ(w->Header().Get("grpc-message"), "message size exceeds limit of 16777216 bytes");

  // The bound is inclusive.
  auto limited = ct::NewEchoMux(svc_, {connect::WithReadMaxBytes(10)});
  // One tag byte, one length byte and eight characters make ten, exactly the limit. The
  // nine-character text below makes eleven and is refused.
  const std::string ten = EchoBytes("12345678");
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(Serve(*limited, {.body = ten})->Code(), 200);
  EXPECT_EQ(Serve(*limited, {.body = EchoBytes("123456789")})->Code(), 429);
}

// 1 GiB of zeros deflates to about a megabyte; inflating it must stop at
// the limit instead of holding the whole gigabyte.
TEST_F(UnaryHandlerTest, GzipBombStopsAtTheLimit) {
  std::string bomb;
  {
    z_stream zs{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
    // own format.
    ASSERT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    const std::string zeros(1 << 20, '\0');
    char out[1 << 16];
    // 1024 rounds of 1 MiB make the gigabyte, so the test itself never holds it uncompressed.
    for (int i = 0; i < 1024; ++i) {
      // zlib's next_in is not const by default, hence the cast; deflate reads the input and does
      // not write to it.
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
      zs.avail_in = static_cast<uInt>(zeros.size());
      // Only the last round finishes the stream. Finishing earlier would end the gzip data there,
      // and never finishing would leave it without its trailer.
      const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
      // A completely filled output buffer means deflate may have more to give, so it is called
      // again. Space left over means this round's input is used up and zeros can be handed in
      // afresh.
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out);
        zs.avail_out = sizeof out;
        deflate(&zs, flush);
        bomb.append(out, sizeof out - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
  }
  // Keeps the compressed body well below the 16 MiB limit, so that the refusal can come only from
  // the inflated size.
  ASSERT_LT(bomb.size(), 8u << 20);
  rusage before{}, after{};
  // ru_maxrss is the peak of the whole process and does not fall, so the difference is how far
  // serving the call pushed that peak up.
  getrusage(RUSAGE_SELF, &before);
  auto w =
      Serve(*mux_, {.header = {{"Content-Type", "application/proto"}, {"Content-Encoding", "gzip"}},
                    .body = bomb});
  getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(w->Code(), 429);
  EXPECT_THAT(w->Body(), HasSubstr("message size exceeds limit of 16777216 bytes"));
  // 256 << 10 KiB is 256 MiB, which leaves room for the request's copies and buffers up to the
  // limit.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 << 10);  // KiB: well under the gigabyte
}

TEST_F(UnaryHandlerTest, MalformedTimeoutsAreInvalidArgument) {
  struct Case {
    std::string type, header, value, proto;
  };
  // Length is limited as well as form: eleven digits are too many for Connect, and nine before the
  // unit are too many for gRPC. The ten-digit and eight-digit values at the end of the test are
  // the longest accepted.
  const Case cases[] = {
      {"application/proto", "Connect-Timeout-Ms", "", "HTTP/1.1"},
      {"application/proto", "Connect-Timeout-Ms", "abc", "HTTP/1.1"},
      {"application/proto", "Connect-Timeout-Ms", "-1", "HTTP/1.1"},
      {"application/proto", "Connect-Timeout-Ms", "1.5", "HTTP/1.1"},
      {"application/proto", "Connect-Timeout-Ms", "12345678901", "HTTP/1.1"},
      {"application/grpc", "grpc-timeout", "1", "HTTP/2.0"},
      {"application/grpc", "grpc-timeout", "S", "HTTP/2.0"},
      {"application/grpc", "grpc-timeout", "10x", "HTTP/2.0"},
      {"application/grpc", "grpc-timeout", "1 S", "HTTP/2.0"},
      {"application/grpc-web", "grpc-timeout", "123456789S", "HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header + "=" + c.value);
    // The gRPC types need a frame even around an empty message; without one the call could fail
    // for its body instead of its time-out.
    const bool framed = c.type != "application/proto";
    auto w = Serve(*mux_, {.header = {{"Content-Type", c.type}, {c.header, c.value}},
                           .body = framed ? Frame("") : "",
                           .proto = c.proto});
    if (framed) {
      EXPECT_EQ(w->Header().Get("grpc-status"), "3");
      EXPECT_THAT(w->Header().Get("grpc-message"), HasSubstr("invalid grpc-timeout"));
    } else {
      EXPECT_EQ(w->Code(), 400);
      EXPECT_THAT(w->Body(), HasSubstr("invalid Connect-Timeout-Ms"));
    }
  }
  // The longest forms are fine.
  EXPECT_EQ(Serve(*mux_, {.header = {{"Content-Type", "application/proto"},
                                     {"Connect-Timeout-Ms", "9999999999"}}})
                ->Code(),
            200);
  // A call that succeeds has its grpc-status in the trailers, unlike the refusals above, which
  // carry it in the headers. 99999999u is just under 100 seconds, ample for an echo.
  EXPECT_EQ(
      Serve(*mux_, {.header = {{"Content-Type", "application/grpc"}, {"grpc-timeout", "99999999u"}},
                    .body = Frame(""),
                    .proto = "HTTP/2.0"})
          ->Trailer()
          .Get("grpc-status"),
      "0");
}

TEST_F(UnaryHandlerTest, ZeroTimeoutEndsWithoutCallingTheImplementation) {
  auto w =
      Serve(*mux_, {.path = ct::kWaitPath,
                    .header = {{"Content-Type", "application/json"}, {"Connect-Timeout-Ms", "0"}},
                    .body = "{}"});
  EXPECT_EQ(w->Code(), 504);
  EXPECT_EQ(w->Body(), R"({"code":"deadline_exceeded","message":"context deadline exceeded"})");
  // TryRecv does not block. Serve has already returned, so an empty channel is taken as proof that
  // the implementation was not entered.
  EXPECT_FALSE(svc_.waiting.TryRecv().has_value());
  w = Serve(*mux_, {.path = ct::kWaitPath,
                    .header = {{"Content-Type", "application/grpc"}, {"grpc-timeout", "0n"}},
                    .body = Frame(""),
                    .proto = "HTTP/2.0"});
  EXPECT_EQ(w->Header().Get("grpc-status"), "4");
  EXPECT_FALSE(svc_.waiting.TryRecv().has_value());
}

TEST_F(UnaryHandlerTest, DeadlineEndsTheImplementationsContext) {
  // The same 100 ms in both protocols: Connect's header counts milliseconds, while gRPC's carries
  // a unit, where a small m is milliseconds and a capital M would be minutes.
  for (auto [type, header, value, proto] :
       {std::tuple{"application/proto", "Connect-Timeout-Ms", "100", "HTTP/1.1"},
        std::tuple{"application/grpc", "grpc-timeout", "100m", "HTTP/2.0"}}) {
    SCOPED_TRACE(type);
    const absl::Time start = absl::Now();
    // type is a const char*, so it is made a std::string before comparing; a bare == would compare
    // pointers.
    auto w = Serve(*mux_, {.path = ct::kWaitPath,
                           .header = {{"Content-Type", type}, {header, value}},
                           .body = std::string(type) == "application/grpc" ? Frame("") : "",
                           .proto = proto});
    // Just a lower bound: ending early is wrong, but how late the call returns depends on the load
    // of the machine.
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(100));
    // Receives how the implementation saw its context end. The background context has no deadline,
    // so this waits until that report arrives.
    base::Result<base::Status> ended = svc_.waits.Recv(base::Context::Background());
    ASSERT_TRUE(ended.ok());
    EXPECT_TRUE(base::Is(*ended, base::kErrDeadlineExceeded));
    if (std::string(type) == "application/grpc") {
      EXPECT_EQ(w->Header().Get("grpc-status"), "4");
    } else {
      EXPECT_EQ(w->Code(), 504);
    }
  }
}

TEST_F(UnaryHandlerTest, UnknownEncodingsAreUnimplemented) {
  // "x" is neither a compressed stream nor a valid message, so the answer also shows that the
  // encoding is checked before the body is read as anything.
  auto w = Serve(
      *mux_,
      {.header = {{"Content-Type", "application/proto"}, {"Content-Encoding", "br"}}, .body = "x"});
  EXPECT_EQ(w->Code(), 501);
  EXPECT_EQ(
      w->Body(),
      R"({"code":"unimplemented","message":"unknown compression \"br\": supported encodings are gzip"})");
  // Status 12 is unimplemented. The refusal names the encodings that are accepted, so the client
  // can try again with one of them.
  w = Serve(*mux_, {.header = {{"Content-Type", "application/grpc"}, {"grpc-encoding", "snappy"}},
                    .body = Frame("x", 1),
                    .proto = "HTTP/2.0"});
  EXPECT_EQ(w->Header().Get("grpc-status"), "12");
  EXPECT_EQ(w->Header().Get("grpc-accept-encoding"), "gzip");
  // identity is the same as no encoding.
  w = Serve(*mux_,
            {.header = {{"Content-Type", "application/proto"}, {"Content-Encoding", "identity"}},
             .body = EchoBytes("a")});
  EXPECT_EQ(w->Code(), 200);
}

TEST_F(UnaryHandlerTest, ConnectProtocolVersionMustBeOne) {
  auto w =
      Serve(*mux_,
            {.header = {{"Content-Type", "application/proto"}, {"Connect-Protocol-Version", "2"}}});
  EXPECT_EQ(w->Code(), 400);
  // The message sits in a JSON string, so its quotes arrive as \"; each backslash and quote is
  // escaped once more for C++.
  EXPECT_THAT(w->Body(), HasSubstr("Connect-Protocol-Version must be \\\"1\\\""));
  w = Serve(*mux_,
            {.header = {{"Content-Type", "application/proto"}, {"Connect-Protocol-Version", "1"}}});
  EXPECT_EQ(w->Code(), 200);
}

TEST_F(UnaryHandlerTest, ErrorDetailCarriesItsDebugJSON) {
  orvel::test::FailRequest req;
  req.set_code(5);
  // The bytes e2 9c 93 are the UTF-8 form of ✓. Together with the percent sign they give text that
  // JSON carries as it is but grpc-message must encode.
  req.set_message("gone \xe2\x9c\x93 100%");
  req.set_detail("why");
  auto w = Serve(*mux_, {.path = ct::kFailPath, .body = req.SerializeAsString()});
  EXPECT_EQ(w->Code(), 404);
  // FailDetail{reason: "why"} is 0a 03 77 68 79: "CgN3aHk" unpadded.
  EXPECT_EQ(
      w->Body(),
      R"({"code":"not_found","message":"gone ✓ 100%","details":[{"type":"orvel.test.FailDetail","value":"CgN3aHk","debug":{"reason":"why"}}]})");

  w = Serve(*mux_, {.path = ct::kFailPath,
                    .header = {{"Content-Type", "application/grpc"}},
                    .body = Frame(req.SerializeAsString()),
                    .proto = "HTTP/2.0"});
  EXPECT_EQ(w->Header().Get("grpc-status"), "5");
  // Each non-ASCII byte becomes a percent escape, so ✓ turns into three, and the percent sign
  // itself becomes %25, so that decoding gives back the original text.
  EXPECT_EQ(w->Header().Get("grpc-message"), "gone %E2%9C%93 100%25");
  EXPECT_FALSE(w->Header().Get("grpc-status-details-bin").empty());
  // With no message to send, the status goes out in the headers and no trailers follow.
  EXPECT_TRUE(w->Trailer().empty());
}

TEST_F(UnaryHandlerTest, AnswerOfTheWrongTypeIsInternal) {
  const auto* method = EchoMethod();
  // The method promises EchoResponse but the function returns FailResponse. The types differ only
  // at run time, behind AnyResponse, so the handler has to compare them before encoding.
  auto h = connect::NewUnaryHandler(
      ct::kEchoPath, method, [](const base::Context&, const connect::AnyRequest&) {
        return base::Result<connect::AnyResponse>(
            connect::Response<orvel::test::FailResponse>(orvel::test::FailResponse()));
      });
  auto w = Serve(*h, {});
  EXPECT_EQ(w->Code(), 500);
  EXPECT_THAT(w->Body(), HasSubstr("is a orvel.test.FailResponse, not a orvel.test.EchoResponse"));
}

// Records what each interceptor saw, in order.
class Recording final : public connect::Interceptor {
 public:
  // log and mu are borrowed, so they must outlive the handlers that this interceptor is wrapped
  // into.
  Recording(std::string name, std::vector<std::string>* log, orvel::base::Mutex* mu)
      : name_(std::move(name)), log_(log), mu_(mu) {}
  // The returned function captures this, so the interceptor has to stay alive as long as the
  // function can be called.
  connect::UnaryFunc WrapUnary(connect::UnaryFunc next) const override {
    return [this, next = std::move(next)](const base::Context& ctx,
                                          const connect::AnyRequest& req) {
      {
        // This lock must be released before next runs: the inner interceptor takes the same mutex
        // on the same thread, and holding it across the call would deadlock.
        orvel::base::MutexLock lock(*mu_);
        std::vector<std::string_view> tags = req.Header().Values("X-Tag");
        std::string joined;
        for (std::string_view t : tags) joined += (joined.empty() ? "" : ",") + std::string(t);
        log_->push_back(absl::StrCat(name_, " in ", req.Spec().procedure, " ", req.Peer().addr, " ",
                                     base::ToAbsl(connect::ProtocolName(req.Peer().protocol)), " ",
                                     joined, " tls=", req.TLS()));
      }
      base::Result<connect::AnyResponse> out = next(ctx, req);
      orvel::base::MutexLock lock(*mu_);
      // The error text is the code, a colon and the message, so an error with no message ends in a
      // colon and a space.
      log_->push_back(absl::StrCat(name_, " out ", out.ok() ? "ok" : out.error().Text()));
      return out;
    };
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
  orvel::base::Mutex* mu_;
};

TEST_F(UnaryHandlerTest, InterceptorsRunInChainOrderAndSeeTheCall) {
  std::vector<std::string> log;
  orvel::base::Mutex mu;
  auto outer = std::make_shared<Recording>("outer", &log, &mu);
  auto inner = std::make_shared<Recording>("inner", &log, &mu);
  // The interceptors go through WithHandlerOptions, so the test also covers options nested inside
  // another option.
  auto mux = ct::NewEchoMux(
      svc_, {connect::WithHandlerOptions({connect::WithInterceptors({outer, inner})})});
  // x-tag and X-Tag are one header name with two values, logged in order as "one,two". The frame
  // holds just the code, 08 being the tag and 07 the value, so the error's message stays empty.
  auto w = Serve(
      *mux,
      {.path = ct::kFailPath,
       .header = {{"Content-Type", "application/grpc-web"}, {"x-tag", "one"}, {"X-Tag", "two"}},
       .body = Frame("\x08\x07")});  // code 7
  EXPECT_EQ(w->Header().Get("grpc-status"), "7");
  // Entries nest: the outer interceptor logs first on the way in and last on the way out.
  EXPECT_THAT(log,
              ElementsAre("outer in /orvel.test.EchoService/Fail [::1]:4242 grpcweb one,two tls=0",
                          "inner in /orvel.test.EchoService/Fail [::1]:4242 grpcweb one,two tls=0",
                          "inner out permission_denied: ", "outer out permission_denied: "));
}

}  // namespace

// An answer built on an arena, given as its encoding or written piece by
// piece goes out as the same bytes as one built on the heap, in every codec
// and with gzip, and its envelope alone keeps the arena alive once the
// implementation has returned.
TEST_F(UnaryHandlerTest, ArenaAnswerIsSentLikeAHeapOne) {
  const auto* method = EchoMethod();
  // The text holds characters that JSON encoders may treat differently, and the payload is 307203
  // bytes with a marker at the end, so a lost or cut tail would show.
  auto fill = [](orvel::test::EchoResponse& r) {
    r.set_text("arena ✓ <&>");
    r.set_payload(std::string(300 << 10, 'p') + "end");
    r.set_count(-7);
  };
  // The reference: the answers of the other three handlers are compared with what this one sends.
  auto heap = connect::NewUnaryHandler(
      ct::kEchoPath, method, [&](const base::Context&, const connect::AnyRequest&) {
        orvel::test::EchoResponse r;
        fill(r);
        return base::Result<connect::AnyResponse>(connect::Response(std::move(r)));
      });
  auto arena = connect::NewUnaryHandler(
      ct::kEchoPath, method, [&](const base::Context&, const connect::AnyRequest&) {
        // r lives inside the arena and is not deleted separately. Moving a into the Response
        // leaves the envelope as the only owner, so dropping it before the answer is sent would
        // leave r dangling.
        auto a = std::make_shared<google::protobuf::Arena>();
        auto* r = google::protobuf::Arena::CreateMessage<orvel::test::EchoResponse>(a.get());
        fill(*r);
        return base::Result<connect::AnyResponse>(
            connect::Response<orvel::test::EchoResponse>(std::move(a), r));
      });
  // Given as its encoding: sent from those bytes, its JSON made from them.
  auto encoded = connect::NewUnaryHandler(
      ct::kEchoPath, method, [&](const base::Context&, const connect::AnyRequest&) {
        orvel::test::EchoResponse r;
        fill(r);
        return base::Result<connect::AnyResponse>(
            connect::Response<orvel::test::EchoResponse>::FromEncoding(r.SerializeAsString()));
      });
  // Written in pieces, the first too small to be worth compressing alone.
  auto written = connect::NewUnaryHandler(
      ct::kEchoPath, method, [&](const base::Context&, const connect::AnyRequest&) {
        return base::Result<connect::AnyResponse>(
            connect::Response<orvel::test::EchoResponse>::FromEncodingWriter(
                [&](connect::EncodingSink out) {
                  // The message is built inside the writer because the writer can run after the
                  // implementation has returned; a reference to one of that function's locals
                  // would be dangling by then.
                  orvel::test::EchoResponse r;
                  fill(r);
                  const std::string bytes = r.SerializeAsString();
                  // Consecutive offsets bound the four pieces: 1 byte, 699 bytes, the rest of the
                  // first half, then the second half. They ignore field boundaries, so a piece
                  // need not be a message in itself.
                  const size_t cuts[] = {0, 1, 700, bytes.size() / 2, bytes.size()};
                  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
                    // A false result from the sink means no more is wanted, so the writer stops at
                    // once.
                    if (!out(std::string_view(bytes).substr(cuts[i], cuts[i + 1] - cuts[i]))) {
                      return;
                    }
                  }
                }));
      });
  const struct {
    std::string name;
    Call call;
  } cases[] = {
      {"proto", {}},
      {"json", {.header = {{"Content-Type", "application/json"}}, .body = "{}"}},
      {"proto gzip",
       {.header = {{"Content-Type", "application/proto"}, {"Accept-Encoding", "gzip"}}}},
      {"json gzip",
       {.header = {{"Content-Type", "application/json"}, {"Accept-Encoding", "gzip"}},
        .body = "{}"}},
      {"grpc-web", {.header = {{"Content-Type", "application/grpc-web"}}, .body = Frame("")}},
  };
  for (const auto& c : cases) {
    for (const auto& [kind, handler] : {std::pair("arena", arena), std::pair("encoded", encoded),
                                        std::pair("written", written)}) {
      SCOPED_TRACE(c.name + ", " + kind);
      auto want = Serve(*heap, c.call);
      auto got = Serve(*handler, c.call);
      ASSERT_EQ(want->Code(), 200);
      EXPECT_EQ(got->Code(), 200);
      // A floor on the size, so that two empty or error-sized bodies cannot pass as equal.
      EXPECT_GT(want->Body().size(), 1000u);
      // Compared inside EXPECT_TRUE, so a failure does not print hundreds of kilobytes. The gzip
      // cases must match byte for byte too, so the way an answer was cut into pieces must not show
      // in the compressed stream.
      EXPECT_TRUE(got->Body() == want->Body());
      EXPECT_EQ(got->Header().Fields(), want->Header().Fields());
    }
  }
}

// Notes the answer's message, read twice.
class ReadsTheAnswer final : public connect::Interceptor {
 public:
  explicit ReadsTheAnswer(std::string* seen) : seen_(seen) {}
  connect::UnaryFunc WrapUnary(connect::UnaryFunc next) const override {
    // Copies the pointer instead of capturing this, so the function does not depend on the
    // interceptor staying alive, though the string must.
    return [seen = seen_, next = std::move(next)](const base::Context& ctx,
                                                  const connect::AnyRequest& req) {
      base::Result<connect::AnyResponse> out = next(ctx, req);
      // The two readings are joined by a bar, so a second read that came back empty or different
      // would show. After an error the string is left as it was.
      if (out.ok()) *seen = out->Any().ShortDebugString() + "|" + out->Any().ShortDebugString();
      return out;
    };
  }

 private:
  std::string* seen_;
};

// An answer given as its encoding is still a message to whoever asks: an
// interceptor reads it parsed, once, and an encoding of the wrong type is
// refused like a message of the wrong type, without being parsed.
TEST_F(UnaryHandlerTest, EncodedAnswerIsAMessageToInterceptorsAndIsTypeChecked) {
  const auto* method = EchoMethod();
  orvel::test::EchoResponse answer;
  answer.set_text("seen");
  answer.set_count(3);
  std::string seen;
  auto reader = std::make_shared<ReadsTheAnswer>(&seen);
  auto good = connect::NewUnaryHandler(
      ct::kEchoPath, method,
      [&](const base::Context&, const connect::AnyRequest&) {
        return base::Result<connect::AnyResponse>(
            connect::Response<orvel::test::EchoResponse>::FromEncoding(answer.SerializeAsString()));
      },
      {connect::WithInterceptors({reader})});
  auto resp = Serve(*good, {});
  EXPECT_EQ(resp->Code(), 200);
  EXPECT_EQ(resp->Body(), answer.SerializeAsString());
  EXPECT_EQ(seen, answer.ShortDebugString() + "|" + answer.ShortDebugString());

  auto wrong = connect::NewUnaryHandler(
      ct::kEchoPath, method, [&](const base::Context&, const connect::AnyRequest&) {
        // The byte ff is not a valid message of either type. An error that speaks of types rather
        // than of parsing shows that the type is compared first.
        return base::Result<connect::AnyResponse>(
            connect::Response<orvel::test::EchoRequest>::FromEncoding("\xff"));
      });
  resp = Serve(*wrong, {});
  EXPECT_EQ(resp->Code(), 500);
  EXPECT_THAT(resp->Body(),
              HasSubstr("is a orvel.test.EchoRequest, not a orvel.test.EchoResponse"));
}

// A written answer is written once: as it is sent, or when an interceptor
// reads it, and then sent from what was kept.
TEST_F(UnaryHandlerTest, WrittenAnswerIsWrittenOnce) {
  const auto* method = EchoMethod();
  orvel::test::EchoResponse answer;
  answer.set_text("seen");
  answer.set_count(3);
  const std::string bytes = answer.SerializeAsString();
  int writes = 0;
  std::string seen;
  // In the first round the writer runs while the answer is sent. In the second the interceptor's
  // read runs it, and sending must reuse the kept bytes, or the count would reach 2.
  for (bool read : {false, true}) {
    SCOPED_TRACE(read ? "read by an interceptor" : "only sent");
    writes = 0;
    std::vector<std::shared_ptr<const connect::Interceptor>> interceptors;
    if (read) interceptors.push_back(std::make_shared<ReadsTheAnswer>(&seen));
    auto h = connect::NewUnaryHandler(
        ct::kEchoPath, method,
        [&](const base::Context&, const connect::AnyRequest&) {
          return base::Result<connect::AnyResponse>(
              connect::Response<orvel::test::EchoResponse>::FromEncodingWriter(
                  [&](connect::EncodingSink out) {
                    ++writes;
                    // The second piece is offered only if the sink took the first.
                    if (out(std::string_view(bytes).substr(0, 2))) {
                      out(std::string_view(bytes).substr(2));
                    }
                  }));
        },
        {connect::WithInterceptors(interceptors)});
    auto resp = Serve(*h, {});
    EXPECT_EQ(resp->Code(), 200);
    EXPECT_EQ(resp->Body(), bytes);
    EXPECT_EQ(writes, 1);
  }
  // Checked after the loop because only the second round has an interceptor to fill seen.
  EXPECT_EQ(seen, answer.ShortDebugString() + "|" + answer.ShortDebugString());
}
