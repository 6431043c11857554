/*
 * Runs HTTP checks against a real TCP server on the loopback address and compares the whole
 * result: status, text, perfdata and flags. HTTPPeer picks its answer by the request path, so a
 * test chooses a behaviour by choosing a URL. The peer and the runner share one fake clock, which
 * moves only when the peer serves /ok, so the durations in the expected texts are exact. Time-outs
 * still pass in real time, as nothing moves the fake clock on for them. Bytes sent for the large
 * body are counted in the peer and may be read only after Stop.
 */
#include "exec/http_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/error.h"
#include "clock/fake.h"
#include "exec/probe_test_peers.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Time kStart = base::Time::FromUnixSeconds(1893456000);
// 10 << 20 is 10485760 bytes, far more than the 64 KiB a run reads plus what the socket buffers
// hold, so a client that stops early leaves a clear gap in the count.
constexpr size_t kBigBody = 10 << 20;

// An HTTP/1.1 server whose paths answer with fixed responses. Serving /ok
// moves the clock on by 100 ms, as if the server took that long.
class HTTPPeer {
 public:
  // The handler keeps a pointer to this peer, so the peer must stay where it is for as long as the
  // server runs.
  explicit HTTPPeer(std::shared_ptr<clock::Fake> clk)
      : clk_(std::move(clk)),
        server_(std::make_unique<exec::testing::TCPServer>([this](int fd) { Serve(fd); })) {}

  std::string URL(const std::string& path) const {
    return absl::StrCat("http://", server_->addr(), path);
  }
  // Waits for the connections to end and stops the server.
  void Stop() { server_.reset(); }
  // Bytes of the large body that reached the socket before the client left.
  size_t big_written() const { return big_written_.load(); }

 private:
  // Handles one connection: reads one request up to its blank line, answers by path and returns. A
  // path that is not listed gets no answer at all.
  void Serve(int fd) {
    // Keeps what is in flight small, so that a client that stops reading
    // stops the writes soon.
    const int sndbuf = 64 << 10;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    std::string request;
    char buf[4096];
    // TCP may deliver the request head in pieces, so the loop gathers bytes until the blank line
    // is there. A client that closes or fails before that gets no response.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, n);
    }
    // Cuts the path out of the request line. In "GET /ok HTTP/1.1" the path starts at index 4,
    // after "GET ", and the next space is at 7, which leaves 3 characters, "/ok".
    const std::string path = request.substr(4, request.find(' ', 4) - 4);
    // The body "ok" is the 2 bytes that Content-Length announces. A header passed in extra has to
    // bring its own line end, as the Location one does.
    auto respond = [&](const std::string& status_line, const std::string& extra = "") {
      exec::testing::WriteAll(fd, absl::StrCat("HTTP/1.1 ", status_line, "\r\n", extra,
                                               "Content-Length: 2\r\nConnection: close\r\n\r\nok"));
    };
    if (path == "/ok") {
      // The clock has to move before the response goes out. Moved afterwards, it would race with
      // the runner taking its end time, and the expected 0.100s could come out as 0.000s.
      clk_->Advance(absl::Milliseconds(100));
      respond("200 OK");
    } else if (path == "/missing") {
      respond("404 Not Found");
    } else if (path == "/unavailable") {
      respond("503 Service Unavailable");
    } else if (path == "/found") {
      // Without a Location header there is nowhere to go, so the client gives 302 itself as the
      // last response.
      respond("302 Found");
    } else if (path == "/moved") {
      // The target is relative to this server. The client asks for /ok in a second request, and it
      // is that one which moves the clock by 100 ms.
      respond("302 Found", "Location: /ok\r\n");
    } else if (path == "/odd") {
      respond("299 Whatever");
    } else if (path == "/big") {
      exec::testing::WriteAll(
          fd, absl::StrCat("HTTP/1.1 200 OK\r\nContent-Length: ", kBigBody, "\r\n\r\n"));
      const std::string chunk(16 << 10, 'x');
      // Counts whole chunks of 16 KiB; the full body would take 640 of them. The chunk whose write
      // fails because the client has left is not counted.
      size_t written = 0;
      while (written < kBigBody && exec::testing::WriteAll(fd, chunk)) written += chunk.size();
      // Stored once, after the loop, so the counter reads 0 for as long as the body is still being
      // written.
      big_written_ = written;
    } else if (path == "/slow") {
      // Nothing until the client gives up.
      pollfd p{fd, POLLIN, 0};
      // The client closing its end makes the socket readable, which ends the wait. The limit of 10
      // seconds is well above the time-outs used with this path and keeps a stuck connection from
      // holding up Stop for good.
      poll(&p, 1, 10000);
    }
  }

  std::shared_ptr<clock::Fake> clk_;
  std::atomic<size_t> big_written_{0};
  // Declared last so that it is built after the clock and the counter and destroyed before them: a
  // connection still being served uses both.
  std::unique_ptr<exec::testing::TCPServer> server_;
};

TEST(HTTPRunner, StatusByResponseCode) {
  auto clk = std::make_shared<clock::Fake>(kStart);
  HTTPPeer peer(clk);
  const auto client = exec::NewHTTPClient();
  struct Case {
    std::string path;
    state::Status status;
    std::string output;
    std::string perfdata;
  };
  // The text takes the phrase from the code, not from the server's status line: /odd sends "299
  // Whatever", but 299 has no standard phrase, so two spaces are left before "in".
  const Case cases[] = {
      {"/ok", state::Status::kOk, "HTTP OK - 200 OK in 0.100s", "time=0.100000s"},
      {"/missing", state::Status::kWarning, "HTTP WARNING - 404 Not Found in 0.000s",
       "time=0.000000s"},
      {"/unavailable", state::Status::kCritical,
       "HTTP CRITICAL - 503 Service Unavailable in 0.000s", "time=0.000000s"},
      {"/found", state::Status::kOk, "HTTP OK - 302 Found in 0.000s", "time=0.000000s"},
      // The redirect is followed to /ok.
      {"/moved", state::Status::kOk, "HTTP OK - 200 OK in 0.100s", "time=0.100000s"},
      {"/odd", state::Status::kOk, "HTTP OK - 299  in 0.000s", "time=0.000000s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Taken anew for each case, because /ok and /moved leave the shared clock 100 ms further on
    // for the cases after them.
    const base::Time start = clk->Now();
    auto runner = exec::NewHTTPRunner(clk, absl::Seconds(5), client, peer.URL(c.path));
    const state::CheckResult r = runner->Run(base::Context(), state::NewServiceID("web", "http"));
    EXPECT_EQ(r.object_id, state::NewServiceID("web", "http"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.perfdata, c.perfdata);
    EXPECT_EQ(r.executed_at, start);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(HTTPRunner, ReadsOnlyTheStartOfALargeBody) {
  auto clk = std::make_shared<clock::Fake>(kStart);
  HTTPPeer peer(clk);
  {
    auto runner =
        exec::NewHTTPRunner(clk, absl::Seconds(5), exec::NewHTTPClient(), peer.URL("/big"));
    const state::CheckResult r = runner->Run(base::Context(), state::NewHostID("web"));
    EXPECT_EQ(r.status, state::Status::kOk);
    EXPECT_EQ(r.output, "HTTP OK - 200 OK in 0.000s");
  }
  // Has to come before the counter is read: it waits for the connection to end, and only then has
  // Serve stored the number of bytes written.
  peer.Stop();
  EXPECT_GT(peer.big_written(), 0u);
  EXPECT_LT(peer.big_written(), kBigBody);
}

TEST(HTTPRunner, FailuresAreCritical) {
  auto clk = std::make_shared<clock::Fake>(kStart);
  int closed_port = 0;
  // Holding the socket until the end of the test keeps the port from being given to another
  // program, which might accept the connection.
  const int closed = exec::testing::BindLoopback(SOCK_STREAM, "127.0.0.1", closed_port);
  struct Case {
    std::string url;
    std::string output_prefix;
  };
  // Only the start of each text is compared, since the rest of a parse or connect error is worded
  // elsewhere.
  const Case cases[] = {
      {"ht tp://x/", "HTTP CRITICAL - parse \"ht tp://x/\": "},
      {"ftp://127.0.0.1/", "HTTP CRITICAL - unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "HTTP CRITICAL - unsupported protocol scheme \"file\""},
      {absl::StrCat("http://127.0.0.1:", closed_port, "/"),
       absl::StrCat("HTTP CRITICAL - Failed to connect to 127.0.0.1 port ", closed_port)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto runner = exec::NewHTTPRunner(clk, absl::Seconds(5), exec::NewHTTPClient(), c.url);
    const state::CheckResult r = runner->Run(base::Context(), state::NewHostID("web"));
    EXPECT_EQ(r.status, state::Status::kCritical);
    EXPECT_THAT(r.output, StartsWith(c.output_prefix));
    EXPECT_EQ(r.perfdata, "");
    EXPECT_FALSE(r.timed_out);
  }
  close(closed);
}

TEST(HTTPRunner, TimeOutIsCriticalAndTimedOut) {
  auto clk = std::make_shared<clock::Fake>(kStart);
  HTTPPeer peer(clk);
  // The peer never answers /slow and the fake clock stands still, so the 200 ms have to pass in
  // real time for this run to end.
  auto runner =
      exec::NewHTTPRunner(clk, absl::Milliseconds(200), exec::NewHTTPClient(), peer.URL("/slow"));
  const state::CheckResult r = runner->Run(base::Context(), state::NewHostID("web"));
  EXPECT_EQ(r.status, state::Status::kCritical);
  EXPECT_THAT(r.output, StartsWith("HTTP CRITICAL - "));
  EXPECT_TRUE(r.timed_out);
}

// Whichever notices the deadline first, curl's own limit or the context, the
// error says the run ran out of time.
TEST(HTTPClient, ATransferEndedAtTheDeadlineIsTheDeadlinesError) {
  auto clk = std::make_shared<clock::Fake>(kStart);
  HTTPPeer peer(clk);
  const auto client = exec::NewHTTPClient();
  // Which of the two limits fires first can differ from one transfer to the next, so several are
  // tried.
  for (int i = 0; i < 3; ++i) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Milliseconds(150));
    const base::Result<int> got = client->Get(ctx, peer.URL("/slow"), 1024);
    cancel();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), base::kErrDeadlineExceeded)) << got.error().Text();
  }
}

// Requests of one thread share its transfer handles: nothing of one
// request, however it ended, may carry over into the next.
TEST(HTTPRunner, EachRequestOfAThreadStandsAlone) {
  auto clk = std::make_shared<clock::Fake>(kStart);
  HTTPPeer peer(clk);
  int closed_port = 0;
  const int closed = exec::testing::BindLoopback(SOCK_STREAM, "127.0.0.1", closed_port);
  const auto client = exec::NewHTTPClient();
  struct Step {
    std::string url;
    absl::Duration timeout;
    state::Status status;
    std::string output_prefix;
    bool timed_out;
  };
  // The order matters: each kind of ending is followed by a different kind of request. A time-out
  // comes before a success, a body abandoned half way before a 404, a refused connection before a
  // redirect, and a short time-out before a step with a long one, so a leftover limit, body or
  // error would show in the next result.
  const Step steps[] = {
      {peer.URL("/slow"), absl::Milliseconds(200), state::Status::kCritical, "HTTP CRITICAL - ",
       true},
      {peer.URL("/ok"), absl::Seconds(5), state::Status::kOk, "HTTP OK - 200 OK in 0.100s", false},
      {peer.URL("/big"), absl::Seconds(5), state::Status::kOk, "HTTP OK - 200 OK in 0.000s", false},
      {peer.URL("/missing"), absl::Seconds(5), state::Status::kWarning,
       "HTTP WARNING - 404 Not Found in 0.000s", false},
      {"ftp://127.0.0.1/", absl::Seconds(5), state::Status::kCritical,
       "HTTP CRITICAL - unsupported protocol scheme \"ftp\"", false},
      {absl::StrCat("http://127.0.0.1:", closed_port, "/"), absl::Seconds(5),
       state::Status::kCritical,
       absl::StrCat("HTTP CRITICAL - Failed to connect to 127.0.0.1 port ", closed_port), false},
      {peer.URL("/moved"), absl::Seconds(5), state::Status::kOk, "HTTP OK - 200 OK in 0.100s",
       false},
      {peer.URL("/slow"), absl::Milliseconds(200), state::Status::kCritical, "HTTP CRITICAL - ",
       true},
      {peer.URL("/unavailable"), absl::Seconds(5), state::Status::kCritical,
       "HTTP CRITICAL - 503 Service Unavailable in 0.000s", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.url);
    // The runner is new for each step while the client and the thread stay the same. The clock is
    // not set back, which does no harm because each text holds only the time since its own run
    // began.
    auto runner = exec::NewHTTPRunner(clk, step.timeout, client, step.url);
    const state::CheckResult r = runner->Run(base::Context(), state::NewHostID("web"));
    EXPECT_EQ(r.status, step.status);
    EXPECT_THAT(r.output, StartsWith(step.output_prefix));
    EXPECT_EQ(r.timed_out, step.timed_out);
  }
  close(closed);
}

TEST(StatusText, StandardPhrases) {
  EXPECT_EQ(exec::StatusText(200), "OK");
  EXPECT_EQ(exec::StatusText(302), "Found");
  EXPECT_EQ(exec::StatusText(404), "Not Found");
  EXPECT_EQ(exec::StatusText(503), "Service Unavailable");
  EXPECT_EQ(exec::StatusText(299), "");
}

}  // namespace
