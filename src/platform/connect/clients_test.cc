// The handler on a real server, called by our own libcurl client over every
// protocol, codec, compression and transport, and by clients others wrote:
// curl, buf curl and @connectrpc/connect-node.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "base/proc.h"
#include "base/strings.h"
#include "google/rpc/status.pb.h"
#include "platform/connect/echo_testing.h"
#include "platform/connect/error.h"
#include "platform/http/gzip.h"
#include "platform/protojson/json.h"
#include "testdata/echo.pb.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace connect = orvel::platform::connect;
namespace http = orvel::platform::http;
namespace ct = orvel::platform::connect::testing;
using ct::Frame;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The buf and node tests look for their programs and packages here and skip when what they need is
// not installed.
const std::string kModules = orvel::testutil::SourcePath("build/npm/node_modules");
// The compiled schema goes to both buf and the node script, so neither has to ask the server for
// its types.
const std::string kDescriptorSet =
    orvel::testutil::BinaryPath("pkg/platform/connect/gen/echo.binpb");

// What Post gathers from one exchange. The status stays 0 when no response arrived at all, so look
// at error first.
struct Reply {
  long status = 0;
  // A field line goes to trailer only once body bytes have been seen; everything before that lands
  // in header.
  http::Header header, trailer;
  std::string body;
  std::string error;  // libcurl's, when the exchange failed
};

// The state that OnHeader and OnBody share through libcurl's user pointer. It borrows the Reply,
// and one Exchange serves one Post.
struct Exchange {
  Reply* reply;
  bool in_body = false;
};

// libcurl calls this once for each header line, trailer lines included. The data has no
// terminating zero, so its length comes from size * n alone.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  std::string_view line(data, size * n);
  // This drops the line's CRLF. The blank line that ends a header block becomes empty, has no
  // colon and is passed over.
  line = base::FromAbsl(absl::StripTrailingAsciiWhitespace(base::ToAbsl(line)));
  // Each response starts with its own status line. Clearing the header here keeps the fields of an
  // interim 1xx answer out of the final one's.
  if (line.starts_with("HTTP/")) {
    x->reply->header = {};
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value =
        base::FromAbsl(absl::StripLeadingAsciiWhitespace(base::ToAbsl(line.substr(colon + 1))));
    (x->in_body ? x->reply->trailer : x->reply->header).Add(name, value);
  }
  // libcurl aborts the transfer if a callback reports any other number of bytes than it was
  // handed.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* x = static_cast<Exchange*>(p);
  // From here on, header lines count as trailers. A response without a body never gets here, so
  // its fields all stay in header.
  x->in_body = true;
  x->reply->body.append(data, size * n);
  return size * n;
}

// One POST with libcurl; h2 speaks HTTP/2 with prior knowledge.
Reply Post(const std::string& url, bool h2, const std::vector<std::string>& headers,
           const std::string& body, long timeout_ms = 10000) {
  Reply reply;
  // The callbacks write through this stack object, which works because curl_easy_perform returns
  // only after the transfer has ended.
  Exchange x{&reply};
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  // A name with nothing after the colon removes a header that libcurl would add itself. Without
  // this, a large HTTP/1.1 body could wait for a "100 Continue" first.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  // libcurl keeps this pointer and makes no copy, so body must outlive the transfer.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // The size has to be explicit: a gRPC frame holds zero bytes, and libcurl would otherwise
  // measure the body with strlen.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   h2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  // The limit covers the whole exchange, from connecting to the last body byte.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  const CURLcode rc = curl_easy_perform(c);
  // An HTTP error status is not a libcurl error: a 404 leaves error empty and shows only in
  // status.
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // The list is not copied by libcurl either, so it may be freed only after the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

// The frames of a gRPC or gRPC-Web body.
std::vector<std::pair<uint8_t, std::string>> Frames(std::string_view body) {
  std::vector<std::pair<uint8_t, std::string>> out;
  // Each turn takes one frame off the front: a flag byte, four length bytes with the highest
  // first, then the payload. Length bytes 00 00 10 05 give 0x1005, or 4101 bytes of payload.
  while (body.size() >= 5) {
    const auto* p = reinterpret_cast<const unsigned char*>(body.data());
    const uint32_t n =
        (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
    // A header that announces 10 bytes with only 4 after it stops the loop, since 9 is less than
    // 15. The rest stays in body and fails the check below.
    if (body.size() < 5 + n) break;
    out.emplace_back(p[0], std::string(body.substr(5, n)));
    body.remove_prefix(5 + n);
  }
  // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void. The
  // whole frames read so far are still returned.
  EXPECT_TRUE(body.empty()) << "a cut frame";
  return out;
}

enum class Proto { kConnect, kGRPC, kGRPCWeb };
enum class Codec { kProto, kJSON };

// One combination of protocol, codec, compression and transport; Send turns it into a request.
struct Row {
  Proto protocol;
  Codec codec;
  bool gzip;
  bool h2;
  // Labels the failures of a row through SCOPED_TRACE, for example "grpc+json gzip h2c".
  std::string Name() const {
    return absl::StrCat(protocol == Proto::kConnect ? "connect"
                        : protocol == Proto::kGRPC  ? "grpc"
                                                    : "grpcweb",
                        codec == Codec::kJSON ? "+json" : "+proto", gzip ? " gzip" : "",
                        h2 ? " h2c" : " http/1.1");
  }
  // Used for the request and also as the expected type of a successful reply. The server must
  // therefore answer with this very spelling: plain "application/grpc" for gRPC with protobuf, but
  // "+proto" for gRPC-Web.
  std::string ContentType() const {
    switch (protocol) {
      case Proto::kConnect:
        return codec == Codec::kJSON ? "application/json" : "application/proto";
      case Proto::kGRPC:
        return codec == Codec::kJSON ? "application/grpc+json" : "application/grpc";
      case Proto::kGRPCWeb:
        return codec == Codec::kJSON ? "application/grpc-web+json" : "application/grpc-web+proto";
    }
    return "";
  }
};

// Gives 3 * 2 * 2 * 2 = 24 rows. They include gRPC over HTTP/1.1, which cannot work, so each test
// has to skip those rows or expect the refusal.
std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (Proto p : {Proto::kConnect, Proto::kGRPC, Proto::kGRPCWeb}) {
    for (Codec c : {Codec::kProto, Codec::kJSON}) {
      for (bool gzip : {false, true}) {
        for (bool h2 : {false, true}) rows.push_back({p, c, gzip, h2});
      }
    }
  }
  return rows;
}

std::string Encode(const google::protobuf::Message& m, Codec codec) {
  return codec == Codec::kJSON ? *orvel::protojson::ToJSON(m) : m.SerializeAsString();
}

// googletest builds a new fixture for each test, so every test has its own server and its own
// empty channels.
class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_ASSERT_OK_AND_ASSIGN(server_, ct::TestServer::Start(ct::NewEchoMux(svc_)));
  }

  // Sends msg to path as the row says, with gzip asked for and used.
  Reply Send(const Row& row, const char* path, const google::protobuf::Message& msg) {
    std::vector<std::string> headers = {"Content-Type: " + row.ContentType()};
    std::string body = Encode(msg, row.codec);
    const bool framed = row.protocol != Proto::kConnect;
    if (row.gzip) {
      // Compression comes before framing, because the length in a gRPC frame counts the compressed
      // bytes.
      body = *http::Gzip(body);
      // Connect compresses the whole HTTP body and so uses the ordinary HTTP headers. In the
      // framed protocols only the message inside the frame is compressed, which has header names
      // of its own.
      headers.push_back(framed ? "grpc-encoding: gzip" : "Content-Encoding: gzip");
      headers.push_back(framed ? "grpc-accept-encoding: gzip" : "Accept-Encoding: gzip");
    }
    // gRPC over HTTP/2 requires this of a client. gRPC-Web does not need it, as its trailers
    // travel in the body.
    if (row.protocol == Proto::kGRPC) headers.push_back("TE: trailers");
    // Flag 1 marks this frame's payload as compressed; the encoding header only names the method.
    if (framed) body = Frame(body, row.gzip ? 1 : 0);
    return Post(server_->URL() + path, row.h2, headers, body);
  }

  // The Wait handler holds a copy whose channels are the same as these, so a test can receive here
  // what the handler sends.
  ct::EchoService svc_;
  std::unique_ptr<ct::TestServer> server_;
};

TEST_F(ClientsTest, EchoOverEveryProtocolCodecCompressionAndTransport) {
  orvel::test::EchoRequest req;
  req.set_text("hello");
  req.set_payload(std::string(4096, 'z'));  // big enough to be compressed
  for (const Row& row : AllRows()) {
    SCOPED_TRACE(row.Name());
    const Reply r = Send(row, ct::kEchoPath, req);
    ASSERT_EQ(r.error, "");
    // gRPC needs HTTP trailers over HTTP/2, so the server turns this row down with a plain text
    // answer that has no frames to read.
    if (row.protocol == Proto::kGRPC && !row.h2) {
      EXPECT_EQ(r.status, 505);
      EXPECT_EQ(r.body, "gRPC requires HTTP/2\n");
      continue;
    }
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), row.ContentType());
    EXPECT_THAT(r.header.Values("Set-Cookie"), ElementsAre("a=1; Path=/", "b=2; Path=/; HttpOnly"));
    std::string message;
    if (row.protocol == Proto::kConnect) {
      // A unary Connect reply carries its trailers as ordinary headers with the prefix "Trailer-",
      // so libcurl sees this one.
      EXPECT_EQ(r.header.Get("Trailer-x-answer"), "42");
      EXPECT_EQ(r.header.Get("Content-Encoding"), row.gzip ? "gzip" : "");
      message = row.gzip ? *http::Gunzip(r.body, 1 << 20) : r.body;
    } else {
      const auto frames = Frames(r.body);
      ASSERT_FALSE(frames.empty());
      EXPECT_EQ(frames[0].first, row.gzip ? 1 : 0);
      EXPECT_EQ(r.header.Get("grpc-encoding"), row.gzip ? "gzip" : "");
      message = row.gzip ? *http::Gunzip(frames[0].second, 1 << 20) : frames[0].second;
      if (row.protocol == Proto::kGRPC) {
        // Only the message is framed in gRPC; the status follows in HTTP trailers and adds no
        // second frame.
        ASSERT_EQ(frames.size(), 1u);
        // libcurl 7.88 does not hand HTTP/2 trailers to its callbacks; the
        // gRPC clients below read them. Here: not the trailers-only form.
        EXPECT_FALSE(r.header.Has("grpc-status"));
      } else {
        ASSERT_EQ(frames.size(), 2u);
        // The high bit marks the gRPC-Web frame that holds the trailers. It is 0x80 in gzip rows
        // too, not 0x81, so the trailer text is sent uncompressed.
        EXPECT_EQ(frames[1].first, 0x80);
        EXPECT_EQ(frames[1].second, "grpc-status: 0\r\nx-answer: 42\r\n");
      }
    }
    orvel::test::EchoResponse resp;
    if (row.codec == Codec::kJSON) {
      ORVEL_ASSERT_OK(orvel::protojson::FromJSON(message, resp));
    } else {
      ASSERT_TRUE(resp.ParseFromString(message));
    }
    EXPECT_EQ(resp.text(), "hello");
    EXPECT_EQ(resp.payload(), req.payload());
  }
}

TEST_F(ClientsTest, EveryErrorCodeInEveryProtocol) {
  // The Connect HTTP status of codes 1 to 16.
  const int kStatus[] = {499, 500, 400, 504, 404, 409, 403, 429,
                         400, 409, 400, 501, 500, 503, 500, 401};
  for (const Row& row : AllRows()) {
    // Leaves 10 of the 24 rows, each called with all 16 codes.
    if (row.gzip || (row.protocol == Proto::kGRPC && !row.h2)) continue;
    for (int code = 1; code <= 16; ++code) {
      SCOPED_TRACE(absl::StrCat(row.Name(), " code ", code));
      orvel::test::FailRequest req;
      req.set_code(code);
      // The percent sign is there for grpc-message, which is percent-encoded and must turn it into
      // "%25". The JSON of Connect leaves it alone.
      req.set_message("it failed: 100%");
      const Reply r = Send(row, ct::kFailPath, req);
      ASSERT_EQ(r.error, "");
      const std::string name(connect::CodeName(static_cast<connect::Code>(code)));
      if (row.protocol == Proto::kConnect) {
        EXPECT_EQ(r.status, kStatus[code - 1]);
        // Connect errors are JSON even when the request was protobuf.
        EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
        EXPECT_EQ(r.body, absl::StrCat(R"({"code":")", name, R"(","message":"it failed: 100%"})"));
      } else {
        // Trailers-only: everything in the header, nothing after it.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header.Get("grpc-status"), absl::StrCat(code));
        EXPECT_EQ(r.header.Get("grpc-message"), "it failed: 100%25");
        EXPECT_EQ(r.body, "");
        EXPECT_TRUE(r.trailer.empty());
      }
    }
  }
}

TEST_F(ClientsTest, DetailTravelsWithItsDebugFormAndAsStatusDetails) {
  orvel::test::FailRequest req;
  req.set_code(9);
  req.set_message("not now");
  req.set_detail("busy");
  for (const Row& row : AllRows()) {
    // One codec without gzip is enough here, which leaves five rows: Connect and gRPC-Web over
    // both transports, and gRPC over HTTP/2.
    if (row.gzip || row.codec == Codec::kJSON || (row.protocol == Proto::kGRPC && !row.h2))
      continue;
    SCOPED_TRACE(row.Name());
    const Reply r = Send(row, ct::kFailPath, req);
    if (row.protocol == Proto::kConnect) {
      EXPECT_EQ(r.status, 400);
      // The body is compared as text, so the order of the keys is fixed by this test as well.
      EXPECT_EQ(
          r.body,
          R"({"code":"failed_precondition","message":"not now","details":[{"type":"orvel.test.FailDetail","value":"CgRidXN5","debug":{"reason":"busy"}}]})");
      continue;
    }
    std::string bin;
    // Header names ending in "-bin" carry binary values as base64, here a serialized Status that
    // repeats the code and message beside the details.
    ASSERT_TRUE(absl::Base64Unescape(base::ToAbsl(r.header.Get("grpc-status-details-bin")), &bin));
    google::rpc::Status st;
    ASSERT_TRUE(st.ParseFromString(bin));
    EXPECT_EQ(st.code(), 9);
    EXPECT_EQ(st.message(), "not now");
    ASSERT_EQ(st.details_size(), 1);
    orvel::test::FailDetail d;
    // UnpackTo also checks the type URL and fails if the detail is of another type.
    ASSERT_TRUE(st.details(0).UnpackTo(&d));
    EXPECT_EQ(d.reason(), "busy");
  }
}

TEST_F(ClientsTest, ClientThatHangsUpEndsTheCallsContext) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2c" : "http/1.1");
    // Wait gives no answer while its context lives, so the exchange can only end by curl's 300 ms
    // timeout, which drops the call.
    const Reply r = Post(server_->URL() + ct::kWaitPath, h2, {"Content-Type: application/json"},
                         "{}", /*timeout_ms=*/300);
    EXPECT_NE(r.error, "");  // curl gave up
    // Bounds the wait for the handler's report: if the server never noticed the lost client, the
    // test fails after ten seconds and does not hang.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(10));
    ORVEL_ASSERT_OK_AND_ASSIGN(base::Status ended, svc_.waits.Recv(ctx));
    cancel();
    // The request named no deadline of its own, so the context has to end as canceled and not as
    // timed out.
    EXPECT_TRUE(base::Is(ended, base::kErrCanceled)) << ended.ToString();
  }
}

// Runs a program, gathering both outputs.
struct Ran {
  // Stays -1 when the program could not be run, so it cannot pass for a successful exit.
  int exit_code = -1;
  std::string out, err;
};
// Output arrives in chunks and is appended to ran, which the callbacks hold by reference. The
// program gets 60 seconds.
Ran RunProgram(const std::string& path, std::vector<std::string> args) {
  Ran ran;
  base::proc::Command cmd{.path = path, .args = std::move(args)};
  cmd.on_stdout = [&ran](std::string_view chunk) { ran.out.append(chunk); };
  cmd.on_stderr = [&ran](std::string_view chunk) { ran.err.append(chunk); };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(60));
  base::Result<base::proc::Exit> exit = base::proc::Run(ctx, std::move(cmd));
  cancel();
  EXPECT_TRUE(exit.ok());
  if (exit.ok()) ran.exit_code = exit->exit_code;
  return ran;
}

TEST_F(ClientsTest, CurlWithHandMadeConnectJSON) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  for (const char* version : {"--http1.1", "--http2-prior-knowledge"}) {
    SCOPED_TRACE(version);
    Ran ok = RunProgram(
        curl, {"-sS", "-i", version, "-H", "Content-Type: application/json", "--data-binary",
               R"({"text":"hi","count":"3"})", server_->URL() + ct::kEchoPath});
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_THAT(ok.out, HasSubstr(" 200"));
    // Compared in lower case because HTTP/2 sends header names that way while HTTP/1.1 may keep
    // capitals. The values are lowered too, hence "path" and "httponly".
    EXPECT_THAT(absl::AsciiStrToLower(ok.out), HasSubstr("set-cookie: a=1; path=/\r\n"));
    EXPECT_THAT(absl::AsciiStrToLower(ok.out), HasSubstr("set-cookie: b=2; path=/; httponly\r\n"));
    EXPECT_THAT(absl::AsciiStrToLower(ok.out), HasSubstr("trailer-x-answer: 42\r\n"));
    // With -i the headers come first, so the body is what follows the blank line. The count is a
    // string because proto JSON writes 64-bit integers so, and the empty payload is left out.
    EXPECT_TRUE(absl::EndsWith(ok.out, "\r\n\r\n{\"text\":\"hi\",\"count\":\"3\"}")) << ok.out;

    Ran bad = RunProgram(
        curl, {"-sS", "-i", version, "-H", "Content-Type: application/json", "--data-binary",
               R"({"code":5,"message":"nope","detail":"gone"})", server_->URL() + ct::kFailPath});
    // curl exits with 0 on a 404 as well, since -f is not given.
    ASSERT_EQ(bad.exit_code, 0) << bad.err;
    EXPECT_THAT(bad.out, HasSubstr(" 404"));
    EXPECT_THAT(bad.out, HasSubstr(R"("debug":{"reason":"gone"})"));

    // With -d and no Content-Type, curl sends a form type, which no codec here handles.
    Ran form =
        RunProgram(curl, {"-sS", "-i", version, "-d", "a=b", server_->URL() + ct::kEchoPath});
    EXPECT_THAT(form.out, HasSubstr(" 415"));
    // Without any data curl sends a GET, and the refusal has to name the allowed method.
    Ran get = RunProgram(curl, {"-sS", "-i", version, server_->URL() + ct::kEchoPath});
    EXPECT_THAT(get.out, HasSubstr(" 405"));
    EXPECT_THAT(absl::AsciiStrToLower(get.out), HasSubstr("allow: post\r\n"));
  }
}

TEST_F(ClientsTest, BufCurlOverEachProtocol) {
  const std::string buf = std::string(kModules) + "/@bufbuild/buf-linux-x64/bin/buf";
  // The path names the Linux x64 build, so the test is skipped where that package is not
  // installed.
  if (access(buf.c_str(), X_OK) != 0) GTEST_SKIP() << buf << " is not installed";
  struct Case {
    std::string protocol;
    bool h2;
  };
  // gRPC is listed only with HTTP/2, as the server refuses it over HTTP/1.1.
  const Case cases[] = {
      {"connect", false}, {"connect", true}, {"grpc", true}, {"grpcweb", false}, {"grpcweb", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol + (c.h2 ? " h2c" : " http/1.1"));
    // "curl" is buf's subcommand here. The -v makes buf print the response headers to stderr,
    // where the cookies are looked for below.
    std::vector<std::string> common = {"curl",       "--schema", kDescriptorSet,
                                       "--protocol", c.protocol, "-v"};
    if (c.h2) common.push_back("--http2-prior-knowledge");
    std::vector<std::string> args = common;
    args.insert(args.end(), {"-d", R"({"text":"from buf"})", server_->URL() + ct::kEchoPath});
    Ran ok = RunProgram(buf, args);
    ASSERT_EQ(ok.exit_code, 0) << ok.err;
    boost::json::value v = boost::json::parse(ok.out);
    EXPECT_EQ(v.at("text").as_string(), "from buf");
    EXPECT_THAT(ok.err, HasSubstr("a=1; Path=/"));
    EXPECT_THAT(ok.err, HasSubstr("b=2; Path=/; HttpOnly"));

    // Starts again from common, so the echo call's data and URL are not passed a second time.
    args = common;
    args.insert(args.end(), {"-d", R"({"code":9,"message":"not now","detail":"busy"})",
                             server_->URL() + ct::kFailPath});
    Ran bad = RunProgram(buf, args);
    EXPECT_NE(bad.exit_code, 0);
    EXPECT_THAT(bad.err, HasSubstr("failed_precondition"));
    EXPECT_THAT(bad.err, HasSubstr("not now"));
    EXPECT_THAT(bad.err, HasSubstr(R"("type": "orvel.test.FailDetail")"));
    EXPECT_THAT(bad.err, HasSubstr(R"("value": "CgRidXN5")"));  // FailDetail{reason: "busy"}
  }
}

TEST_F(ClientsTest, ConnectNodeOverEachTransport) {
  if (const std::optional<std::string> why =
          orvel::testutil::NodePackageMissing(kModules, "@connectrpc/connect-node")) {
    GTEST_SKIP() << *why;
  }
  ORVEL_FIND_PROGRAM_OR_SKIP(node, "node");
  // The script gets the modules directory, the schema and the server's URL, and prints one JSON
  // array with an entry for each transport.
  Ran ran = RunProgram(node, {orvel::testutil::TestData("connect_client.js"), kModules,
                              kDescriptorSet, server_->URL()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  boost::json::value v = boost::json::parse(ran.out);
  const boost::json::array& entries = v.as_array();
  ASSERT_EQ(entries.size(), 7u);
  for (const boost::json::value& e : entries) {
    const boost::json::object& o = e.as_object();
    const std::string transport(o.at("transport").as_string());
    SCOPED_TRACE(transport);
    // The message is evaluated only when the assertion fails, so at("error") is not called on an
    // entry that lacks the key.
    ASSERT_FALSE(o.contains("error")) << o.at("error").as_string().c_str();
    const boost::json::object& echo = o.at("echo").as_object();
    EXPECT_EQ(echo.at("text").as_string(), "hi " + transport);
    EXPECT_EQ(echo.at("payload").as_int64(), 2048);
    // Comparing the serialized array checks the order and number of the cookies, and that the two
    // were not joined into one string.
    EXPECT_EQ(boost::json::serialize(echo.at("cookies")),
              R"(["a=1; Path=/","b=2; Path=/; HttpOnly"])");
    EXPECT_EQ(echo.at("answer").as_string(), "42");
    const boost::json::object& fail = o.at("fail").as_object();
    EXPECT_EQ(fail.at("code").as_int64(), 9);
    EXPECT_EQ(fail.at("message").as_string(), "not now");
    EXPECT_EQ(boost::json::serialize(fail.at("reasons")), R"(["busy"])");
  }
}

}  // namespace
