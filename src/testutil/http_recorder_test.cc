/*
 * Drives the recorder over real sockets. RawClient keeps one connection open, sends literal
 * request bytes and cuts the answers apart by Content-Length, so the tests can check replies,
 * recorded bytes and connection counts exactly. They rely on a request being logged before its
 * answer goes out: once RoundTrip returns a status line, its request can be counted.
 */
#include "testutil/http_recorder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "testutil/testutil.h"

namespace {

namespace testutil = orvel::testutil;

// A client connection that sends raw bytes and reads whole responses with
// a Content-Length.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~RawClient() { close(fd_); }

  // Sends request and gives the response's status line, or "" when the
  // connection ended first.
  std::string RoundTrip(const std::string& request) {
    EXPECT_EQ(send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    for (;;) {
      const size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        // The 16 skips "Content-Length: " itself, and stoul stops at the line end. The header is
        // expected in every response, as the recorder always writes it.
        const size_t cl = buf_.find("Content-Length: ");
        const size_t body = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= end + 4 + body) {
          const std::string line = buf_.substr(0, buf_.find("\r\n"));
          // Bytes past this response stay for the next call.
          buf_.erase(0, end + 4 + body);
          return line;
        }
      }
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

TEST(HTTPRecorder, AnswersByScriptOnOneConnectionAndRecordsBytes) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  rec->Script("/a", {{.code = 503}, {.code = 201, .body_size = 5}});
  RawClient c(rec->port());
  const std::string post = "POST /a?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
  EXPECT_EQ(c.RoundTrip(post), "HTTP/1.1 503 ");
  EXPECT_EQ(c.RoundTrip(post), "HTTP/1.1 201 ");
  EXPECT_EQ(c.RoundTrip(post), "HTTP/1.1 201 ");  // the last reply repeats
  EXPECT_EQ(c.RoundTrip("GET /other HTTP/1.1\r\nHost: h\r\n\r\n"), "HTTP/1.1 200 ");
  ASSERT_EQ(rec->RequestCount(), 4u);
  const testutil::RecordedRequest first = rec->Requests()[0];
  EXPECT_EQ(first.raw, post);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.target, "/a?x=1");
  EXPECT_EQ(first.path, "/a");
  EXPECT_EQ(first.body, "abc");
  // Four round trips over one accepted connection show that it was kept alive.
  EXPECT_EQ(rec->Connections(), 1u);
}

TEST(HTTPRecorder, HoldsAndClosesAsScripted) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  rec->Script("/close", {{.code = 204, .close = true}});
  rec->Script("/hold", {{.hold = true}});
  {
    RawClient c(rec->port());
    EXPECT_EQ(c.RoundTrip("GET /close HTTP/1.1\r\n\r\n"), "HTTP/1.1 204 ");
    EXPECT_EQ(c.RoundTrip("GET /close HTTP/1.1\r\n\r\n"), "");
  }
  RawClient held(rec->port());
  // RoundTrip blocks until the held connection ends, so it needs its own thread while this one
  // calls Stop.
  std::thread t([&] { EXPECT_EQ(held.RoundTrip("GET /hold HTTP/1.1\r\n\r\n"), ""); });
  // The two requests are one /close and the /hold: the second /close met a closed connection and
  // was never recorded. Waiting makes sure the held request has arrived before Stop.
  EXPECT_TRUE(rec->WaitForRequests(2, absl::Seconds(10)));
  rec->Stop();  // ends the held connection
  t.join();
  EXPECT_EQ(rec->Connections(), 2u);
}

}  // namespace
