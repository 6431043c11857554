/*
 * Runs the real HTTP server on a loopback port inside the test process and checks what a client
 * sees on the wire over HTTP/1.1 and HTTP/2: answers, time-outs, limits, shutdown, cancellation
 * and streaming. A test builds a handler, hands it to a TestServer, talks to it through a raw
 * socket, an nghttp2 client or the curl and nghttp programs, and compares what came back. Handlers
 * run on the server's threads, so what they share with the test is passed through one-shot events,
 * mutexes or atomics. That shared state is declared before the TestServer, whose destructor stops
 * the server and joins its thread before the state goes away.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/proc.h"
#include "base/strings.h"
#include "platform/http/mux.h"
#include "testutil/testutil.h"

namespace {

namespace http = orvel::platform::http;
namespace base = orvel::base;
namespace proc = orvel::base::proc;
namespace testutil = orvel::testutil;
using ::testing::HasSubstr;

// The default bound of the waits below. They return as soon as their condition holds, so a
// generous value costs time only where the awaited thing fails to happen.
constexpr absl::Duration kPatience = absl::Seconds(10);

// A one-shot flag that threads wait on, with a bound.
class Event {
 public:
  // The flag changes under the mutex, so a waiter cannot test it and then miss the wake-up. It
  // stays set, so a Set that comes before the Wait is not lost. The notification follows the
  // unlock, so that woken threads do not run straight into a held mutex.
  void Set() {
    {
      orvel::base::MutexLock lock(mu_);
      set_ = true;
    }
    cv_.NotifyAll();
  }
  // Gives false when max passes with the flag still unset, so tests assert on the result instead
  // of hanging.
  bool Wait(absl::Duration max = kPatience) {
    orvel::base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, absl::ToChronoNanoseconds(max),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return set_; });
  }
  bool IsSet() {
    orvel::base::MutexLock lock(mu_);
    return set_;
  }

 private:
  orvel::base::Mutex mu_;
  orvel::base::CondVar cv_;
  bool set_ = false;
};

// A server on 127.0.0.1 port 0, served on a thread of its own until the
// test shuts it down or the object goes away.
class TestServer {
 public:
  // Failures are recorded with ADD_FAILURE because the fatal ASSERT macros return from the
  // function and do not compile in a constructor. After a failure no thread is started, which the
  // destructor recognises by thread_ not being joinable.
  explicit TestServer(std::shared_ptr<http::Handler> handler, http::ServerOptions options = {}) {
    auto server = http::NewServer("127.0.0.1:0", std::move(handler), std::move(options));
    if (!server.ok()) {
      ADD_FAILURE() << server.error().Text();
      return;
    }
    server_ = std::move(server).value();
    // Listening happens here and not on the serving thread, so that once the constructor returns
    // the port chosen for ":0" can be read and clients may connect, even if Serve has not yet run.
    base::Status st = server_->Listen();
    if (!st.ok()) {
      ADD_FAILURE() << st.error().Text();
      return;
    }
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context is copied into the lambda because the local one ends with the constructor while
    // Serve goes on using it.
    thread_ = std::thread([this, ctx = ctx] { served_ = server_->Serve(ctx); });
  }
  ~TestServer() {
    // Nothing is left to stop when the start failed or when Join has already collected the thread.
    if (!thread_.joinable()) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(5));
    // The order matters: first a shutdown with five seconds for running requests, then the
    // cancelling of Serve's own context, and only then the join, which has no bound of its own.
    server_->Shutdown(ctx).IgnoreError();
    cancel();
    cancel_();
    thread_.join();
  }

  http::Server& server() { return *server_; }
  int port() const { return server_->Addr().port; }
  std::string Url(std::string_view path) const {
    return absl::StrCat("http://127.0.0.1:", port(), base::ToAbsl(path));
  }
  // Waits for Serve to return and gives its result.
  base::Status Join() {
    // Something must have begun a shutdown before this, or the join blocks for good. It may be
    // called once only, since joining a thread that is no longer joinable throws.
    thread_.join();
    return served_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  base::Canceler cancel_;
  std::thread thread_;
  // Written by the serving thread and read after the join, which orders the two, so it needs no
  // mutex.
  base::Status served_;
};

// A plain TCP connection to the server, read with bounded waits.
class Raw {
 public:
  // A failed connect is only noted in connected_, not reported; a test that depends on the
  // connection checks connected() itself.
  explicit Raw(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would own the same descriptor, and both destructors would close it.
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
  // closed connection into an error instead of a SIGPIPE that would end the test process. An error
  // just ends the sending: a server may rightly refuse a request before reading all of it, and the
  // test judges by the answer.
  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until done(got) holds, the peer closes or max passes; what was
  // read stays in got().
  void ReadUntil(const std::function<bool(std::string_view)>& done,
                 absl::Duration max = kPatience) {
    // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait with each
    // read.
    const absl::Time deadline = absl::Now() + max;
    while (!closed_ && !done(got_)) {
      const absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) return;
      pollfd p{fd_, POLLIN, 0};
      // The added millisecond keeps a remainder such as 0.4 ms from being cut to a zero time-out,
      // which would spin. A time-out and an interrupted poll both go back to the deadline check
      // above.
      if (::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(left)) + 1) <= 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close gives 0 and a reset a negative result; both count as closed, and what was
      // read earlier stays in got_.
      if (n <= 0) {
        closed_ = true;
        return;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads one whole response (by Content-Length or chunked end).
  std::string ReadResponse() {
    // The search position lives across the calls that ReadUntil makes to the lambda, once per
    // read, so each search goes on where the last one stopped.
    size_t from = 0;
    ReadUntil([&](std::string_view s) { return Complete(s, &from); });
    // Everything read so far is handed over, so a test sends one request at a time and reads its
    // answer before the next. On a close or a time-out the result is partial or empty, which
    // StatusOf turns into 0 when there is no status line.
    std::string out = got_;
    got_.clear();
    return out;
  }
  // True once the peer has closed, reading what it still sends.
  bool WaitClosed(absl::Duration max = kPatience) {
    // The condition never holds, so the loop ends only by a close or by the time-out, and closed_
    // tells which.
    ReadUntil([](std::string_view) { return false; }, max);
    return closed_;
  }
  const std::string& got() const { return got_; }

  // Whether s holds one whole HTTP/1.1 response. The search for a chunked
  // body's end resumes at *from, which it moves on: a body read 16 KiB at a
  // time and searched from its start each time would take minutes to read
  // in a sanitized build.
  static bool Complete(std::string_view s, size_t* from) {
    // No verdict is possible before the blank line that ends the header, since the header decides
    // how the body's end is found.
    const size_t end = s.find("\r\n\r\n");
    if (end == std::string_view::npos) return false;
    const std::string head = absl::AsciiStrToLower(base::ToAbsl(s.substr(0, end)));
    // The search for the last chunk is purely textual, so a handler's body must not itself hold a
    // line with just "0".
    if (absl::StrContains(head, "transfer-encoding: chunked")) {
      // The last chunk's line may have begun in what was searched before.
      const size_t last = s.find("\r\n0\r\n", std::max(end, *from > 4 ? *from - 4 : 0));
      // The marker has five bytes, of which up to four may have come with an earlier read. If
      // "\r\n0\r" ended at offset 1000, the search resumes at 996 and finds it once the "\n" is
      // there. Starting no earlier than the header's end keeps header text out of it.
      if (last == std::string_view::npos) {
        *from = s.size();
        return false;
      }
      *from = last;
      // Trailers may follow the last chunk, so the answer is whole only when the blank line after
      // them has come. Without trailers that blank line directly follows the "0".
      return s.find("\r\n\r\n", last + 2) != std::string_view::npos;
    }
    size_t length = 0;
    // The name with its colon and space has 16 characters. When this is the header's last line, no
    // "\r\n" follows it in head; the count then becomes huge and substr clips it to the end.
    // Without the field length stays 0 and the header alone is a whole response.
    if (size_t at = head.find("content-length: "); at != std::string::npos) {
      (void)absl::SimpleAtoi(head.substr(at + 16, head.find("\r\n", at) - at - 16), &length);
    }
    // With the blank line at 80 and a length of 11, the response is whole at 80 + 4 + 11 = 95
    // bytes.
    return s.size() >= end + 4 + length;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// The status code of a raw HTTP/1.1 response, 0 when there is none.
int StatusOf(std::string_view response) {
  // In "HTTP/1.1 200" the version and the space take nine characters, so the code sits at 9 to 11
  // and anything shorter than 12 has none.
  int code = 0;
  if (response.size() < 12 || !absl::SimpleAtoi(base::ToAbsl(response.substr(9, 3)), &code))
    return 0;
  return code;
}

// The body of a whole chunked HTTP/1.1 response; what it has so far when
// the chunks are malformed.
std::string ChunkedBody(std::string_view answer) {
  std::string body;
  std::string_view rest = answer;
  // The blank line goes along with the header. If there is none, npos + 4 wraps round to 3, and
  // the min keeps remove_prefix within an even shorter answer.
  rest.remove_prefix(std::min(rest.size(), rest.find("\r\n\r\n") + 4));
  for (;;) {
    size_t size = 0;
    const size_t eol = rest.find("\r\n");
    if (eol == std::string_view::npos ||
        !absl::SimpleHexAtoi(base::ToAbsl(rest.substr(0, eol)), &size)) {
      ADD_FAILURE() << "malformed chunk after " << body.size() << " bytes";
      return body;
    }
    // Size 0 is the last chunk, and trailers after it are ignored. A chunk whose data or closing
    // "\r\n" is cut off is left out, so a truncated answer shows up as a body that is too short.
    if (size == 0 || rest.size() < eol + 2 + size + 2) return body;
    body.append(rest.substr(eol + 2, size));
    // For "5\r\nhello\r\n" eol is 1: the data starts at 3, and 1 + 2 + 5 + 2 = 10 bytes are
    // dropped to reach the next size line.
    rest.remove_prefix(eol + 2 + size + 2);
  }
}

// Each header line in extra must bring its own "\r\n", because the one added at the end is the
// blank line that closes the header.
std::string Get(std::string_view path, std::string_view extra = "") {
  return absl::StrCat("GET ", base::ToAbsl(path), " HTTP/1.1\r\nHost: test\r\n",
                      base::ToAbsl(extra), "\r\n");
}

// A small HTTP/2 client over nghttp2 with prior knowledge, pumped by the
// test's thread.
class H2Client {
 public:
  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers, trailers;
    std::string body;
    bool done = false;
    // The HTTP/2 error code the stream closed with; 0 means it ended without an error.
    uint32_t reset = 0;
  };

  explicit H2Client(int port, bool send_preface = true) : raw_(port) {
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    // All bytes are reported as taken even when Raw::Send gave up, so a broken connection does not
    // fail here but shows up in Pump when it reads.
    nghttp2_session_callbacks_set_send_callback(
        cbs, [](nghttp2_session*, const uint8_t* data, size_t len, int, void* ud) -> ssize_t {
          static_cast<H2Client*>(ud)->raw_.Send({reinterpret_cast<const char*>(data), len});
          return static_cast<ssize_t>(len);
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                const uint8_t* v, size_t vl, uint8_t, void* ud) {
          Response& r = static_cast<H2Client*>(ud)->responses_[f->hd.stream_id];
          std::string name(reinterpret_cast<const char*>(n), nl),
              value(reinterpret_cast<const char*>(v), vl);
          if (name == ":status") {
            (void)absl::SimpleAtoi(value, &r.status);
          } else if (f->headers.cat == NGHTTP2_HCAT_HEADERS && r.status != 0) {
            // The first header block of a response has a category of its own in nghttp2. A later
            // block on a stream that already has its status is therefore the trailers. A repeated
            // name keeps its last value.
            r.trailers[name] = value;
          } else {
            r.headers[name] = value;
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* ud) {
          static_cast<H2Client*>(ud)->responses_[id].body.append(reinterpret_cast<const char*>(d),
                                                                 len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, int32_t id, uint32_t code, void* ud) {
          Response& r = static_cast<H2Client*>(ud)->responses_[id];
          // A stream closes on a reset too, so Wait also succeeds for a request that was cut off;
          // tests look at the status or the body to tell the difference.
          r.done = true;
          r.reset = code;
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* f, void* ud) {
          auto* c = static_cast<H2Client*>(ud);
          if (f->hd.type == NGHTTP2_GOAWAY) {
            c->goaway_ = true;
            c->goaway_code_ = f->goaway.error_code;
          }
          return 0;
        });
    // The client passes itself as the callbacks' user data, so it must stay where it was built;
    // the uncopyable raw_ member sees to that. nghttp2 copies the callback table, which is why it
    // can be deleted at once.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (send_preface) {
      // Submitting only queues the frame. The send writes it, and nghttp2 puts the connection
      // preface in front of it by itself.
      nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
      nghttp2_session_send(session_);
    }
  }
  // Freeing the session sends nothing. The socket closes afterwards, when raw_ is destroyed, so to
  // the server the client simply vanishes.
  ~H2Client() { nghttp2_session_del(session_); }

  Raw& raw() { return raw_; }

  int32_t Submit(std::string method, std::string path,
                 std::vector<std::pair<std::string, std::string>> extra = {},
                 std::string body = "") {
    // HTTP/2 wants the pseudo-header fields before the regular ones, so extra goes behind them.
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "test"}, {":path", path}};
    for (auto& f : extra) fields.push_back(f);
    // The entries point into fields, which must not change from here on. nghttp2 copies names and
    // values when the request is submitted, so both vectors may end with this call.
    std::vector<nghttp2_nv> nv;
    for (auto& [n, v] : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                    n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The body lives on the heap because nghttp2 keeps the pointer and may ask for more after this
    // method has returned, when flow control held data back. Moving the unique_ptr into bodies_
    // leaves the string's address as it is.
    auto source = std::make_unique<std::string>(std::move(body));
    nghttp2_data_provider provider;
    provider.source.ptr = source.get();
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* src, void*) -> ssize_t {
      auto* rest = static_cast<std::string*>(src->ptr);
      // Each call takes the next piece off the front. A body of 20 bytes asked for 8 at a time
      // leaves as 8, 8 and 4, and the flag on the last piece ends the stream.
      const size_t n = std::min(length, rest->size());
      std::memcpy(buf, rest->data(), n);
      rest->erase(0, n);
      if (rest->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // Without a provider the request header itself ends the stream, so an empty body sends no DATA
    // frame.
    const int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                              source->empty() ? nullptr : &provider, nullptr);
    bodies_.push_back(std::move(source));
    // Whatever flow control does not let out now goes out in Pump, which sends after each read.
    // This call reads nothing from the server.
    nghttp2_session_send(session_);
    return id;
  }

  // Pumps frames until done() holds, the connection ends or max passes.
  bool Pump(const std::function<bool()>& done, absl::Duration max = kPatience) {
    const absl::Time deadline = absl::Now() + max;
    // The condition is tested before the time and the close, so a call made after everything has
    // arrived still succeeds.
    while (!done()) {
      const absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration() || closed_) return false;
      pollfd p{raw_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(absl::ToInt64Milliseconds(left)) + 1) <= 0) continue;
      uint8_t buf[16384];
      const ssize_t n = ::recv(raw_.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        // The condition may ask about closed_, which was set just now, and so it is tested once
        // more.
        return done();
      }
      // A negative result is fatal for the session, so the connection counts as ended although the
      // socket may still be open.
      if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) < 0) {
        closed_ = true;
        return done();
      }
      // This sends what the received frames call for, such as acknowledgements and window updates.
      // Without the updates the server would stall on a body larger than the flow-control window.
      nghttp2_session_send(session_);
    }
    return true;
  }
  bool Wait(int32_t id) {
    return Pump([&] { return responses_[id].done; });
  }
  // Asking for a stream with no answer yet creates an empty entry with status 0 and done false.
  Response& operator[](int32_t id) { return responses_[id]; }
  bool goaway() const { return goaway_; }
  uint32_t goaway_code() const { return goaway_code_; }
  bool closed() const { return closed_; }

 private:
  Raw raw_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Response> responses_;
  std::vector<std::unique_ptr<std::string>> bodies_;
  bool goaway_ = false;
  uint32_t goaway_code_ = 0;
  bool closed_ = false;
};

// The strings are copies, because the test looks at them after the request has ended.
struct Seen {
  std::string proto;
  http::Addr peer;
  std::string query;
};

// Records what each request saw.
class Recorder {
 public:
  // Runs on the server's handler threads while the test's thread may call Take, hence the lock.
  void Add(const http::Request& r) {
    orvel::base::MutexLock lock(mu_);
    seen_.push_back({std::string(r.Proto()), r.Peer(), std::string(r.RawQuery())});
  }
  std::vector<Seen> Take() {
    orvel::base::MutexLock lock(mu_);
    // Taking also empties the list, so each case of a loop counts only its own requests.
    return std::exchange(seen_, {});
  }

 private:
  orvel::base::Mutex mu_;
  std::vector<Seen> seen_;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
};

RunResult RunProgram(const std::string& program, std::vector<std::string> args) {
  proc::OutputBuffer out(1 << 20), err(1 << 20);
  proc::Command cmd{.path = program, .args = std::move(args)};
  cmd.on_stdout = out.Writer();
  cmd.on_stderr = err.Writer();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Seconds(20));
  base::Result<proc::Exit> exit = proc::Run(ctx, std::move(cmd));
  cancel();
  // A program that could not run or was stopped by the time-out gives -1, and the error's text
  // takes the place of the output so that the assertion's message shows it.
  if (!exit.ok()) return {-1, exit.error().Text()};
  // Standard error is appended to standard output, so a stray warning from curl would also break
  // the check for exactly two words.
  return {exit->exit_code, out.text() + err.text()};
}

TEST(Server, SameAnswerOverEveryProtocol) {
  ORVEL_FIND_PROGRAM_OR_SKIP(curl, "curl");
  ORVEL_FIND_PROGRAM_OR_SKIP(nghttp, "nghttp");
  Recorder seen;
  auto mux = std::make_shared<http::Mux>();
  ORVEL_ASSERT_OK(mux->HandleFunc("/hello", [&](const http::Request& r, http::ResponseWriter& w) {
    seen.Add(r);
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Route", "hello");
    w.Write("hello, ").IgnoreError();
    w.Write(r.Method()).IgnoreError();
    w.Write("\n").IgnoreError();
  }));
  TestServer server(mux);
  testutil::TempDir dir;
  const std::string url = server.Url("/hello?x=1");

  struct Case {
    std::string name;
    bool curl;
    std::vector<std::string> flags;
    std::string proto;
  };
  const Case cases[] = {
      {"curl --http1.1", true, {"--http1.1"}, "HTTP/1.1"},
      {"curl --http2-prior-knowledge", true, {"--http2-prior-knowledge"}, "HTTP/2.0"},
      {"curl --http2 (upgrade)", true, {"--http2"}, "HTTP/2.0"},
      {"nghttp", false, {}, "HTTP/2.0"},
      {"nghttp -u", false, {"-u"}, "HTTP/2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.flags;
    int client_port = 0;
    if (c.curl) {
      const std::string headers = dir.Join("headers"), body = dir.Join("body");
      // Header and body go to files, which leaves standard output to the local port and the
      // protocol version alone.
      args.insert(args.end(), {"-sS", "--max-time", "10", "-D", headers, "-o", body, "-w",
                               "%{local_port} %{http_version}", url});
      RunResult r = RunProgram(curl, args);
      ASSERT_EQ(r.exit_code, 0) << r.out;
      std::vector<std::string> w = absl::StrSplit(r.out, ' ');
      ASSERT_EQ(w.size(), 2u) << r.out;
      ASSERT_TRUE(absl::SimpleAtoi(w[0], &client_port));
      EXPECT_EQ(w[1], c.proto == "HTTP/1.1" ? "1.1" : "2");
      ORVEL_ASSERT_OK_AND_ASSIGN(std::string head, base::ReadFile(headers));
      // HTTP/2 sends field names in lower case while HTTP/1.1 keeps them as written; lowering the
      // text lets one set of checks serve both.
      const std::string lower = absl::AsciiStrToLower(head);
      // This is looked for anywhere in the text, because an upgrade puts a 101 header in front of
      // the real one.
      EXPECT_THAT(lower, HasSubstr(" 200"));
      EXPECT_THAT(lower, HasSubstr("x-route: hello\r\n"));
      EXPECT_THAT(lower, HasSubstr("content-type: text/plain; charset=utf-8\r\n"));
      // The handler set no length: "hello, ", "GET" and "\n" are 7 + 3 + 1 = 11 bytes in three
      // writes, which the server must have gathered before it sent the header.
      EXPECT_THAT(lower, HasSubstr("content-length: 11\r\n"));
      EXPECT_EQ(*base::ReadFile(body), "hello, GET\n");
    } else {
      args.insert(args.end(), {"-v", "-t", "10", url});
      RunResult r = RunProgram(nghttp, args);
      ASSERT_EQ(r.exit_code, 0) << r.out;
      EXPECT_THAT(r.out, HasSubstr(":status: 200"));
      EXPECT_THAT(r.out, HasSubstr("x-route: hello"));
      EXPECT_THAT(r.out, HasSubstr("content-length: 11"));
      EXPECT_THAT(r.out, HasSubstr("hello, GET\n"));
      // With "-u" nghttp starts as HTTP/1.1 and asks for the upgrade; without it the client speaks
      // HTTP/2 from the first byte, and a 101 would be wrong.
      if (c.flags.empty()) {
        EXPECT_THAT(r.out, ::testing::Not(HasSubstr("101 Switching Protocols")));
      } else {
        EXPECT_THAT(r.out, HasSubstr("101 Switching Protocols"));
      }
    }
    std::vector<Seen> got = seen.Take();
    // An upgraded request must reach the handler once, as HTTP/2, and not a first time as the
    // HTTP/1.1 request that asked for the upgrade.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].proto, c.proto);
    EXPECT_EQ(got[0].query, "x=1");
    EXPECT_EQ(got[0].peer.ip, "127.0.0.1");
    EXPECT_NE(got[0].peer.port, 0);
    EXPECT_NE(got[0].peer.port, server.port());
    // Only curl reports its own port. For nghttp client_port stays 0, and the two checks above
    // must do: a port that is set and is not the server's.
    if (client_port != 0) {
      EXPECT_EQ(got[0].peer.port, client_port);
    }
  }
}

TEST(Server, PeerIsTheSocketsClient) {
  Recorder seen;
  TestServer server(std::make_shared<http::HandlerFunc>(
      [&](const http::Request& r, http::ResponseWriter&) { seen.Add(r); }));
  // The second client starts after the first has its answer, so the recorded order matches the
  // order of fds below.
  Raw h1(server.port());
  h1.Send(Get("/"));
  EXPECT_EQ(StatusOf(h1.ReadResponse()), 200);
  H2Client h2(server.port());
  ASSERT_TRUE(h2.Wait(h2.Submit("GET", "/")));
  const std::vector<Seen> got = seen.Take();
  ASSERT_EQ(got.size(), 2u);
  const int fds[] = {h1.fd(), h2.raw().fd()};
  for (int i = 0; i < 2; ++i) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fds[i], reinterpret_cast<sockaddr*>(&local), &len), 0);
    EXPECT_EQ(got[i].peer.port, ntohs(local.sin_port));
    EXPECT_EQ(got[i].peer.String(), absl::StrCat("127.0.0.1:", ntohs(local.sin_port)));
  }
}

TEST(Server, HeaderTimeoutClosesSlowAndIdleConnections) {
  const absl::Duration timeout = absl::Milliseconds(300);
  TestServer server(
      std::make_shared<http::HandlerFunc>([](const http::Request&, http::ResponseWriter&) {}),
      {.read_header_timeout = timeout});
  struct Case {
    std::string name;
    std::string first;  // sent at once
    bool answered;      // a whole response comes first
    bool goaway;        // an HTTP/2 GOAWAY comes first
  };
  const Case cases[] = {
      {"nothing sent", "", false, false},
      {"half a header line", "GET / HT", false, false},
      {"whole header but the last line", "GET / HTTP/1.1\r\nHost: x\r\n", false, false},
      {"idle keep-alive", Get("/"), true, false},
      {"half the HTTP/2 preface", "PRI * HTTP/2.0\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the connection exists: the server's clock starts at accept.
    const absl::Time start = absl::Now();
    Raw raw(server.port());
    ASSERT_TRUE(raw.connected());
    raw.Send(c.first);
    // The idle connection first gets its answer; the time-out must then cover the wait for a next
    // request, not just a header that has begun.
    if (c.answered) {
      EXPECT_EQ(StatusOf(raw.ReadResponse()), 200);
    }
    EXPECT_TRUE(raw.WaitClosed());
    // This is the lower bound: closing before 300 ms would cut off clients that are still within
    // their time. The upper bound is the patience of WaitClosed.
    EXPECT_GE(absl::Now() - start, timeout);
  }
  {
    SCOPED_TRACE("HTTP/2 without a request");
    const absl::Time start = absl::Now();
    H2Client h2(server.port());
    h2.Pump([&] { return h2.closed(); });
    EXPECT_TRUE(h2.goaway());
    // A connection that merely sat idle is ended in good order, so the GOAWAY carries no error.
    EXPECT_EQ(h2.goaway_code(), NGHTTP2_NO_ERROR);
    EXPECT_GE(absl::Now() - start, timeout);
  }
}

// A handler that holds "/slow" until released and answers the rest at once.
struct Gate {
  // The handler points into this object, so a Gate must outlive its server. The wait on release is
  // bounded, so a test that fails before setting it does not keep the server's shutdown waiting
  // for ever.
  Event entered, release;
  std::shared_ptr<http::Handler> Handler() {
    return std::make_shared<http::HandlerFunc>(
        [this](const http::Request& r, http::ResponseWriter& w) {
          if (r.Path() == "/slow") {
            entered.Set();
            release.Wait();
          }
          w.Write(r.Path()).IgnoreError();
        });
  }
};

TEST(Server, SlowHandlerDelaysNoOtherRequest) {
  {
    SCOPED_TRACE("HTTP/1.1, two connections");
    Gate gate;
    TestServer server(gate.Handler());
    Raw slow(server.port()), fast(server.port());
    slow.Send(Get("/slow"));
    // Only once the slow handler is known to be running does the fast request prove anything.
    ASSERT_TRUE(gate.entered.Wait());
    fast.Send(Get("/fast"));
    const std::string answer = fast.ReadResponse();
    EXPECT_EQ(StatusOf(answer), 200);
    EXPECT_TRUE(absl::EndsWith(answer, "/fast"));
    EXPECT_EQ(slow.got(), "");
    gate.release.Set();
    EXPECT_TRUE(absl::EndsWith(slow.ReadResponse(), "/slow"));
  }
  {
    SCOPED_TRACE("HTTP/2, two streams of one connection");
    Gate gate;
    TestServer server(gate.Handler());
    H2Client h2(server.port());
    const int32_t slow = h2.Submit("GET", "/slow");
    ASSERT_TRUE(gate.entered.Wait());
    // Both requests share one connection, so the server must go on reading frames and answering
    // while a handler of that connection is blocked.
    const int32_t fast = h2.Submit("GET", "/fast");
    ASSERT_TRUE(h2.Wait(fast));
    EXPECT_EQ(h2[fast].body, "/fast");
    EXPECT_FALSE(h2[slow].done);
    gate.release.Set();
    ASSERT_TRUE(h2.Wait(slow));
    EXPECT_EQ(h2[slow].body, "/slow");
  }
}

TEST(Server, HandlerThreadsAreBounded) {
  orvel::base::Mutex mu;
  orvel::base::CondVar cv;
  // Both are guarded by mu. peak keeps the largest number of handlers seen inside at the same
  // time.
  int running = 0, peak = 0;
  TestServer server(
      std::make_shared<http::HandlerFunc>([&](const http::Request&, http::ResponseWriter&) {
        orvel::base::MutexLock lock(mu);
        peak = std::max(peak, ++running);
        cv.NotifyAll();
        // Hold the thread until the pool is full (or a while), so that more
        // handlers would overlap if the pool let them.
        cv.WaitFor(lock, std::chrono::milliseconds(500),
                   [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return running >= 2; });
        // The sleep runs without the lock and before the count goes down, which gives a third
        // handler, if the pool allowed one, 20 ms to come in and raise peak to 3.
        lock.Unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lock.Lock();
        --running;
      }),
      {.max_handler_threads = 2});
  // All six requests are under way before any answer is read, so there is more work than the two
  // threads can take.
  std::vector<std::unique_ptr<Raw>> conns;
  for (int i = 0; i < 6; ++i) {
    conns.push_back(std::make_unique<Raw>(server.port()));
    conns.back()->Send(Get("/"));
  }
  for (auto& c : conns) EXPECT_EQ(StatusOf(c->ReadResponse()), 200);
  // Less than 2 would mean that handlers ran one after the other, more that the limit was not
  // kept.
  EXPECT_EQ(peak, 2);
}

TEST(Server, BlockedHandlersDoNotStarveTheRest) {
  // More handlers than processors block until all of them run at once.
  const int n = static_cast<int>(std::thread::hardware_concurrency()) + 8;
  orvel::base::Mutex mu;
  orvel::base::CondVar cv;
  int running = 0;
  TestServer server(
      std::make_shared<http::HandlerFunc>([&](const http::Request&, http::ResponseWriter& w) {
        orvel::base::MutexLock lock(mu);
        ++running;
        cv.NotifyAll();
        // With 16 processors n is 24. If the server ran only 16 handlers at a time, running would
        // stop at 16 and those would give up after ten seconds with "starved". Should the
        // processor count be unknown and given as 0, n is still 8.
        const bool all =
            cv.WaitFor(lock, std::chrono::seconds(10),
                       [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return running >= n; });
        w.Write(all ? "all" : "starved").IgnoreError();
      }),
      {.max_handler_threads = n});
  std::vector<std::unique_ptr<Raw>> conns;
  // Each request needs all the others to be running, so none may be awaited before the last one is
  // sent.
  for (int i = 0; i < n; ++i) {
    conns.push_back(std::make_unique<Raw>(server.port()));
    conns.back()->Send(Get("/"));
  }
  for (auto& c : conns) EXPECT_TRUE(absl::EndsWith(c->ReadResponse(), "all"));
}

TEST(Server, ShutdownLetsRunningRequestsFinish) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Gate gate;
    TestServer server(gate.Handler());
    // A kept-alive connection with no request on it, which Shutdown must close without waiting for
    // the slow request.
    Raw idle(server.port());
    idle.Send(Get("/idle"));
    EXPECT_EQ(StatusOf(idle.ReadResponse()), 200);

    std::unique_ptr<Raw> h1_client;
    std::unique_ptr<H2Client> h2_client;
    int32_t stream = 0;
    if (h2) {
      h2_client = std::make_unique<H2Client>(server.port());
      stream = h2_client->Submit("GET", "/slow");
    } else {
      h1_client = std::make_unique<Raw>(server.port());
      h1_client->Send(Get("/slow"));
    }
    ASSERT_TRUE(gate.entered.Wait());

    base::Status shutdown;
    // Shutdown waits for the running request, which this test itself releases later, so it needs a
    // thread of its own. Its status is read only after the join.
    std::thread t([&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPatience);
      shutdown = server.server().Shutdown(ctx);
      cancel();
    });
    // New connections are refused once Shutdown has begun.
    const absl::Time deadline = absl::Now() + kPatience;
    while (testutil::PortAccepts(server.port()) && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(5));
    }
    EXPECT_FALSE(testutil::PortAccepts(server.port()));
    // This comes before the release on purpose: the idle connection must go while the slow request
    // is still running.
    EXPECT_TRUE(idle.WaitClosed());

    gate.release.Set();
    if (h2) {
      ASSERT_TRUE(h2_client->Wait(stream));
      EXPECT_EQ((*h2_client)[stream].status, 200);
      EXPECT_EQ((*h2_client)[stream].body, "/slow");
      // The GOAWAY tells an HTTP/2 client to open no more streams here; over HTTP/1.1 the
      // "Connection: close" field does the same job.
      EXPECT_TRUE(h2_client->goaway());
    } else {
      const std::string answer = h1_client->ReadResponse();
      EXPECT_EQ(StatusOf(answer), 200);
      EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
      EXPECT_TRUE(absl::EndsWith(answer, "/slow"));
      EXPECT_TRUE(h1_client->WaitClosed());
    }
    t.join();
    ORVEL_EXPECT_OK(shutdown);
    // Even a clean shutdown makes Serve return an error, and this one tells it apart from a real
    // failure.
    EXPECT_TRUE(base::Is(server.Join(), http::kErrServerClosed));
  }
}

TEST(Server, ShutdownCutsRequestsAtTheDeadline) {
  Event entered, saw_cancel;
  TestServer server(
      std::make_shared<http::HandlerFunc>([&](const http::Request& r, http::ResponseWriter& w) {
        entered.Set();
        // The handler would hold on far beyond the 300 ms that Shutdown gets, so the test passes
        // only if the cut cancels the request's context.
        if (r.Context().WaitFor(kPatience)) saw_cancel.Set();
        w.Write("late").IgnoreError();
      }));
  Raw client(server.port());
  client.Send(Get("/"));
  ASSERT_TRUE(entered.Wait());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Milliseconds(300));
  base::Status st = server.server().Shutdown(ctx);
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st, base::kErrDeadlineExceeded)) << st.ToString();
  EXPECT_EQ(st.error().Text(), "context deadline exceeded");
  EXPECT_TRUE(saw_cancel.Wait());
  EXPECT_TRUE(client.WaitClosed());
  // The handler still writes after the cancellation, but its connection has been cut and none of
  // it may reach the client.
  EXPECT_EQ(client.got(), "");
  EXPECT_TRUE(base::Is(server.Join(), http::kErrServerClosed));
}

TEST(Server, ClientGoneCancelsTheRequest) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    Event entered, saw_cancel;
    TestServer server(
        std::make_shared<http::HandlerFunc>([&](const http::Request& r, http::ResponseWriter&) {
          entered.Set();
          if (r.Context().WaitFor(kPatience)) saw_cancel.Set();
        }));
    {
      // The clients live in this inner block, and leaving it closes their socket while the handler
      // is still running. That is how the client goes away.
      std::unique_ptr<Raw> h1_client;
      std::unique_ptr<H2Client> h2_client;
      if (h2) {
        h2_client = std::make_unique<H2Client>(server.port());
        h2_client->Submit("GET", "/");
      } else {
        h1_client = std::make_unique<Raw>(server.port());
        h1_client->Send(Get("/"));
      }
      // Closing sooner could end the connection before the request reached the handler, and there
      // would be nothing to cancel.
      ASSERT_TRUE(entered.Wait());
    }
    EXPECT_TRUE(saw_cancel.Wait());
  }
}

TEST(Server, BadInputIsAnsweredAndServingGoesOn) {
  auto sink = std::make_shared<base::log::MemorySink>();
  std::atomic<int> served = 0;
  TestServer server(
      std::make_shared<http::HandlerFunc>([&](const http::Request&, http::ResponseWriter& w) {
        ++served;
        w.Write("fine").IgnoreError();
      }),
      {.max_header_bytes = 4096,
       .max_body_bytes = 1024,
       .logger = base::log::NewLogger(sink, {.level = base::log::Level::kDebug})});
  struct Case {
    std::string name;
    std::string bytes;
    int code;
  };
  // The limits are 4096 bytes of header and 1024 of body, so 8000 and 5000 are well over. The
  // chunk size is hexadecimal: 800 is the 2048 bytes that follow. The garbage is given its length,
  // 16, because a string built from the bare literal would end at the zero byte.
  const Case cases[] = {
      {"oversized header", Get("/", absl::StrCat("X-Big: ", std::string(8000, 'a'), "\r\n")), 431},
      {"declared body too large",
       absl::StrCat("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
                    std::string(5000, 'b')),
       413},
      {"chunked body too large",
       absl::StrCat("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n",
                    std::string(2048, 'c'), "\r\n0\r\n\r\n"),
       413},
      {"garbage", std::string("\x16\x03\x01\x02\x00garbage\r\n\r\n", 16), 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad escape", Get("/a%zz"), 400},
      {"content length and chunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Raw bad(server.port());
    bad.Send(c.bytes);
    const std::string answer = bad.ReadResponse();
    EXPECT_EQ(StatusOf(answer), c.code) << answer;
    // A refused HTTP/1.1 request also ends its connection, which is why the good request below
    // opens a new one.
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    EXPECT_TRUE(bad.WaitClosed());

    Raw good(server.port());
    good.Send(Get("/"));
    EXPECT_EQ(StatusOf(good.ReadResponse()), 200);
  }
  // One good request was served per case, so a higher count would mean that a refused request had
  // reached the handler.
  EXPECT_EQ(served.load(), static_cast<int>(std::size(cases)));
  EXPECT_THAT(sink->Text(), HasSubstr("peer=127.0.0.1:"));

  struct H2Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    int code;
  };
  const H2Case h2_cases[] = {
      {"HTTP/2 oversized header", {{"x-big", std::string(8000, 'a')}}, "", 431},
      {"HTTP/2 declared body too large", {{"content-length", "5000"}}, std::string(5000, 'b'), 413},
      {"HTTP/2 body too large", {}, std::string(5000, 'b'), 413},
  };
  for (const H2Case& c : h2_cases) {
    SCOPED_TRACE(c.name);
    H2Client h2(server.port());
    const int32_t bad = h2.Submit("POST", "/", c.fields, c.body);
    ASSERT_TRUE(h2.Wait(bad));
    EXPECT_EQ(h2[bad].status, c.code);
    // Over HTTP/2 a refusal costs only its own stream: the next request goes over the same
    // connection and must succeed.
    const int32_t good = h2.Submit("GET", "/");
    ASSERT_TRUE(h2.Wait(good));
    EXPECT_EQ(h2[good].status, 200);
  }
  {
    SCOPED_TRACE("HTTP/2 broken frame");
    // The client has sent its preface and its own valid settings by now. The broken frame goes
    // past nghttp2 through raw(): nine bytes of frame header announcing a length of 5, then five
    // bytes of payload, 14 in all.
    H2Client h2(server.port());
    // A SETTINGS frame whose length is no multiple of six.
    h2.raw().Send(std::string("\x00\x00\x05\x04\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05", 14));
    h2.Pump([&] { return h2.closed(); });
    EXPECT_TRUE(h2.goaway());
    // A wrong frame size breaks the whole connection and not just a stream, so a GOAWAY with this
    // code is expected before the close, and the check below needs a new connection.
    EXPECT_EQ(h2.goaway_code(), NGHTTP2_FRAME_SIZE_ERROR);
    H2Client after(server.port());
    const int32_t id = after.Submit("GET", "/");
    ASSERT_TRUE(after.Wait(id));
    EXPECT_EQ(after[id].status, 200);
  }
}

TEST(Server, StreamsLongBodiesWithTrailers) {
  const std::string piece(100 << 10, 'x');
  TestServer server(
      std::make_shared<http::HandlerFunc>([&](const http::Request&, http::ResponseWriter& w) {
        w.Header().Set("Content-Type", "application/grpc");
        for (int i = 0; i < 3; ++i) {
          ASSERT_TRUE(w.Write(piece).ok());
          // The first flush sends the header while the body's length is still unknown. Hence no
          // Content-Length on HTTP/2, a chunked body on HTTP/1.1, and trailers that can be set
          // after the last write.
          ASSERT_TRUE(w.Flush().ok());
        }
        w.Trailer().Set("Grpc-Status", "0");
        w.Trailer().Set("Grpc-Message", "fine");
      }));
  {
    SCOPED_TRACE("HTTP/2");
    H2Client h2(server.port());
    const int32_t id = h2.Submit("POST", "/");
    ASSERT_TRUE(h2.Wait(id));
    EXPECT_EQ(h2[id].status, 200);
    // Three pieces of 102400 bytes are 307200, several times the initial flow-control window, so
    // the body arrives whole only if both sides keep the window updates going.
    EXPECT_EQ(h2[id].body.size(), 3 * piece.size());
    EXPECT_EQ(h2[id].trailers["grpc-status"], "0");
    EXPECT_EQ(h2[id].trailers["grpc-message"], "fine");
    EXPECT_EQ(h2[id].headers.count("content-length"), 0u);
  }
  {
    SCOPED_TRACE("HTTP/1.1");
    Raw raw(server.port());
    raw.Send(Get("/"));
    const std::string answer = raw.ReadResponse();
    EXPECT_THAT(answer, HasSubstr("Transfer-Encoding: chunked\r\n"));
    // The trailers stand between the last chunk and the closing blank line, in the order in which
    // they were set.
    EXPECT_TRUE(absl::EndsWith(answer, "\r\n0\r\nGrpc-Status: 0\r\nGrpc-Message: fine\r\n\r\n"));
    // The chunks carry the whole body.
    EXPECT_EQ(ChunkedBody(answer).size(), 3 * piece.size());
  }
}

// Writes far larger than what the server queues leave from the handler's
// own bytes in slices: every byte must arrive once and in order, whatever
// the framing, and the connection must go on with the next request.
TEST(Server, LargeWritesArriveWholeInOrder) {
  struct Case {
    std::string name;
    std::vector<size_t> writes;
    bool declare_length = false;
    bool http10 = false;
  };
  const std::vector<Case> cases = {
      {"one write of megabytes", {3 << 20}},
      {"small, large, small", {10, 2 << 20, 1000}},
      {"declared length", {1 << 20, (1 << 20) + 7}, true},
      {"HTTP/1.0", {2 << 20}, false, true},
  };
  // Letters that never repeat in step with a slice or a read.
  std::string pattern(4 << 20, ' ');
  // Steps of 7 pass through all 26 letters before repeating, and i / 997 shifts the sequence by
  // one more every 997 bytes. Byte 997 is thus 'm' where the plain steps would give 'l', so a
  // slice lost, doubled or swapped shows up.
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  // The handler reads this on a server thread, so it changes only between cases, before the next
  // request is sent.
  const Case* current = nullptr;
  TestServer server(
      std::make_shared<http::HandlerFunc>([&](const http::Request&, http::ResponseWriter& w) {
        size_t total = 0;
        for (size_t n : current->writes) total += n;
        if (current->declare_length) w.Header().Set("Content-Length", absl::StrCat(total));
        size_t at = 0;
        for (size_t n : current->writes) {
          ASSERT_TRUE(w.Write(std::string_view(pattern).substr(at, n)).ok());
          at += n;
        }
      }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    size_t total = 0;
    for (size_t n : c.writes) total += n;
    const std::string want = pattern.substr(0, total);
    Raw raw(server.port());
    if (c.http10) {
      raw.Send("GET / HTTP/1.0\r\n\r\n");
      // HTTP/1.0 knows no chunks, and this answer's end is marked by the close, so the test reads
      // until then. With the connection gone there can be no second round.
      ASSERT_TRUE(raw.WaitClosed());
      const std::string& answer = raw.got();
      const size_t body = answer.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      // The comparison is made inside EXPECT_TRUE so that a failure prints a size and not
      // megabytes of letters.
      EXPECT_TRUE(answer.substr(body + 4) == want) << "body of " << answer.size() - body - 4;
      continue;
    }
    // The second round uses the same connection: a byte too many or too few in the first answer
    // would spoil the start of the next.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      raw.Send(Get("/"));
      const std::string answer = raw.ReadResponse();
      ASSERT_EQ(StatusOf(answer), 200);
      const size_t body = answer.find("\r\n\r\n");
      if (c.declare_length) {
        EXPECT_THAT(answer.substr(0, body), HasSubstr(absl::StrCat("Content-Length: ", total)));
        EXPECT_TRUE(answer.substr(body + 4) == want) << "body of " << answer.size() - body - 4;
      } else {
        EXPECT_TRUE(ChunkedBody(answer) == want) << "body of " << ChunkedBody(answer).size();
      }
    }
  }
}

// A writer that must not wait hands over a body far larger than what the
// server lets the client have unread (the socket's buffers over HTTP/1.1,
// the flow-control window over HTTP/2) while the client reads nothing; the
// client then gets every byte in order.
TEST(Server, WriteNoWaitReturnsWhileTheClientReadsNothing) {
  std::string pattern(16 << 20, ' ');
  for (size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  // HTTP/2 lets the client fall behind by one window of 64 KiB, and the
  // test's client takes a large body slowly.
  size_t size = pattern.size();
  Event written[2];
  std::atomic<int> calls{0};
  TestServer server(
      std::make_shared<http::HandlerFunc>([&](const http::Request&, http::ResponseWriter& w) {
        for (size_t at = 0; at < size; at += 64 << 10) {
          ASSERT_TRUE(w.WriteNoWait(std::string_view(pattern).substr(at, 64 << 10)).ok());
        }
        // Set only when every write has returned. The first request takes index 0 and the second
        // index 1, so each part waits for its own event.
        written[calls++].Set();
      }));
  {
    SCOPED_TRACE("HTTP/1.1");
    Raw raw(server.port());
    raw.Send(Get("/"));
    // Sending the request reads nothing, so at this point the client has taken no byte of the
    // answer. If the writes waited for the client, this would time out.
    EXPECT_TRUE(written[0].Wait());
    const std::string answer = raw.ReadResponse();
    ASSERT_EQ(StatusOf(answer), 200);
    EXPECT_TRUE(ChunkedBody(answer) == pattern) << "body of " << ChunkedBody(answer).size();
  }
  {
    SCOPED_TRACE("HTTP/2");
    size = 1 << 20;
    H2Client h2(server.port());
    const int32_t id = h2.Submit("GET", "/");
    // Submit reads nothing either, and the client grants no more window until Wait starts to pump,
    // so the handler must finish with most of the body still held by the server.
    EXPECT_TRUE(written[1].Wait());
    ASSERT_TRUE(h2.Wait(id));
    EXPECT_EQ(h2[id].status, 200);
    EXPECT_TRUE(h2[id].body == pattern.substr(0, size)) << "body of " << h2[id].body.size();
  }
}

}  // namespace
