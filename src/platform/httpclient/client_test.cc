/*
 * Checks an HTTP request builder, a client and a header-name function, mostly against a recorder
 * server started inside the test. The usual path is to script an answer for a path, send a request
 * through Do, Exchange or Send, then compare the result with the raw bytes and connection count
 * the recorder kept. A script has to be in place before the call it answers. Request and
 * connection counts add up over a recorder's life, so the expected numbers depend on the order of
 * calls within a test. Failed calls are checked by error kind or text, and several tests make sure
 * that text gives away no part of the URL.
 */
#include "platform/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace httpclient = orvel::httpclient;
namespace testutil = orvel::testutil;
using ::testing::HasSubstr;
using ::testing::Not;

// For input the test knows to be valid. ASSERT macros cannot be used in a function that returns a
// value, so EXPECT_TRUE records the error text and the code runs on into value(); input meant to
// fail goes straight to NewRequest or With instead.
httpclient::Request MustRequest(std::string_view method, std::string_view url,
                                std::vector<httpclient::Header> headers = {},
                                std::string_view body = "") {
  base::Result<httpclient::Request> r =
      httpclient::NewRequest(method, url, std::move(headers), body);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return std::move(r).value();
}

// A port on which nothing listens.
int ClosedPort() { return testutil::FreeLoopbackPort(); }

// Each row breaks one rule of NewRequest: method token, scheme, URL syntax, port range, header
// name or header value. The value row holds a CR LF, which would otherwise start a header line of
// its own on the wire.
TEST(NewRequest, RejectsWhatCannotBeSentWithoutNamingTheURL) {
  struct Case {
    std::string method;
    std::string url;
    std::vector<httpclient::Header> headers;
    // Only the start of the expected text: for the "parse URL: " rows the detail that follows is
    // left open.
    std::string error;
  };
  const Case cases[] = {
      {"P OST", "http://h/", {}, "invalid method \"P OST\""},
      {"", "http://h/", {}, "invalid method \"\""},
      {"POST", "ftp://h/s3cret", {}, "unsupported protocol scheme \"ftp\""},
      {"POST", "hooks.example.com/s3cret", {}, "parse URL: "},
      {"POST", "http://h:99999/s3cret", {}, "parse URL: "},
      {"POST", "http://h/s3cret path", {}, "parse URL: "},
      {"POST", "http://h/", {{"X Y", "v"}}, "invalid header field name \"X Y\""},
      {"POST",
       "http://h/",
       {{"Authorization", "Bearer a\r\nX: y"}},
       "invalid header field value for \"Authorization\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    base::Result<httpclient::Request> r = httpclient::NewRequest(c.method, c.url, c.headers, "");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith(c.error));
    // Matters for the four rows with s3cret in their URL; an error that quoted the URL would leak
    // it into logs.
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("s3cret")));
  }
}

TEST(NewRequest, OriginKeepsOnlySchemeHostAndPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@hooks.example.com/s3cret/path?token=abc", "https://hooks.example.com"},
      {"HTTP://127.0.0.1:8080/x#frag", "http://127.0.0.1:8080"},
      {"http://[::1]:81/", "http://[::1]:81"},
  };
  for (const auto& [url, origin] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(MustRequest("POST", url).origin(), origin);
  }
}

// With is called on a const request and returns a new one: method and URL carry over, while
// headers and body are replaced, not merged.
TEST(NewRequest, WithKeepsMethodAndURLAndChecksTheNewHeaders) {
  const httpclient::Request first =
      MustRequest("PUT", "https://u:pw@hooks.example.com/a?b=1", {{"X-Old", "1"}}, "old");
  ORVEL_ASSERT_OK_AND_ASSIGN(httpclient::Request next, first.With({{"X-New", "2"}}, "new"));
  EXPECT_EQ(next.method(), "PUT");
  EXPECT_EQ(next.url(), first.url());
  EXPECT_EQ(next.origin(), "https://hooks.example.com");
  // One field and not two: X-Old must be gone. This is an ASSERT because the next line indexes the
  // vector.
  ASSERT_EQ(next.headers().size(), 1u);
  EXPECT_EQ(next.headers()[0].name, "X-New");
  EXPECT_EQ(next.body(), "new");
  // The source request must still hold its own header and body after With.
  ASSERT_EQ(first.headers().size(), 1u);
  EXPECT_EQ(first.headers()[0].name, "X-Old");
  EXPECT_EQ(first.body(), "old");

  // The second row puts a valid field first, so a check that stopped after the first header would
  // let the bad one through.
  const std::pair<std::vector<httpclient::Header>, std::string> bad[] = {
      {{{"X Y", "v"}}, "invalid header field name \"X Y\""},
      {{{"X-Ok", "v"}, {"Authorization", "a\nb"}},
       "invalid header field value for \"Authorization\""},
  };
  for (const auto& [headers, error] : bad) {
    SCOPED_TRACE(error);
    base::Result<httpclient::Request> r = first.With(headers, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), error);
  }
}

// Compares whole raw requests, so field order, spacing and any extra field count. An empty header
// value goes out as "X-Empty:" with nothing after the colon.
TEST(Client, SendsTheRequestAsGiven) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  const auto client = httpclient::NewClient();
  const std::string body = std::string(2000, 'b');
  ORVEL_ASSERT_OK_AND_ASSIGN(
      int code,
      client->Do(base::Context(),
                 MustRequest("POST", rec->URL() + "/in?q=1",
                             {{"Content-Type", "application/json"}, {"X-Empty", ""}}, body)));
  EXPECT_EQ(code, 200);
  ORVEL_ASSERT_OK_AND_ASSIGN(
      code, client->Do(base::Context(), MustRequest("PUT", rec->URL() + "/p", {}, "x")));
  EXPECT_EQ(code, 200);
  const std::vector<testutil::RecordedRequest> got = rec->Requests();
  ASSERT_EQ(got.size(), 2u);
  const std::string host = absl::StrCat("Host: 127.0.0.1:", rec->port(), "\r\n");
  // No "Expect: 100-continue" for the larger body, no form content type
  // when the caller named none.
  EXPECT_EQ(got[0].raw, absl::StrCat("POST /in?q=1 HTTP/1.1\r\n", host,
                                     "Accept: */*\r\nContent-Type: application/json\r\n"
                                     "X-Empty:\r\nContent-Length: 2000\r\n\r\n",
                                     body));
  EXPECT_EQ(got[1].raw,
            absl::StrCat("PUT /p HTTP/1.1\r\n", host, "Accept: */*\r\nContent-Length: 1\r\n\r\nx"));
  // Both calls went over one connection, the second reusing what the first left open.
  EXPECT_EQ(rec->Connections(), 1u);
}

// The calls share one transfer handle, which keeps its options from call to
// call: none may carry over into the next request.
TEST(Client, ACallCarriesNothingIntoTheNext) {
  // Picks the client method for a step. kDo runs Exchange, which like Do offers no gzip but also
  // hands back the body to check.
  enum class Via { kDo, kSend };
  struct Step {
    Via via;
    std::string method, path;
    std::vector<httpclient::Header> headers;
    std::string body;
    // What the server receives after the request line and Host.
    std::string rest;
  };
  // The order of the steps is the test, as each one follows a call whose settings could leak into
  // it. /b must not repeat the Accept-Encoding, X-A or body of /a, the GET of /d must read a body
  // again after a HEAD, and /h must not send X-G. With an empty body, GET and HEAD send no
  // Content-Length, while POST, PUT and DELETE send 0. Moving a row loses such a pair.
  const Step steps[] = {
      {Via::kSend,
       "POST",
       "/a",
       {{"X-A", "1"}},
       "abc",
       "Accept: */*\r\nAccept-Encoding: gzip\r\nX-A: 1\r\nContent-Length: 3\r\n\r\nabc"},
      {Via::kDo, "GET", "/b", {}, "", "Accept: */*\r\n\r\n"},
      {Via::kDo, "HEAD", "/c", {}, "", "Accept: */*\r\n\r\n"},
      {Via::kDo, "GET", "/d", {}, "", "Accept: */*\r\n\r\n"},
      {Via::kDo, "HEAD", "/e", {}, "", "Accept: */*\r\n\r\n"},
      {Via::kDo, "POST", "/f", {}, "xy", "Accept: */*\r\nContent-Length: 2\r\n\r\nxy"},
      {Via::kDo,
       "DELETE",
       "/g",
       {{"X-G", "2"}},
       "",
       "Accept: */*\r\nX-G: 2\r\nContent-Length: 0\r\n\r\n"},
      {Via::kDo, "POST", "/h", {}, "z", "Accept: */*\r\nContent-Length: 1\r\n\r\nz"},
      {Via::kSend,
       "PUT",
       "/i",
       {},
       "",
       "Accept: */*\r\nAccept-Encoding: gzip\r\nContent-Length: 0\r\n\r\n"},
      {Via::kDo, "POST", "/j", {}, "", "Accept: */*\r\nContent-Length: 0\r\n\r\n"},
  };
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  const auto client = httpclient::NewClient();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.method + " " + s.path);
    // An answer to HEAD carries no body. Bytes sent after it would be read on the kept connection
    // as the start of the next answer.
    rec->Script(s.path, {{.code = 200, .body_size = s.method == "HEAD" ? 0u : 3u}});
    const httpclient::Request req = MustRequest(s.method, rec->URL() + s.path, s.headers, s.body);
    if (s.via == Via::kSend) {
      ORVEL_ASSERT_OK_AND_ASSIGN(httpclient::Response r, client->Send(base::Context(), req, 100));
      EXPECT_EQ(r.body, "xxx");
      EXPECT_FALSE(r.headers.empty());
    } else {
      ORVEL_ASSERT_OK_AND_ASSIGN(httpclient::Response r,
                                 client->Exchange(base::Context(), req, 100));
      EXPECT_EQ(r.code, 200);
      EXPECT_EQ(r.body, s.method == "HEAD" ? "" : "xxx");
      // Only Send collects the header fields.
      EXPECT_TRUE(r.headers.empty());
    }
  }
  const std::vector<testutil::RecordedRequest> got = rec->Requests();
  // Must stop the test on a mismatch, since the loop below uses the same index for got and steps.
  ASSERT_EQ(got.size(), std::size(steps));
  const std::string host = absl::StrCat("Host: 127.0.0.1:", rec->port(), "\r\n");
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].raw, absl::StrCat(steps[i].method, " ", steps[i].path, " HTTP/1.1\r\n", host,
                                       steps[i].rest));
  }
  // All ten steps shared one connection, so each answer was read to its end before the next
  // request went out.
  EXPECT_EQ(rec->Connections(), 1u);
}

// A 3xx status comes back to the caller like any other, as a successful result holding the code;
// an HTTP error status such as 503 is not a failed call either.
TEST(Client, GivesTheStatusAndFollowsNoRedirect) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  const auto client = httpclient::NewClient();
  for (int status : {200, 204, 301, 302, 308, 404, 503}) {
    SCOPED_TRACE(status);
    const std::string path = absl::StrCat("/s", status);
    rec->Script(path, {{.code = status}});
    ORVEL_ASSERT_OK_AND_ASSIGN(int code,
                               client->Do(base::Context(), MustRequest("POST", rec->URL() + path)));
    EXPECT_EQ(code, status);
  }
  for (const testutil::RecordedRequest& r : rec->Requests()) EXPECT_NE(r.path, "/redirected");
}

// After Do has the status it reads a short rest of the body so that the connection can be used
// again, and gives the connection up when the body is longer.
TEST(Client, DrainsShortBodiesAndClosesOnLongOnes) {
  struct Case {
    size_t body_size;
    size_t connections;  // after two requests
  };
  // The border is 64 KiB: a body of 65536 bytes leaves one connection for both requests, and one
  // of 65537 makes the second request open another.
  const Case cases[] = {{0, 1}, {1000, 1}, {64 << 10, 1}, {(64 << 10) + 1, 2}, {1 << 20, 2}};
  const auto client = httpclient::NewClient();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_size);
    // Connections() counts from the recorder's start, so each size needs a fresh one.
    ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
    rec->Script("/b", {{.code = 201, .body_size = c.body_size}});
    for (int i = 0; i < 2; ++i) {
      ORVEL_ASSERT_OK_AND_ASSIGN(
          int code, client->Do(base::Context(), MustRequest("GET", rec->URL() + "/b")));
      EXPECT_EQ(code, 201);
    }
    EXPECT_EQ(rec->Connections(), c.connections);
  }
}

// Keeps what a reader is handed.
class Pieces final : public httpclient::BodyReader {
 public:
  // Called once per piece, so the length of codes is the number of calls so far.
  base::Status Read(int code, const std::vector<httpclient::Header>& headers,
                    std::string_view piece) override {
    codes.push_back(code);
    // The body is still empty at the first piece, so the fields are copied then; once bytes have
    // arrived they are left alone.
    if (body.empty()) first_headers = headers;
    body.append(piece);
    // The piece has already been appended at this point, so a failing reader still shows what it
    // was handed.
    if (fail_at > 0 && static_cast<int>(codes.size()) == fail_at) return base::Error("enough");
    return base::OkStatus();
  }
  std::vector<int> codes;
  std::vector<httpclient::Header> first_headers;
  std::string body;
  // The call to fail, counted from 1; 0 means no call fails.
  int fail_at = 0;
};

// Unlike Exchange, Send treats a body past its limit as an error instead of cutting it. The limit
// is inclusive: 1000 bytes pass with limit 1000 and fail with 999, and limit 0 accepts an empty
// body.
TEST(Client, SendReadsTheWholeResponseUpToItsLimit) {
  struct Case {
    size_t body_size, limit;
    bool too_large;
  };
  const Case cases[] = {{0, 0, false},
                        {1000, 1000, false},
                        {1000, 999, true},
                        {(1 << 20) + 1, 1 << 20, true},
                        {1 << 20, 1 << 20, false}};
  const auto client = httpclient::NewClient();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.body_size, " bytes, limit ", c.limit));
    const std::string path = absl::StrCat("/b", c.body_size);
    // One scripted answer has to serve both requests of a case, the plain Send and the one with a
    // reader.
    rec->Script(path, {{.code = 202, .body_size = c.body_size}});
    base::Result<httpclient::Response> r =
        client->Send(base::Context(), MustRequest("POST", rec->URL() + path), c.limit);
    if (c.too_large) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::Is(r.error(), httpclient::kErrBodyTooLarge)) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->code, 202);
    EXPECT_EQ(r->body, std::string(c.body_size, 'x'));
    bool has_length = false;
    for (const httpclient::Header& h : r->headers) {
      if (absl::EqualsIgnoreCase(h.name, "Content-Length")) {
        has_length = true;
        EXPECT_EQ(h.value, absl::StrCat(c.body_size));
      }
    }
    EXPECT_TRUE(has_length);

    // The same body through a reader: every piece in order, each after
    // the status and the fields.
    Pieces pieces;
    ORVEL_ASSERT_OK_AND_ASSIGN(
        httpclient::Response read,
        client->Send(base::Context(), MustRequest("POST", rec->URL() + path), c.limit, pieces));
    EXPECT_EQ(read.code, 202);
    // The bytes went to the reader, so the response itself holds only the status and fields.
    EXPECT_EQ(read.body, "");
    // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of up to 1 MiB.
    EXPECT_TRUE(pieces.body == std::string(c.body_size, 'x'));
    for (int code : pieces.codes) EXPECT_EQ(code, 202);
    // With an empty body the reader may never be called, which would leave first_headers empty.
    if (c.body_size > 0) {
      EXPECT_TRUE(
          std::any_of(pieces.first_headers.begin(), pieces.first_headers.end(),
                      [](const httpclient::Header& h) { return h.name == "Content-Length"; }));
    }
  }
  // Past the limit a reader is refused as the whole body is; a reader's
  // error ends the call with it, and the client goes on.
  rec->Script("/big", {{.code = 200, .body_size = 1 << 20}});
  Pieces over;
  base::Result<httpclient::Response> r =
      client->Send(base::Context(), MustRequest("POST", rec->URL() + "/big"), 1000, over);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), httpclient::kErrBodyTooLarge)) << r.error().Text();
  // The reader may have taken pieces before the limit was hit, but never a byte beyond it.
  EXPECT_LE(over.body.size(), 1000u);
  Pieces failing;
  failing.fail_at = 1;
  // A limit of 2 MiB is above the 1 MiB body, so only the reader's own error can end this call.
  r = client->Send(base::Context(), MustRequest("POST", rec->URL() + "/big"), 2 << 20, failing);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "enough");
  // After its error the reader gets no further piece.
  EXPECT_EQ(failing.codes.size(), 1u);
  // Same client and path as the failed call, now read to the end: the aborted transfer left
  // nothing behind.
  Pieces whole;
  ORVEL_ASSERT_OK(
      client->Send(base::Context(), MustRequest("POST", rec->URL() + "/big"), 2 << 20, whole)
          .status());
  EXPECT_EQ(whole.body.size(), size_t{1} << 20);
  // Send offers gzip; Do does not.
  const std::vector<testutil::RecordedRequest> got = rec->Requests();
  EXPECT_THAT(got.back().raw, HasSubstr("\r\nAccept-Encoding: gzip\r\n"));
}

// The URL carries a password, a secret path and a token, and nothing listens on its port, so the
// call fails while connecting.
TEST(Client, TransportFailureNamesNoURL) {
  const auto client = httpclient::NewClient();
  const std::string url =
      absl::StrCat("http://user:pw@127.0.0.1:", ClosedPort(), "/s3cret/path?token=abc");
  base::Result<int> r = client->Do(base::Context(), MustRequest("POST", url));
  ASSERT_FALSE(r.ok());
  // Leaves out the first letter to match both "Connect" and "connect".
  EXPECT_THAT(r.error().Text(), HasSubstr("onnect"));
  for (const char* secret : {"pw", "s3cret", "abc", "http://"}) {
    EXPECT_THAT(r.error().Text(), Not(HasSubstr(secret)));
  }
}

// Covers a deadline that passes during the call, a cancel from another thread, and a context that
// ended before the call. The request counts used below rely on these running in this order.
TEST(Client, ContextBoundsAHeldRequest) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  rec->Script("/hold", {{.hold = true}});
  const auto client = httpclient::NewClient();
  const httpclient::Request req = MustRequest("POST", rec->URL() + "/hold");
  {
    // Taken before the deadline is set: a thread preempted between the two
    // would otherwise see the request end "early".
    const absl::Time start = absl::Now();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(200));
    base::Result<int> r = client->Do(ctx, req);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded)) << r.error().Text();
    // 10 ms less than the timeout, to allow for small differences between clocks and timers.
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(190));
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Waits for the second request, the first being the one that met its deadline above, so that
    // the cancel hits a call already in flight.
    std::thread canceller([&, c = cancel] {
      rec->WaitForRequests(2, absl::Seconds(10));
      c();
    });
    base::Result<int> r = client->Do(ctx, req);
    // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled)) << r.error().Text();
  }
  // A context already over sends nothing.
  auto [done, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(client->Do(done, req).ok());
  // Still the two held requests, so the call with the finished context never reached the server.
  EXPECT_EQ(rec->RequestCount(), 2u);
  // The held connections were given up; the next call works on a new one.
  rec->Script("/hold", {{.code = 200}});
  ORVEL_ASSERT_OK_AND_ASSIGN(int code, client->Do(base::Context(), req));
  EXPECT_EQ(code, 200);
}

// The same server and request are tried with default trust and then with the test CA, so the CA
// file alone decides the outcome.
TEST(Client, VerifiesCertificates) {
  testutil::TempDir dir;
  ORVEL_ASSERT_OK_AND_ASSIGN(testutil::TLSFiles files, testutil::MakeTLSFiles(dir.path()));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start({.cert_file = files.cert_file,
                                                                      .key_file = files.key_file}));
  const httpclient::Request req = MustRequest("POST", rec->URL() + "/tls");

  base::Result<int> r = httpclient::NewClient()->Do(base::Context(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("certificate"));
  // The handshake fails before any request is written, so neither the headers nor the body reach a
  // server that was not verified.
  EXPECT_EQ(rec->RequestCount(), 0u);

  const auto trusting = httpclient::NewClient({.ca_file = files.ca_file});
  for (int i = 0; i < 2; ++i) {
    ORVEL_ASSERT_OK_AND_ASSIGN(int code, trusting->Do(base::Context(), req));
    EXPECT_EQ(code, 200);
  }
  EXPECT_EQ(rec->RequestCount(), 2u);
  EXPECT_EQ(rec->Connections(), 2u);  // the refused handshake and one reused connection
}

// Eight threads send 500 requests each through one client, 4000 in all. Worker threads only count
// successes in an atomic; the checks run after the joins.
TEST(Client, SharesConnectionsAcrossThreads) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  const auto client = httpclient::NewClient();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A different body for each request, such as "3/17", so that a lost or mixed-up one shows
        // in the set below.
        const std::string body = absl::StrCat(t, "/", i);
        base::Result<httpclient::Request> req =
            httpclient::NewRequest("POST", rec->URL() + "/many", {}, body);
        if (req.ok() && client->Do(base::Context(), *req).ok()) ++ok;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  const std::vector<testutil::RecordedRequest> got = rec->Requests();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  std::set<std::string> bodies;
  for (const testutil::RecordedRequest& r : got) bodies.insert(r.body);
  // As many distinct bodies as requests means that none was sent twice or overwritten by another
  // thread's.
  EXPECT_EQ(bodies.size(), got.size());
  // A thread has one call open at a time, so eight connections are enough if finished ones are
  // reused.
  EXPECT_LE(rec->Connections(), static_cast<size_t>(kThreads));
}

// Exchange cuts the body at the given number of bytes and still succeeds, even for a 503.
TEST(Client, ExchangeKeepsTheBodysFirstBytes) {
  struct Case {
    size_t body_size;
    size_t keep;
    size_t kept;
  };
  // A 5000-byte body with keep 256 gives 256 bytes, and keep 0 gives none. The 65537-byte row is
  // past what Do drains, yet the kept part must be the same.
  const Case cases[] = {
      {0, 256, 0}, {10, 256, 10}, {256, 256, 256}, {5000, 256, 256}, {(64 << 10) + 1, 256, 256},
      {100, 0, 0}};
  const auto client = httpclient::NewClient();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body_size);
    rec->Script("/b", {{.code = 503, .body_size = c.body_size}});
    ORVEL_ASSERT_OK_AND_ASSIGN(
        httpclient::Response r,
        client->Exchange(base::Context(), MustRequest("POST", rec->URL() + "/b"), c.keep));
    EXPECT_EQ(r.code, 503);
    EXPECT_EQ(r.body, std::string(c.kept, 'x'));
    // Cutting the body at keep is not reported as a body error.
    EXPECT_EQ(r.body_error, "");
  }
}

// The limit comes from the client's options here and not from the context, and it ends a call that
// never gets an answer. The error is matched by its text.
TEST(Client, TimeoutBoundsTheWholeExchange) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  rec->Script("/hold", {{.hold = true}});
  const auto client = httpclient::NewClient({.timeout = absl::Milliseconds(200)});
  const absl::Time start = absl::Now();
  base::Result<int> r = client->Do(base::Context(), MustRequest("POST", rec->URL() + "/hold"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("timed out"));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(190));
  // The next call is not cut by the previous one's limit.
  rec->Script("/hold", {{.code = 204}});
  ORVEL_ASSERT_OK_AND_ASSIGN(int code,
                             client->Do(base::Context(), MustRequest("GET", rec->URL() + "/hold")));
  EXPECT_EQ(code, 204);
}

// Two calls share a connection; after CloseIdle the third has to open a new one, and the client
// stays usable.
TEST(Client, CloseIdleDropsKeptConnections) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  const auto client = httpclient::NewClient();
  const httpclient::Request req = MustRequest("GET", rec->URL() + "/a");
  ORVEL_ASSERT_OK(client->Do(base::Context(), req).status());
  ORVEL_ASSERT_OK(client->Do(base::Context(), req).status());
  EXPECT_EQ(rec->Connections(), 1u);
  client->CloseIdle();
  ORVEL_ASSERT_OK(client->Do(base::Context(), req).status());
  EXPECT_EQ(rec->Connections(), 2u);
}

// The first letter and each letter after a hyphen become upper case, the others lower. A name with
// a byte not allowed in a header name, such as a space or a non-ASCII byte, comes back unchanged.
TEST(CanonicalHeaderKey, UpperCasesEachWordStart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-ENCODING", "Content-Encoding"},
      {"x-api-key", "X-Api-Key"},
      {"authorization", "Authorization"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"", ""},
      {"bad name", "bad name"},
      {"caf\xc3\xa9", "caf\xc3\xa9"}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(httpclient::CanonicalHeaderKey(in), want);
  }
}

}  // namespace
