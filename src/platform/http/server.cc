/*
 * Serves HTTP/1.x and cleartext HTTP/2 on one port. Each accepted socket starts as an H1Conn,
 * which reads the first bytes and keeps the socket or hands it to an H2Conn, after the HTTP/2
 * preface or an h2c upgrade. A connection's own state belongs to one I/O thread, while handlers
 * run on the pool in Core and reach the connection through an H1Writer or H2Writer, mutex-guarded
 * buffers and posted work. Core also tracks the open connections, so that shutdown can wait for
 * them. Listen comes before Serve, and Shutdown makes both refuse from then on.
 */
#include "platform/http/server.h"

#include <nghttp2/nghttp2.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/strings.h"
#include "platform/http/handler_pool.h"

namespace orvel::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// The 24 bytes an HTTP/2 client sends first when it knows the server speaks the protocol. They
// look like the start of an HTTP/1 request, so ReadPreface compares them before a parser sees
// them.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A body up to this size leaves whole when the handler returns, with its
// Content-Length; a larger one streams.
constexpr size_t kBodyBuffer = 64 << 10;
// A streaming handler's Write waits while this much is still unsent.
constexpr size_t kMaxUnsent = 256 << 10;
// Also bounds the requests of one HTTP/2 connection waiting for a handler.
constexpr uint32_t kMaxConcurrentStreams = 250;
// How long a connection that was answered with an error reads and drops
// what the client still sends, so that the client sees the answer rather
// than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

// --- header fields on the way out ---------------------------------------

bool IsTokenChar(unsigned char c) {
  // The characters HTTP allows in a field name; a space, a colon or a control character is not
  // among them.
  return absl::ascii_isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Fields whose name fails this test, such as "Bad Name" or an empty one, are left out of the
// response by H2Fields and AppendFields, while the rest still goes out.
bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A handler's value with CR, LF and NUL turned into spaces, so that no value
// can end the header early and start fields or a response of its own.
std::string CleanValue(std::string_view v) {
  // Replaces in place, so the length stays: "a\r\nb" becomes an "a", two spaces and a "b".
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(base::ToAbsl(a), base::ToAbsl(b));
}

// Whether the comma-separated values of name hold token, case ignored.
bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  // Compares whole list items after trimming: "keep-alive, Close" holds "close", while "closed"
  // does not. Repeated fields are searched one after the other.
  for (std::string_view v : h.Values(name)) {
    for (absl::string_view part : absl::StrSplit(base::ToAbsl(v), ',')) {
      if (absl::EqualsIgnoreCase(absl::StripAsciiWhitespace(part), base::ToAbsl(token))) {
        return true;
      }
    }
  }
  return false;
}

// 204 and 304 end with their header by definition, whatever the handler writes.
bool BodyAllowed(int code) { return code >= 200 && code != 204 && code != 304; }

// The declared Content-Length, or -1 when there is none or it does not read.
int64_t DeclaredLength(const Header& h) {
  // "12" gives 12, while "-5" and "abc" give -1, the same as no field. Callers test for >= 0
  // before they compare lengths.
  std::string_view v = h.Get("Content-Length");
  int64_t n = 0;
  if (v.empty() || !absl::SimpleAtoi(base::ToAbsl(v), &n) || n < 0) return -1;
  return n;
}

absl::string_view ReasonText(int code) {
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  return absl::string_view(text.data(), text.size());
}

// A handler must give a final status. 101 or 1000 turns into 500, which WriteHeader also logs.
int ValidCode(int code) { return code >= 200 && code <= 999 ? code : 500; }

// --- the server's shared part ------------------------------------------

// The processors this process may run on.
int ProcessorCount() {
  // Reads the affinity mask and not the machine's count, so a process held to 2 of 16 processors
  // gets 2. When the mask cannot be read, the answer is 1.
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

class Conn;

// Shared by the listener, the connections and the handlers' tasks, which all hold plain pointers
// to it, so it must outlive them. The two flags are atomic because I/O threads and handler threads
// read them without the lock.
struct Core {
  std::shared_ptr<Handler> handler;
  ServerOptions options;
  detail::HandlerPool pool;
  std::atomic<bool> shutting_down{false};  // Shutdown has begun
  std::atomic<bool> closing_now{false};    // every connection is being cut

  std::mutex mu;
  std::condition_variable changed;  // a connection closed, or a wait's context ended
  // Weak, so that being listed keeps no connection alive; pending socket operations and queued
  // tasks do that.
  absl::flat_hash_map<Conn*, std::weak_ptr<Conn>> conns ABSL_GUARDED_BY(mu);

  // The pool reads the option from the member, since the parameter has been moved from by then.
  // This relies on options being declared before pool.
  Core(std::shared_ptr<Handler> h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        pool(options.max_handler_threads, ProcessorCount()) {}

  // Called before a connection starts, so that a shutdown beginning right after finds it.
  void Track(const std::shared_ptr<Conn>& c) {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
  }
  void Untrack(Conn* c) {
    {
      std::lock_guard lock(mu);
      conns.erase(c);
    }
    // Wakes WaitForConns after the lock is released, so that it can take the lock at once.
    changed.notify_all();
  }
};

// One accepted connection. Every member function runs on the connection's
// I/O thread unless it says otherwise.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  virtual ~Conn() = default;
  // Finishes what is in flight and closes; closes at once when idle.
  virtual void BeginShutdown() = 0;
  // Closes now, cutting the requests in flight.
  virtual void ForceClose() = 0;
  virtual asio::any_io_executor Executor() = 0;
};

// Runs the handler and finishes the response; a handler that throws loses
// its response and its connection (HTTP/1.1) or stream (HTTP/2).
template <class Writer>
void RunHandler(Core& core, const Request& req, Writer& w) {
  // Exceptions are caught here because the caller is a task of the pool. Writer is a template
  // parameter since Finish and Abort are not part of ResponseWriter: handlers cannot call them,
  // and each writer has its own.
  std::string failure;
  try {
    core.handler->Serve(req, w);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure.empty()) {
    w.Finish();
    return;
  }
  const std::string peer = req.Peer().String();
  core.options.logger.Error("http: handler failed",
                            {{"peer", peer}, {"path", req.Path()}, {"error", failure}});
  w.Abort();
}

// What the writers of both protocols share: the status, the header as it
// was when the status was fixed, and the checks and buffering of the body.
class WriterBase : public ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  http::Header& Trailer() override { return trailer_; }

  // The first call wins. The header is copied at this moment, so what a handler sets in Header()
  // afterwards no longer reaches the client; trailers are read later and may still change.
  void WriteHeader(int code) override {
    if (code_ != 0) return;
    code_ = ValidCode(code);
    if (code_ != code) {
      core_->options.logger.Error("http: invalid status code", {{"code", code}});
    }
    sent_ = header_;
    // With a status that allows no body the declared length is ignored, so that Finish does not
    // miss bytes that cannot be sent.
    declared_ = BodyAllowed(code_) ? DeclaredLength(sent_) : -1;
  }

 protected:
  WriterBase(Core* core, bool head) : core_(core), head_(head) {}

  // Counts bytes that may be sent and buffers them while they fit; gives
  // the Write's result when that is all, nothing when they must go out.
  std::optional<base::Status> Admit(std::string_view bytes) {
    // Fixes 200 if the handler has set no status, even for an empty write.
    WriteHeader(200);
    if (bytes.empty()) return base::OkStatus();
    if (!BodyAllowed(code_)) return kErrBodyNotAllowed;
    if (head_) {
      // A HEAD response sends no body, but its bytes are counted so that Commit can state the
      // length a GET would have had.
      head_bytes_ += bytes.size();
      return base::OkStatus();
    }
    // With a declared length of 10 and 8 bytes written, a write of 3 is refused whole and not cut
    // to 2; written_ stays at 8.
    if (declared_ >= 0 && written_ + bytes.size() > static_cast<uint64_t>(declared_)) {
      return kErrContentLength;
    }
    written_ += bytes.size();
    // 60 KiB held and 5 KiB more exceed the 64 KiB buffer: the caller then commits, which sends
    // the held bytes first, and passes the new ones on. Once committed, nothing is buffered here
    // again.
    if (!committed_ && buf_.size() + bytes.size() <= kBodyBuffer) {
      buf_.append(bytes);
      return base::OkStatus();
    }
    return std::nullopt;
  }

  Core* core_;
  const bool head_;
  http::Header header_, trailer_, sent_;
  // 0 means that no status is fixed yet; ValidCode never gives 0.
  int code_ = 0;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  size_t head_bytes_ = 0;
  std::string buf_;
  // Set once the header has been built for sending; from then on length and framing are settled.
  bool committed_ = false;
};

// --- HTTP/2 --------------------------------------------------------------

// One request stream. The fields above mu belong to the I/O thread; the
// ones below are shared with the handler's writer.
struct H2Stream {
  // Created when a request's header begins, or by Start for an upgrade, and held in the
  // connection's map until the stream closes. A handler's task and writer hold it too, so it may
  // outlive its place in the map.
  explicit H2Stream(int32_t stream_id) : id(stream_id) {}

  const int32_t id;
  std::string method, path, authority;
  Header header;
  std::string body;
  size_t header_bytes = 0;
  bool header_too_large = false;
  bool answered = false;     // a handler has it, or the server answered an error
  bool reset_after = false;  // stop the client's upload once the answer is out
  base::Canceler cancel;

  std::mutex mu;
  std::condition_variable drained;
  std::string out ABSL_GUARDED_BY(mu);  // body bytes nghttp2 has not taken yet
  // Bytes before this offset have been taken. Moving the offset saves shifting the rest of out
  // after each frame.
  size_t out_off ABSL_GUARDED_BY(mu) = 0;
  bool eof ABSL_GUARDED_BY(mu) = false;
  bool closed ABSL_GUARDED_BY(mu) = false;
  bool deferred ABSL_GUARDED_BY(mu) = false;  // nghttp2 waits for a resume
  bool resume_posted ABSL_GUARDED_BY(mu) = false;
  std::vector<Header::Field> trailers ABSL_GUARDED_BY(mu);
};

using Fields = std::vector<Header::Field>;

// Connection-specific fields have no place in HTTP/2.
bool H2Forbidden(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade" || lower_name == "te";
}

// HTTP/2 wants field names in lower case: "X-Trace" goes out as "x-trace", while "Connection" is
// dropped. Used for both headers and trailers.
Fields H2Fields(const Header& h) {
  Fields out;
  out.reserve(h.Fields().size());
  for (const auto& [name, value] : h.Fields()) {
    if (!ValidFieldName(name)) continue;
    std::string lower = absl::AsciiStrToLower(base::ToAbsl(name));
    if (H2Forbidden(lower)) continue;
    out.emplace_back(std::move(lower), CleanValue(value));
  }
  return out;
}

// The entries point into fields, which must stay unchanged until nghttp2 has been given them.
// Without the no-copy flags nghttp2 makes its own copy on submit, so they may go afterwards. The
// casts are there because its struct has no const pointers.
std::vector<nghttp2_nv> ToNV(const Fields& fields) {
  std::vector<nghttp2_nv> nv;
  nv.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                  value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  return nv;
}

class H2Conn final : public Conn {
 public:
  struct Upgrade {
    std::string settings;  // the decoded HTTP2-Settings
    Request::Init request;
    bool head = false;
  };

  // The initialisers depend on the members' order: peer_text_ reads peer_, and the timer and
  // executor come from socket_ after it has taken over the socket.
  H2Conn(Core* core, tcp::socket socket, Addr peer)
      : core_(core),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        peer_text_(peer_.String()),
        idle_(socket_.get_executor()),
        executor_(socket_.get_executor()) {}
  ~H2Conn() override {
    // Null when Start never ran or could not create a session.
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Starts the session over the bytes already read (the client preface
  // for prior knowledge) or, after a 101, with the upgrade's request as
  // stream 1.
  void Start(std::string initial, std::optional<Upgrade> upgrade);

  void BeginShutdown() override {
    if (closed_) return;
    // Tells the client which stream was the last one accepted. Streams up to it run on, and Flush
    // closes the connection once nghttp2 wants neither to read nor to write.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Flush();
  }
  void ForceClose() override { Close(); }
  asio::any_io_executor Executor() override { return executor_; }

  // Called from the handler's thread: these post to the I/O thread.
  void PostResponse(std::shared_ptr<H2Stream> s, Fields fields, bool with_body) {
    // The stream travels as a shared pointer, because it can close and leave the map before the
    // I/O thread gets to this.
    Enqueue([s = std::move(s), fields = std::move(fields), with_body](H2Conn& c) {
      c.SubmitResponse(*s, fields, with_body, false);
    });
  }
  void PostResume(std::shared_ptr<H2Stream> s) {
    Enqueue([s = std::move(s)](H2Conn& c) { c.Resume(*s); });
  }
  void PostReset(std::shared_ptr<H2Stream> s) {
    Enqueue([s = std::move(s)](H2Conn& c) {
      // Nothing to reset when the client or a close has ended the stream in the meantime.
      if (c.StreamGone(*s)) return;
      nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    });
  }

 private:
  using Op = std::move_only_function<void(H2Conn&)>;

  std::shared_ptr<H2Conn> Self() { return std::static_pointer_cast<H2Conn>(shared_from_this()); }

  // Handlers' requests to the I/O thread queue up while one wake-up of it
  // is on its way, and go out with one flush.
  void Enqueue(Op op) {
    // Three calls made before RunOps starts cause one post, by the first. The flag is read and set
    // under the lock that guards the queue, so no operation is left without a wake-up.
    bool post;
    {
      std::lock_guard lock(ops_mu_);
      ops_.push_back(std::move(op));
      post = !ops_posted_;
      ops_posted_ = true;
    }
    if (post) asio::post(executor_, [self = Self()]() { self->RunOps(); });
  }
  void RunOps() {
    std::vector<Op> ops;
    {
      std::lock_guard lock(ops_mu_);
      // Takes the whole queue and clears the flag in one step, then runs the operations without
      // the lock; one queued meanwhile posts again. On a closed connection they are dropped.
      ops.swap(ops_);
      ops_posted_ = false;
    }
    if (closed_) return;
    for (Op& op : ops) op(*this);
    Flush();
  }
  // nghttp2 hands back the pointer given to it in Start.
  static H2Conn* From(void* user_data) { return static_cast<H2Conn*>(user_data); }

  // The pointer is borrowed and holds only while the stream stays in streams_.
  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  bool StreamGone(H2Stream& s) {
    std::lock_guard lock(s.mu);
    return s.closed;
  }

  void Read();
  void Feed(const uint8_t* data, size_t n);
  void Flush();
  void Close();
  void ArmIdle();
  void Dispatch(H2Stream& s, std::optional<Request::Init> init = std::nullopt);
  void AnswerError(H2Stream& s, int code, std::string_view why);
  // Inside nghttp2's callbacks nothing may be sent: flush stays false there
  // and the caller of nghttp2 flushes after it returns.
  void SubmitResponse(H2Stream& s, const Fields& fields, bool with_body, bool flush = true);
  void Resume(H2Stream& s);

  // nghttp2 callbacks.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* ud);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* ud);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* ud);
  static int OnError(nghttp2_session*, int, const char* msg, size_t len, void* ud);
  static ssize_t ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void*);

  Core* core_;
  tcp::socket socket_;
  const Addr peer_;
  const std::string peer_text_;
  asio::steady_timer idle_;
  nghttp2_session* session_ = nullptr;
  std::array<uint8_t, 16 << 10> rbuf_;
  // Bytes of the write in flight; Flush must not touch them while writing_ is set.
  std::string wbuf_;
  bool writing_ = false;
  bool reading_ = false;
  bool closed_ = false;
  // Used on the I/O thread alone; handlers reach their stream through their own pointer.
  absl::flat_hash_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  // Kept apart from socket_, so that handler threads can post without touching the socket object.
  const asio::any_io_executor executor_;
  std::mutex ops_mu_;
  std::vector<Op> ops_ ABSL_GUARDED_BY(ops_mu_);
  bool ops_posted_ ABSL_GUARDED_BY(ops_mu_) = false;
};

// Answers one HTTP/2 request on the handler's thread.
class H2Writer final : public WriterBase {
 public:
  H2Writer(Core* core, std::shared_ptr<H2Conn> conn, std::shared_ptr<H2Stream> s, bool head)
      : WriterBase(core, head), conn_(std::move(conn)), s_(std::move(s)) {}

  // The two differ in one point: Write waits while too much is unsent, WriteNoWait queues in any
  // case.
  base::Status Write(std::string_view bytes) override { return Put(bytes, true); }
  base::Status WriteNoWait(std::string_view bytes) override { return Put(bytes, false); }

  // Sends the header and what is buffered now, without a length since more may follow. The Push
  // with no bytes reports a closed stream and, like a Write, waits while too much is unsent.
  base::Status Flush() override {
    WriteHeader(200);
    if (!committed_) Commit(false);
    return Push({}, false);
  }

  // A response not yet committed goes out as one unit with its length. Otherwise the header is
  // gone already, and the last Push marks the end and adds the trailers.
  void Finish() {
    WriteHeader(200);
    if (!committed_) {
      Commit(true);
    } else {
      Push({}, true).IgnoreError();
    }
    // The client was told another length than the handler wrote, so the stream is reset to mark
    // the response as broken. HEAD is exempt, as it sends no body.
    if (declared_ >= 0 && !head_ && written_ != static_cast<uint64_t>(declared_)) {
      conn_->PostReset(s_);
    }
  }
  void Abort() { conn_->PostReset(s_); }

 private:
  // Sends the header; with final, the whole buffered body and the trailers
  // go with it.
  void Commit(bool final) {
    // final means the handler has returned and buf_ is the whole body. The order matters: the
    // stream's buffer is filled before the response is posted, since nghttp2 may ask for the body
    // as soon as the I/O thread has it.
    committed_ = true;
    Fields fields;
    // HTTP/2 requires this pseudo-field ahead of the ordinary ones.
    fields.emplace_back(":status", absl::StrCat(code_));
    for (auto& f : H2Fields(sent_)) fields.push_back(std::move(f));
    const bool length_known = final || head_;
    if (length_known && declared_ < 0 && BodyAllowed(code_) && !sent_.Has("Content-Length")) {
      const size_t n = head_ ? head_bytes_ : buf_.size();
      // A HEAD handler that wrote nothing may simply have skipped the body, so no length of 0 is
      // claimed for it.
      if (!head_ || n > 0) fields.emplace_back("content-length", absl::StrCat(n));
    }
    Fields trailers = final ? H2Fields(trailer_) : Fields();
    // A complete response with neither body nor trailers needs no DATA frame; the header itself
    // then ends the stream.
    const bool with_body =
        !head_ && BodyAllowed(code_) && (!final || !buf_.empty() || !trailers.empty());
    if (with_body) {
      std::lock_guard lock(s_->mu);
      s_->out = std::move(buf_);
      s_->out_off = 0;
      s_->eof = final;
      s_->trailers = std::move(trailers);
    }
    buf_.clear();
    conn_->PostResponse(s_, std::move(fields), with_body);
  }

  base::Status Put(std::string_view bytes, bool wait) {
    // Admit has either dealt with the bytes or left them to be sent. In the second case Commit
    // passes on the buffered ones first, which keeps the order.
    if (std::optional<base::Status> st = Admit(bytes)) return *st;
    if (!committed_) Commit(false);
    return Push(bytes, false, wait);
  }

  // Queues bytes for nghttp2, with wait first waiting while too much is
  // unsent; with last the body ends and the trailers follow.
  base::Status Push(std::string_view bytes, bool last, bool wait = true) {
    if (head_ || !BodyAllowed(code_)) return base::OkStatus();
    bool post = false;
    {
      std::unique_lock lock(s_->mu);
      // The limit is tested before the append and does not cap it: with 255 KiB unsent, a write of
      // 1 MiB is queued whole. ReadBody wakes the wait when bytes leave, and closing the stream
      // ends it for good.
      s_->drained.wait(lock, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
        return !wait || s_->closed || s_->out.size() - s_->out_off < kMaxUnsent;
      });
      if (s_->closed) return kErrConnectionClosed;
      s_->out.append(bytes);
      if (last) {
        s_->eof = true;
        s_->trailers = H2Fields(trailer_);
      }
      // While nghttp2 is not deferred it will ask for more by itself. When it is, one resume is
      // enough, however many writes come before the I/O thread handles it.
      if (s_->deferred && !s_->resume_posted) {
        s_->resume_posted = true;
        post = true;
      }
    }
    // Posted after the lock is released, as Resume takes the same lock.
    if (post) conn_->PostResume(s_);
    return base::OkStatus();
  }

  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<H2Stream> s_;
};

// Sets up the session, queues the settings, takes in the upgrade's request and then the bytes
// already read, and starts writing and reading. It runs once, on the I/O thread, before other
// methods use session_.
void H2Conn::Start(std::string initial, std::optional<Upgrade> upgrade) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_session_callbacks_set_error_callback2(cbs, OnError);
  const int rv = nghttp2_session_server_new(&session_, cbs, this);
  // The session keeps its own copy of the callbacks.
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    Close();
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<uint32_t>(std::min<size_t>(core_->options.max_header_bytes, UINT32_MAX))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (upgrade) {
    // Applies the client's settings and opens stream 1, which the client has already finished
    // sending. No header callback runs for it, so the stream is put into the map by hand.
    if (nghttp2_session_upgrade2(session_,
                                 reinterpret_cast<const uint8_t*>(upgrade->settings.data()),
                                 upgrade->settings.size(), upgrade->head, nullptr) != 0) {
      core_->options.logger.Debug("http2: bad upgrade settings", {{"peer", peer_text_}});
      Close();
      return;
    }
    auto s = std::make_shared<H2Stream>(1);
    streams_[1] = s;
    Dispatch(*s, std::move(upgrade->request));
  }
  // A shutdown may have listed the connections before this one was tracked and then never call it,
  // so the flags are looked at here too.
  if (core_->closing_now.load()) return Close();
  if (core_->shutting_down.load()) BeginShutdown();
  if (!initial.empty()) Feed(reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
  if (closed_) return;
  Flush();
  // With an upgrade stream 1 is already there and the idle time starts when the last stream
  // closes.
  if (streams_.empty()) ArmIdle();
  Read();
}

void H2Conn::Read() {
  // One read at a time, as both reads share rbuf_. Called after each read and each write, since
  // either can change whether nghttp2 wants input.
  if (closed_ || reading_ || !nghttp2_session_want_read(session_)) return;
  reading_ = true;
  socket_.async_read_some(asio::buffer(rbuf_), [self = Self()](const ErrorCode& ec, size_t n) {
    self->reading_ = false;
    if (self->closed_) return;
    if (ec) {
      self->Close();
      return;
    }
    self->Feed(self->rbuf_.data(), n);
    self->Read();
  });
}

// nghttp2 parses the bytes and calls the On... functions from within this call. What they submit
// is only queued, and the Flush at the end sends it.
void H2Conn::Feed(const uint8_t* data, size_t n) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  if (closed_) return;
  if (rv < 0) {
    core_->options.logger.Debug(
        "http2: bad input",
        {{"peer", peer_text_}, {"error", nghttp2_strerror(static_cast<int>(rv))}});
    // Queues a GOAWAY with the reason. Once it is written nghttp2 wants nothing more, and Flush
    // closes the connection.
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  Flush();
}

// Gathers frames into one write. Nothing happens while a write is in flight, because its callback
// calls Flush again and picks up what was queued meanwhile.
void H2Conn::Flush() {
  if (closed_ || writing_) return;
  wbuf_.clear();
  // The size is tested before each piece, so the buffer can pass 64 KiB by the last one. Each
  // piece is copied because nghttp2 keeps it valid only until the next call.
  while (wbuf_.size() < (64 << 10)) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      Close();
      return;
    }
    if (n == 0) break;
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (wbuf_.empty()) {
    // The session is over: after a GOAWAY and the last stream there is nothing left to read or
    // send.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) Close();
    return;
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(wbuf_), [self = Self()](const ErrorCode& ec, size_t) {
    self->writing_ = false;
    if (self->closed_) return;
    if (ec) {
      self->Close();
      return;
    }
    self->Flush();
    self->Read();
  });
}

// Safe to repeat: the first call does the work. Each stream is marked closed under its lock, which
// makes a writer waiting in Push return an error, and its context is cancelled. session_ stays
// until the destructor, and later callbacks stop at closed_.
void H2Conn::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, s] : streams_) {
    {
      std::lock_guard lock(s->mu);
      s->closed = true;
    }
    s->drained.notify_all();
    s->cancel.Cancel();
  }
  streams_.clear();
  ErrorCode ignored;
  idle_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // Last, so that a shutdown waiting for the connections sees this one go after its socket is
  // closed.
  core_->Untrack(this);
}

void H2Conn::ArmIdle() {
  // Setting a new time cancels the wait before it, so one idle wait counts at a time.
  idle_.expires_after(absl::ToChronoNanoseconds(core_->options.read_header_timeout));
  idle_.async_wait([self = Self()](const ErrorCode& ec) {
    // The streams are checked as well: the timer may have expired just before a new stream
    // cancelled it.
    if (ec || self->closed_ || !self->streams_.empty()) return;
    self->core_->options.logger.Debug("http: idle connection closed", {{"peer", self->peer_text_}});
    nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    self->Flush();
    // If a write is in flight it leads to the next Flush, which closes the connection after the
    // GOAWAY has gone out. Otherwise nothing more would come, and it is closed here.
    if (!self->closed_ && !self->writing_) self->Close();
  });
}

// Turns a finished request into a task of the pool. Without init the request is built from the
// stream, whose fields are moved out and empty afterwards; an upgrade brings its own.
void H2Conn::Dispatch(H2Stream& s, std::optional<Request::Init> init) {
  bool head = false;
  if (!init) {
    init.emplace();
    init->method = std::move(s.method);
    init->target = std::move(s.path);
    // HTTP/2 carries the host in ":authority"; handlers find it under Host as in HTTP/1.1, unless
    // the client sent that field as well.
    if (!s.authority.empty() && !s.header.Has("Host")) s.header.Add("Host", s.authority);
    init->header = std::move(s.header);
    init->body = std::move(s.body);
  }
  // Read before init is moved into NewRequest.
  head = init->method == "HEAD";
  init->proto = "HTTP/2.0";
  init->peer = peer_;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  init->context = ctx;
  base::Result<Request> req = NewRequest(std::move(*init));
  if (!req.ok()) {
    AnswerError(s, 400, req.error().Text());
    return;
  }
  // From here later DATA for the stream is dropped and no second handler is started.
  s.answered = true;
  s.cancel = cancel;
  auto stream = streams_.at(s.id);
  core_->pool.Submit([core = core_, conn = Self(), stream, req = std::move(req).value(), head,
                      cancel = cancel]() mutable {
    // The client may have reset the stream while the task waited for a thread; the handler is then
    // not run at all.
    if (!conn->StreamGone(*stream)) {
      H2Writer w(core, std::move(conn), std::move(stream), head);
      RunHandler(*core, req, w);
    }
    // Ends the request's context after the handler too, so that work tied to it does not go on.
    cancel.Cancel();
  });
}

// Answers without a handler, by filling the stream's buffer and submitting directly. For 400 the
// body is "400 Bad Request", 15 bytes long.
void H2Conn::AnswerError(H2Stream& s, int code, std::string_view why) {
  core_->options.logger.Debug(why, {{"peer", peer_text_}});
  s.answered = true;
  // True while the client is still sending its body. OnFrameSend then stops the upload, but only
  // after the whole answer has gone out.
  s.reset_after = nghttp2_session_get_stream_remote_close(session_, s.id) == 0;
  const std::string body = absl::StrCat(code, " ", ReasonText(code));
  {
    std::lock_guard lock(s.mu);
    s.out = body;
    s.eof = true;
  }
  SubmitResponse(s,
                 {{":status", absl::StrCat(code)},
                  {"content-type", "text/plain; charset=utf-8"},
                  {"content-length", absl::StrCat(body.size())}},
                 true, false);
}

// nghttp2 copies the fields and the provider, so both may be locals. The provider keeps a plain
// pointer to the stream, which stays in streams_ until nghttp2 reports it closed. Without a
// provider the header ends the stream.
void H2Conn::SubmitResponse(H2Stream& s, const Fields& fields, bool with_body, bool flush) {
  if (closed_ || StreamGone(s)) return;
  std::vector<nghttp2_nv> nv = ToNV(fields);
  nghttp2_data_provider provider;
  provider.source.ptr = &s;
  provider.read_callback = ReadBody;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), with_body ? &provider : nullptr);
  if (flush) Flush();
}

void H2Conn::Resume(H2Stream& s) {
  bool deferred;
  {
    std::lock_guard lock(s.mu);
    // Cleared before the check, so that a later write can post again even when there was nothing
    // to resume. Sending is left to the Flush in RunOps.
    s.resume_posted = false;
    deferred = s.deferred && !s.closed;
    s.deferred = false;
  }
  if (closed_ || !deferred) return;
  nghttp2_session_resume_data(session_, s.id);
}

int H2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  // Trailers of a request also arrive as HEADERS but in another category, and must not replace the
  // stream.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Conn* c = From(ud);
  c->streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id);
  // The connection is in use again; the idle wait starts anew when its last stream closes.
  c->idle_.cancel();
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name_bytes,
                     size_t namelen, const uint8_t* value_bytes, size_t valuelen, uint8_t,
                     void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Conn* c = From(ud);
  H2Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // Counted as HTTP/2 counts a header list: each field 32 bytes over its text.
  s->header_bytes += namelen + valuelen + 32;
  // ":method" with "GET" counts 7 + 3 + 32 = 42. Past the limit fields are no longer kept, but the
  // callback goes on returning 0, so that the header is read to its end and OnFrameRecv can answer
  // 431.
  if (s->header_bytes > c->core_->options.max_header_bytes) s->header_too_large = true;
  if (s->header_too_large) return 0;
  std::string_view name(reinterpret_cast<const char*>(name_bytes), namelen);
  std::string_view value(reinterpret_cast<const char*>(value_bytes), valuelen);
  if (name == ":method") {
    s->method = value;
  } else if (name == ":path") {
    s->path = value;
  } else if (name == ":authority") {
    s->authority = value;
  } else if (!name.empty() && name[0] != ':') {
    s->header.Add(name, value);
  }
  return 0;
}

int H2Conn::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                        void* ud) {
  H2Conn* c = From(ud);
  H2Stream* s = c->Find(id);
  // An answered stream may still receive data from a client that has not noticed; it is dropped.
  if (s == nullptr || s->answered) return 0;
  // A body of exactly the limit passes. The test comes before the append, so no more than the
  // limit is ever held.
  if (s->body.size() + len > c->core_->options.max_body_bytes) {
    s->body.clear();
    c->AnswerError(*s, 413, "http: request body too large");
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// Called once a frame is complete, for HEADERS after the last field. The limits are checked here
// first, and the request is dispatched on the frame that ends it: the header when there is no
// body, the last DATA frame or the trailers.
int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  H2Conn* c = From(ud);
  H2Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr || s->answered) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (s->header_too_large) {
      c->AnswerError(*s, 431, "http: request header too large");
      return 0;
    }
    const int64_t declared = DeclaredLength(s->header);
    // Refuses on the declared length, before any of the body is taken in. -1, for no usable
    // length, passes and leaves the limit to OnDataChunk.
    if (declared > 0 && static_cast<uint64_t>(declared) > c->core_->options.max_body_bytes) {
      c->AnswerError(*s, 413, "http: request body too large");
      return 0;
    }
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    c->Dispatch(*s);
  }
  return 0;
}

// Waits for the frame that ends an early answer and then queues a reset with NO_ERROR, which asks
// the client to stop its upload while keeping the response.
int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* ud) {
  H2Conn* c = From(ud);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  H2Stream* s = c->Find(frame->hd.stream_id);
  if (s != nullptr && s->reset_after) {
    s->reset_after = false;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* ud) {
  H2Conn* c = From(ud);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  // Taken out of the map first; this pointer keeps the stream alive through the steps below, even
  // when no handler holds it.
  std::shared_ptr<H2Stream> s = std::move(it->second);
  c->streams_.erase(it);
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
  }
  s->drained.notify_all();
  // Tells the handler through its context that nobody waits for the answer, or does nothing more
  // when it has already finished.
  s->cancel.Cancel();
  if (c->streams_.empty() && !c->closed_) c->ArmIdle();
  return 0;
}

int H2Conn::OnError(nghttp2_session*, int, const char* msg, size_t len, void* ud) {
  H2Conn* c = From(ud);
  c->core_->options.logger.Debug("http2: bad input",
                                 {{"peer", c->peer_text_}, {"error", std::string_view(msg, len)}});
  return 0;
}

// Gives nghttp2 the next body bytes, with three outcomes: some bytes, the end of the body, or a
// deferral when the handler has not written more yet. It runs inside mem_send on the I/O thread,
// so it must not wait for the handler.
ssize_t H2Conn::ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                         uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  std::unique_lock lock(s->mu);
  // With 20000 bytes waiting and room for 16384, the first call takes 16384 and the second the
  // other 3616, after which the buffer is emptied.
  const size_t n = std::min(length, s->out.size() - s->out_off);
  std::memcpy(buf, s->out.data() + s->out_off, n);
  s->out_off += n;
  if (s->out_off == s->out.size()) {
    s->out.clear();
    s->out_off = 0;
  }
  if (n > 0) s->drained.notify_all();
  if (s->out.empty() && s->eof) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!s->trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nv = ToNV(s->trailers);
      nghttp2_submit_trailer(session, id, nv.data(), nv.size());
    }
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    // nghttp2 does not ask again for this stream until Resume; the flag tells the writer that a
    // wake-up is needed.
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// --- HTTP/1.1 ------------------------------------------------------------

class H1Conn final : public Conn {
 public:
  // The descriptor is read from socket_ after the move. Send uses it on handler threads, which
  // must not touch the socket object itself.
  H1Conn(Core* core, tcp::socket socket, Addr peer)
      : core_(core),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        peer_text_(peer_.String()),
        timer_(socket_.get_executor()),
        executor_(socket_.get_executor()),
        socket_fd_(socket_.native_handle()) {}

  // The header time-out also covers the wait for the first bytes.
  void Start() {
    ArmHeaderTimer();
    ReadPreface();
  }
  void BeginShutdown() override {
    if (closed_) return;
    // Idle means waiting for a first byte, or having sent the whole response with the read-ahead
    // still out. In other states the connection is left alone, and MaybeContinue ends it after the
    // response because shutting_down is set.
    bool idle = waiting_ && buf_.size() == 0;
    if (!idle && ahead_pending_) {
      std::lock_guard lock(mu_);
      idle = out_done_;
    }
    if (idle) Close();
  }
  void ForceClose() override { Close(); }
  asio::any_io_executor Executor() override { return executor_; }

  // Called from the handler's thread: sends the pieces of the response in
  // order, waiting while too much is unsent; the pieces need to stay valid
  // only until Send returns. With last, the response is complete and the
  // connection goes on with the next request when keep_alive holds.
  // Without wait, nothing waits: what the socket does not take is queued
  // whole.
  base::Status Send(std::span<const std::string_view> pieces, bool last, bool keep_alive,
                    bool wait = true);
  base::Status Send(std::string_view bytes, bool last, bool keep_alive) {
    return Send(std::span<const std::string_view>(&bytes, 1), last, keep_alive);
  }
  // For the pool's task, which skips the handler when the connection closed while it was queued;
  // hence the flag under the lock and not closed_.
  bool Closed() {
    std::lock_guard lock(mu_);
    return out_closed_;
  }

 private:
  std::shared_ptr<H1Conn> Self() { return std::static_pointer_cast<H1Conn>(shared_from_this()); }

  void ArmHeaderTimer();
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void OnTimer();
  void ReadPreface();
  void ReadHeader();
  void OnHeader();
  void ReadBody();
  void OnRequest();
  // Answers 101 and goes on as HTTP/2 with the request as stream 1.
  void Upgrade(H2Conn::Upgrade upgrade);
  // Hands the socket and the bytes read so far to an HTTP/2 connection.
  void HandOff(std::optional<H2Conn::Upgrade> upgrade);
  void Dispatch(Request req, bool head, bool keep_alive);
  // While a handler runs, one read waits for the next request or the
  // client's close, so that a response written by the handler's thread
  // needs no wake-up of the I/O thread.
  void ReadAhead();
  void WriteOut();
  // Goes on with the next request once the response is out and the
  // read-ahead is back.
  void MaybeContinue();
  // Answers an error of the client's and closes, after a short linger.
  void Reject(int code, std::string_view why);
  void Linger();
  void Close();
  // True for errors that only mean the client went away.
  static bool Gone(const ErrorCode& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
           ec == asio::error::eof || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
  }

  Core* core_;
  tcp::socket socket_;
  const Addr peer_;
  const std::string peer_text_;
  asio::steady_timer timer_;
  // Holds what was read beyond the current message, so bytes of a pipelined request wait here for
  // the next ReadHeader.
  beast::flat_buffer buf_;
  // Made anew for each request, as a parser reads one message.
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  const asio::any_io_executor executor_;
  const int socket_fd_;
  bool closed_ = false;
  // Linger takes the connection off the list before it is closed; this keeps Close from doing it a
  // second time.
  bool untracked_ = false;
  bool ahead_pending_ = false;
  bool peer_gone_ = false;
  bool timed_ = false;          // the header time-out runs
  bool timer_pending_ = false;  // a wait on timer_ is out
  std::chrono::steady_clock::time_point deadline_;
  bool waiting_ = true;  // between requests, no byte of the next one handled yet
  base::Canceler cancel_;

  std::mutex mu_;
  std::condition_variable drained_;
  std::string out_ ABSL_GUARDED_BY(mu_);
  std::string writing_;                             // the I/O thread's, while a write is in flight
  bool writing_last_ = false;                       // ... and it ends the response
  bool write_posted_ ABSL_GUARDED_BY(mu_) = false;  // the I/O thread writes out_
  bool out_pending_last_ ABSL_GUARDED_BY(mu_) = false;  // out_ ends the response
  bool out_done_ ABSL_GUARDED_BY(mu_) = false;          // the response is all written
  bool out_keep_alive_ ABSL_GUARDED_BY(mu_) = false;
  bool out_closed_ ABSL_GUARDED_BY(mu_) = false;
  bool ahead_back_ ABSL_GUARDED_BY(mu_) = false;  // the read-ahead has come back
  std::chrono::steady_clock::time_point done_at_ ABSL_GUARDED_BY(mu_);
};

// Answers one HTTP/1.x request on the handler's thread.
class H1Writer final : public WriterBase {
 public:
  H1Writer(Core* core, std::shared_ptr<H1Conn> conn, bool head, bool http10, bool keep_alive)
      : WriterBase(core, head), conn_(std::move(conn)), http10_(http10), keep_alive_(keep_alive) {}

  base::Status Write(std::string_view bytes) override { return Put(bytes, true); }
  base::Status WriteNoWait(std::string_view bytes) override { return Put(bytes, false); }

  // After the commit there is nothing to flush: later writes go straight to Send.
  base::Status Flush() override {
    WriteHeader(200);
    if (committed_) return base::OkStatus();
    return conn_->Send(Commit(false), false, false);
  }

  void Finish() {
    WriteHeader(200);
    if (!committed_) {
      std::string out = Commit(true);
      conn_->Send(std::move(out), true, keep_).IgnoreError();
      return;
    }
    std::string out;
    // A chunk of size 0 ends the body, the trailers follow, and an empty line closes the message.
    if (chunked_) {
      out = "0\r\n";
      AppendFields(out, trailer_);
      out += "\r\n";
    }
    // A short body leaves the client waiting for the rest: only a close ends it.
    if (declared_ >= 0 && !head_ && written_ != static_cast<uint64_t>(declared_)) keep_ = false;
    conn_->Send(std::move(out), true, keep_).IgnoreError();
  }
  // Completes the response without keeping the connection, so a body that had begun ends without
  // its last chunk or full length and the client can tell it was cut.
  void Abort() { conn_->Send(std::string_view(), true, false).IgnoreError(); }

 private:
  base::Status Put(std::string_view bytes, bool wait) {
    if (std::optional<base::Status> st = Admit(bytes)) return *st;
    // The bytes go out from where they are: a body of megabytes is not
    // copied behind its header.
    std::string head;
    if (!committed_) head = Commit(false);
    // A chunk is its size in hex, the bytes and a line end: 70000 bytes are announced as "11170".
    // With buffered bytes, head already holds the header and a chunk of their own.
    if (chunked_) absl::StrAppend(&head, absl::Hex(bytes.size()), "\r\n");
    const std::string_view pieces[] = {head, bytes, chunked_ ? "\r\n" : ""};
    return conn_->Send(pieces, false, false, wait);
  }

  static void AppendFields(std::string& out, const http::Header& h) {
    for (const auto& [name, value] : h.Fields()) {
      // Transfer-Encoding is left to Commit, which decides on the framing; a handler's own value
      // could contradict it.
      if (!ValidFieldName(name) || SameName(name, "Transfer-Encoding")) continue;
      absl::StrAppend(&out, name, ": ", CleanValue(value), "\r\n");
    }
  }

  void AppendBody(std::string& out, std::string_view bytes) {
    // An empty chunk would read as the end of the body.
    if (bytes.empty()) return;
    if (chunked_) {
      absl::StrAppend(&out, absl::Hex(bytes.size()), "\r\n", base::ToAbsl(bytes), "\r\n");
    } else {
      out.append(bytes);
    }
  }

  // The status line and header, and with final the whole body: a response
  // that is complete gets its length, one that streams is chunked (or, for
  // HTTP/1.0, ends with the connection).
  std::string Commit(bool final) {
    committed_ = true;
    const bool body = BodyAllowed(code_);
    const bool has_trailers = !trailer_.empty();
    bool length = false;
    if (body && declared_ < 0) {
      // Trailers can only follow a chunked body, so a complete HTTP/1.1 response that has them is
      // chunked too, even though its length is known.
      if (final && !(has_trailers && !http10_ && !head_)) {
        // As in HTTP/2, a HEAD response states a length only when the handler wrote something.
        length = !head_ || head_bytes_ > 0;
      } else if (!head_) {
        if (http10_) {
          // HTTP/1.0 knows no chunks: with no length given, the end of the connection marks the
          // end of the body.
          keep_alive_ = false;
        } else {
          chunked_ = true;
        }
      }
    }
    // Settled here, because the Connection field goes out with this header. Finish can still turn
    // it off when the body falls short.
    keep_ = keep_alive_ && !core_->shutting_down.load() && !HasToken(sent_, "Connection", "close");
    std::string out;
    out.reserve(128 + buf_.size());
    absl::StrAppend(&out, "HTTP/1.1 ", code_, " ", ReasonText(code_), "\r\n");
    AppendFields(out, sent_);
    if (length)
      absl::StrAppend(&out, "Content-Length: ", head_ ? head_bytes_ : buf_.size(), "\r\n");
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!keep_) {
      // Not repeated when the handler's own header has already said it.
      if (!HasToken(sent_, "Connection", "close")) out += "Connection: close\r\n";
    } else if (http10_) {
      // HTTP/1.0 closes by default, so staying open has to be said; in HTTP/1.1 it goes without
      // saying.
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    if (!head_ && body) AppendBody(out, buf_);
    buf_.clear();
    if (final && chunked_) {
      out += "0\r\n";
      AppendFields(out, trailer_);
      out += "\r\n";
    }
    return out;
  }

  std::shared_ptr<H1Conn> conn_;
  const bool http10_;
  bool keep_alive_;
  bool keep_ = false;
  bool chunked_ = false;
};

void H1Conn::ArmHeaderTimer() {
  timed_ = true;
  ArmTimer(std::chrono::steady_clock::now() +
           absl::ToChronoNanoseconds(core_->options.read_header_timeout));
}

void H1Conn::ArmTimer(std::chrono::steady_clock::time_point at) {
  // Moving a pending timer costs a system call; one that fires too early
  // only arms itself again, so a later deadline just replaces the due time.
  deadline_ = at;
  // A pending wait that fires no later than the new time is left to run; an earlier new time
  // replaces it below.
  if (timer_pending_ && timer_.expiry() <= at) return;
  timer_pending_ = true;
  timer_.expires_at(at);
  timer_.async_wait([self = Self()](const ErrorCode& ec) {
    // Aborted means that a newer wait took its place or the timer was cancelled. timer_pending_
    // may by now belong to that newer wait, so it is left as it is.
    if (ec == asio::error::operation_aborted) return;
    self->timer_pending_ = false;
    // With the time-out switched off the expiry is dropped; the next ArmHeaderTimer starts a new
    // wait, since none is pending.
    if (self->closed_ || !self->timed_) return;
    if (std::chrono::steady_clock::now() < self->deadline_) return self->ArmTimer(self->deadline_);
    self->OnTimer();
  });
}

void H1Conn::OnTimer() {
  const auto timeout = absl::ToChronoNanoseconds(core_->options.read_header_timeout);
  const auto now = std::chrono::steady_clock::now();
  if (!waiting_) {
    // A handler runs, or its response is out and the read-ahead waits for
    // the next request: the time-out counts from the response's end.
    bool done;
    std::chrono::steady_clock::time_point done_at;
    {
      std::lock_guard lock(mu_);
      done = out_done_;
      done_at = done_at_;
    }
    // With a time-out of 10 s armed at 0 and a response finished at 7, the timer fires at 10, is
    // set to 17, and closes the connection then if no byte has come. While the handler still runs,
    // it is put off by a full time-out.
    if (!done || !ahead_pending_ || now < done_at + timeout) {
      return ArmTimer(done && ahead_pending_ ? done_at + timeout : now + timeout);
    }
  }
  core_->options.logger.Debug("http: request header timeout", {{"peer", peer_text_}});
  Close();
}

// Compares as many bytes as have arrived. A lone "P" could still become the preface, so it reads
// on; "PO" cannot and goes to the HTTP/1 parser. The bytes stay in buf_ for whichever side takes
// over.
void H1Conn::ReadPreface() {
  socket_.async_read_some(buf_.prepare(4096), [self = Self()](const ErrorCode& ec, size_t n) {
    if (self->closed_) return;
    if (ec) {
      self->Close();
      return;
    }
    self->buf_.commit(n);
    const auto data = self->buf_.cdata();
    std::string_view got(static_cast<const char*>(data.data()), data.size());
    const size_t k = std::min(got.size(), kPreface.size());
    if (got.substr(0, k) != kPreface.substr(0, k)) {
      self->ReadHeader();
    } else if (got.size() >= kPreface.size()) {
      self->HandOff(std::nullopt);
    } else {
      self->ReadPreface();
    }
  });
}

// Starts with what buf_ already holds and reads from the socket when that is not enough.
void H1Conn::ReadHeader() {
  parser_.emplace();
  parser_->header_limit(
      static_cast<uint32_t>(std::min<size_t>(core_->options.max_header_bytes, UINT32_MAX)));
  parser_->body_limit(core_->options.max_body_bytes);
  bhttp::async_read_header(socket_, buf_, *parser_, [self = Self()](const ErrorCode& ec, size_t) {
    if (self->closed_) return;
    if (ec == bhttp::error::header_limit)
      return self->Reject(431, "http: request header too large");
    if (ec == bhttp::error::body_limit) return self->Reject(413, "http: request body too large");
    // Nobody is left to read an answer, so the connection just closes; other errors get a status.
    if (Gone(ec)) return self->Close();
    if (ec) return self->Reject(400, "http: malformed request");
    self->OnHeader();
  });
}

void H1Conn::OnHeader() {
  waiting_ = false;
  // The header is in, so its time-out no longer applies; Dispatch arms it again for the next
  // request.
  timed_ = false;
  auto& msg = parser_->get();
  if (msg.version() != 10 && msg.version() != 11) return Reject(400, "http: unsupported version");
  if (msg.version() == 11 && msg.count(bhttp::field::host) == 0) {
    return Reject(400, "http: missing required Host header");
  }
  // Already complete: the request has no body to read.
  if (parser_->is_done()) return OnRequest();
  auto expect = msg.find(bhttp::field::expect);
  // Such a client holds its body back until told to go on, so the interim answer has to be written
  // before the body is read.
  if (msg.version() == 11 && expect != msg.end() &&
      absl::EqualsIgnoreCase(base::ToAbsl(std::string_view(expect->value())), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = Self()](const ErrorCode& ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->Close();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void H1Conn::ReadBody() {
  bhttp::async_read(socket_, buf_, *parser_, [self = Self()](const ErrorCode& ec, size_t) {
    if (self->closed_) return;
    if (ec == bhttp::error::body_limit) return self->Reject(413, "http: request body too large");
    if (Gone(ec)) return self->Close();
    if (ec) return self->Reject(400, "http: malformed request");
    self->OnRequest();
  });
}

// Builds the request from the parsed message, then goes on as HTTP/2 for a valid h2c upgrade or
// hands it to a handler. msg refers into parser_, so what is needed from it is copied or moved out
// before each reset.
void H1Conn::OnRequest() {
  auto& msg = parser_->get();
  Request::Init init;
  init.method = std::string(msg.method_string());
  std::string_view target = msg.target();
  // An absolute-form target ("http://host/path") names the path after its
  // authority.
  if (absl::StartsWithIgnoreCase(base::ToAbsl(target), "http://") ||
      absl::StartsWithIgnoreCase(base::ToAbsl(target), "https://")) {
    const size_t scheme_end = target.find("//") + 2;
    const size_t path = target.find_first_of("/?", scheme_end);
    target = path == std::string_view::npos ? std::string_view("/") : target.substr(path);
    init.target =
        target.starts_with('?') ? absl::StrCat("/", base::ToAbsl(target)) : std::string(target);
  } else {
    init.target = std::string(target);
  }
  for (const auto& f : msg) init.header.Add(f.name_string(), f.value());
  init.body = std::move(msg.body());
  init.peer = peer_;
  const bool http10 = msg.version() == 10;
  init.proto = http10 ? "HTTP/1.0" : "HTTP/1.1";
  const bool keep_alive = msg.keep_alive();
  const bool head = init.method == "HEAD";

  // An upgrade has to name HTTP2-Settings in Connection and carry that field exactly once. A
  // request that does not is answered as plain HTTP/1.1.
  if (!http10 && HasToken(init.header, "Upgrade", "h2c") &&
      HasToken(init.header, "Connection", "HTTP2-Settings") &&
      init.header.Values("HTTP2-Settings").size() == 1) {
    std::string settings;
    if (!absl::WebSafeBase64Unescape(base::ToAbsl(init.header.Get("HTTP2-Settings")), &settings)) {
      return Reject(400, "http: bad HTTP2-Settings");
    }
    // The request must name a valid target before it becomes stream 1.
    base::Result<Request> check = NewRequest(init);
    if (!check.ok()) return Reject(400, "http: malformed request");
    parser_.reset();
    return Upgrade({.settings = std::move(settings), .request = std::move(init), .head = head});
  }

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  init.context = ctx;
  base::Result<Request> req = NewRequest(std::move(init));
  parser_.reset();
  if (!req.ok()) return Reject(400, "http: malformed request");
  // Lets Close and the read-ahead cancel the context while the handler runs.
  cancel_ = cancel;
  Dispatch(std::move(req).value(), head, keep_alive);
}

void H1Conn::Upgrade(H2Conn::Upgrade upgrade) {
  static constexpr std::string_view kSwitching =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  // Shared with the callback, so that the request lives until the 101 has been written. HandOff
  // waits for that, because the HTTP/2 frames follow on the same socket.
  auto pending = std::make_shared<H2Conn::Upgrade>(std::move(upgrade));
  asio::async_write(socket_, asio::buffer(kSwitching.data(), kSwitching.size()),
                    [self = Self(), pending](const ErrorCode& ec, size_t) {
                      if (self->closed_) return;
                      if (ec) return self->Close();
                      self->HandOff(std::move(*pending));
                    });
}

void H1Conn::HandOff(std::optional<H2Conn::Upgrade> upgrade) {
  timer_.cancel();
  const auto rest = buf_.cdata();
  // Copied out because these bytes, the preface or part of it included, must be the first input of
  // the new session.
  std::string initial(static_cast<const char*>(rest.data()), rest.size());
  buf_.consume(buf_.size());
  auto h2 = std::make_shared<H2Conn>(core_, std::move(socket_), peer_);
  // Tracked before this one leaves, so that Shutdown never sees a gap.
  core_->Track(h2);
  // This object no longer owns an open socket. Marking it closed makes callbacks that still
  // arrive, such as the cancelled timer's, return at once.
  closed_ = true;
  untracked_ = true;
  {
    std::lock_guard lock(mu_);
    out_closed_ = true;
  }
  core_->Untrack(this);
  h2->Start(std::move(initial), std::move(upgrade));
}

void H1Conn::Dispatch(Request req, bool head, bool keep_alive) {
  {
    std::lock_guard lock(mu_);
    // Reset before the task is submitted: a handler may finish on its thread before this function
    // returns.
    out_done_ = false;
    // Bytes of a pipelined request already read make a read-ahead needless.
    ahead_back_ = buf_.size() > 0;
  }
  const bool http10 = req.Proto() == "HTTP/1.0";
  core_->pool.Submit([core = core_, conn = Self(), req = std::move(req), head, http10, keep_alive,
                      cancel = cancel_]() mutable {
    // Skips the handler when the connection closed while the task was queued.
    if (!conn->Closed()) {
      H1Writer w(core, std::move(conn), head, http10, keep_alive);
      RunHandler(*core, req, w);
    }
    cancel.Cancel();
  });
  if (buf_.size() == 0) ReadAhead();
  // While the handler runs this just keeps a timer going; OnTimer counts from the end of the
  // response.
  ArmHeaderTimer();
}

void H1Conn::ReadAhead() {
  ahead_pending_ = true;
  socket_.async_read_some(buf_.prepare(4096), [self = Self()](const ErrorCode& ec, size_t n) {
    self->ahead_pending_ = false;
    if (self->closed_) return;
    if (!ec) {
      self->buf_.commit(n);
    } else if (ec != asio::error::operation_aborted) {
      if (!Gone(ec)) return self->Close();
      // The client is gone: the request's context says so at once.
      self->peer_gone_ = true;
      self->cancel_.Cancel();
    }
    {
      std::lock_guard lock(self->mu_);
      self->ahead_back_ = true;
    }
    self->MaybeContinue();
  });
}

base::Status H1Conn::Send(std::span<const std::string_view> pieces, bool last, bool keep_alive,
                          bool wait) {
  bool post = false;
  {
    std::unique_lock lock(mu_);
    for (std::string_view rest : pieces) {
      // A large body goes out in slices of kMaxUnsent, each queued once the
      // one before has left, so it is never copied whole.
      do {
        // Checked again for each slice, as the connection can close during the wait. Without wait
        // it passes at once.
        drained_.wait(lock, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
          return !wait || out_closed_ || out_.size() < kMaxUnsent;
        });
        if (out_closed_) return kErrConnectionClosed;
        if (!write_posted_) {
          // Nothing queued: this thread writes what the socket takes now,
          // which spares the I/O thread a wake-up for most responses. The
          // lock keeps the I/O thread from writing or closing the socket
          // meanwhile.
          while (!rest.empty()) {
            const ssize_t n =
                ::send(socket_fd_, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            // A full socket and a failed one both end the loop. The rest is queued, and a real
            // error then shows up in WriteOut, which closes the connection.
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
          }
          if (rest.empty()) break;
        }
        // The wait has left room, so the slice is not empty. If the socket takes 100 KiB of 1 MiB,
        // 256 KiB are queued and the other 668 KiB wait. With one slice in writing_ and one in
        // out_, up to 512 KiB are held.
        const size_t take = wait ? std::min(rest.size(), kMaxUnsent - out_.size()) : rest.size();
        out_.append(rest.substr(0, take));
        rest.remove_prefix(take);
        // Stays set until WriteOut finds nothing more, and meanwhile Send does not write directly;
        // otherwise new bytes could overtake queued ones.
        if (!write_posted_) {
          write_posted_ = true;
          asio::post(executor_, [self = Self()]() { self->WriteOut(); });
        }
      } while (!rest.empty());
    }
    if (!last) return base::OkStatus();
    out_keep_alive_ = keep_alive;
    // Part of the response is still queued, so WriteOut marks it done after the last byte.
    if (write_posted_) {
      out_pending_last_ = true;
      return base::OkStatus();
    }
    out_done_ = true;
    done_at_ = std::chrono::steady_clock::now();
    // If the read-ahead is still out on a connection that goes on, its return calls MaybeContinue
    // anyway, and the I/O thread is not woken for nothing.
    post = ahead_back_ || !keep_alive || core_->shutting_down.load();
  }
  if (post) asio::post(executor_, [self = Self()]() { self->MaybeContinue(); });
  return base::OkStatus();
}

// Swaps the buffers, so that the handler can fill out_ while writing_ is on its way, and repeats
// until both are empty. writing_ must not change before the write's callback.
void H1Conn::WriteOut() {
  if (closed_) return;
  {
    std::lock_guard lock(mu_);
    writing_.swap(out_);
    out_.clear();
    writing_last_ = std::exchange(out_pending_last_, false);
  }
  drained_.notify_all();
  asio::async_write(socket_, asio::buffer(writing_), [self = Self()](const ErrorCode& ec, size_t) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->writing_.clear();
    bool more;
    {
      std::lock_guard lock(self->mu_);
      // An end without bytes counts as more too: Finish may mark the response complete while the
      // last write is in flight.
      more = !self->out_.empty() || self->out_pending_last_;
      if (!more) {
        self->write_posted_ = false;
        if (self->writing_last_) {
          self->out_done_ = true;
          self->done_at_ = std::chrono::steady_clock::now();
        }
      }
    }
    if (more) return self->WriteOut();
    if (self->writing_last_) self->MaybeContinue();
  });
}

// Goes on when both the response is out and the read-ahead is back. Either event calls it, the
// first call returns early, and the second does the work.
void H1Conn::MaybeContinue() {
  if (closed_) return;
  bool keep;
  {
    std::lock_guard lock(mu_);
    if (!out_done_) return;
    keep = out_keep_alive_;
  }
  keep = keep && !peer_gone_ && !core_->shutting_down.load();
  if (ahead_pending_) {
    // The read-ahead comes back aborted and continues from there.
    if (!keep) socket_.cancel();
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (!ahead_back_) return;
    // Cleared together, so that a further call posted for the same response finds nothing to do.
    out_done_ = false;
    ahead_back_ = false;
  }
  // Lets go of the finished request, so that a later Close does not cancel its context.
  cancel_ = base::Canceler();
  if (peer_gone_) return Close();
  if (!keep) return Linger();
  waiting_ = true;
  ArmHeaderTimer();
  // The next request may already lie in buf_, from the read-ahead or from pipelining.
  ReadHeader();
}

void H1Conn::Reject(int code, std::string_view why) {
  core_->options.logger.Debug(why, {{"peer", peer_text_}});
  waiting_ = false;
  timer_.cancel();
  parser_.reset();
  const std::string body = absl::StrCat(code, " ", ReasonText(code));
  // Shared with the callback to keep the text alive during the write. Its error is ignored, since
  // the connection ends either way.
  auto out = std::make_shared<std::string>(
      absl::StrCat("HTTP/1.1 ", code, " ", ReasonText(code),
                   "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ", body.size(),
                   "\r\nConnection: close\r\n\r\n", body));
  asio::async_write(socket_, asio::buffer(*out), [self = Self(), out](const ErrorCode&, size_t) {
    if (self->closed_) return;
    self->Linger();
  });
}

void H1Conn::Linger() {
  if (closed_) return;
  waiting_ = false;
  // Off the list now: the request is answered, and a shutdown need not wait for the linger.
  if (!untracked_) {
    untracked_ = true;
    core_->Untrack(this);
  }
  ErrorCode ignored;
  // Ends the sending side only, so the client sees the end of the answer while this side can still
  // read.
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  timed_ = false;
  // The wait below does not go through ArmTimer, so its bookkeeping is cleared here.
  timer_pending_ = false;
  timer_.expires_after(kLingerTime);
  timer_.async_wait([self = Self()](const ErrorCode& ec) {
    if (!ec) self->Close();
  });
  buf_.consume(buf_.size());
  socket_.async_read_some(buf_.prepare(4096), [self = Self()](const ErrorCode& ec, size_t n) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->buf_.commit(n);
    self->Linger();
  });
}

void H1Conn::Close() {
  if (closed_) return;
  closed_ = true;
  {
    std::lock_guard lock(mu_);
    // Set under the lock before the socket is closed. A Send at work on the descriptor finishes
    // first and a later one sees the flag, so none writes to a number the system may have given to
    // another file.
    out_closed_ = true;
  }
  drained_.notify_all();
  cancel_.Cancel();
  ErrorCode ignored;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (!untracked_) {
    untracked_ = true;
    core_->Untrack(this);
  }
}

// --- the listener ----------------------------------------------------------

// One I/O thread for each processor this process may run on, up to four.
int IoThreads() { return std::min(ProcessorCount(), 4); }

struct HostPort {
  std::string host;  // brackets removed
  uint16_t port = 0;
};

// Looks for the last colon, as an IPv6 host has colons of its own: "[::1]:80" gives host "::1" and
// port 80. No colon at all is an error, while an empty host is passed on to Listen.
base::Result<HostPort> SplitAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return base::Error(absl::StrCat("http: address ", base::Quote(address), ": missing port"));
  }
  HostPort hp;
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  hp.host = std::string(host);
  uint32_t port = 0;
  // The wider type lets 65536 parse and then fail the range check; a sign, letters or an empty
  // port do not parse.
  if (!absl::SimpleAtoi(base::ToAbsl(address.substr(colon + 1)), &port) || port > 65535) {
    return base::Error(absl::StrCat("http: address ", base::Quote(address), ": invalid port"));
  }
  hp.port = static_cast<uint16_t>(port);
  return hp;
}

Addr ToAddr(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return Addr{a.to_string(), ep.port()};
}

// System messages begin with a capital, which would stand in the middle of the longer text built
// around this one.
std::string ErrorText(const ErrorCode& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = absl::ascii_tolower(static_cast<unsigned char>(text[0]));
  return text;
}

}  // namespace

// What Server hides behind its pointer. Members are destroyed from last to first: the acceptor and
// its timer before the contexts they use, and the contexts, with the callbacks and connections
// they still hold, before core.
struct Server::State {
  State(std::string addr, std::shared_ptr<Handler> h, ServerOptions o)
      : core(std::move(h), std::move(o)), address(std::move(addr)) {
    for (int i = IoThreads(); i > 0; --i) ios.push_back(std::make_unique<asio::io_context>(1));
    accept_retry.emplace(*ios[0]);
  }

  void Accept();
  // These three need the I/O threads running.
  void CloseAcceptor();
  void ForEachConn(void (Conn::*op)());
  // Waits until no connection is left or ctx ends; true when none is left.
  bool WaitForConns(const base::Context& ctx);
  void CutAll();

  Core core;  // first: connections keep a pointer to it
  const std::string address;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> accept_retry;
  // Advances with each call of Accept, which runs on the thread of ios[0], so it needs no lock.
  size_t next_io = 0;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool listening ABSL_GUARDED_BY(mu) = false;
  bool serve_started ABSL_GUARDED_BY(mu) = false;
  bool serving ABSL_GUARDED_BY(mu) = false;
  bool closed ABSL_GUARDED_BY(mu) = false;  // Listen and Serve refuse
  bool shutdown_begun ABSL_GUARDED_BY(mu) = false;
  bool shutdown_running ABSL_GUARDED_BY(mu) = false;  // a Shutdown still needs the I/O threads
  bool stopped ABSL_GUARDED_BY(mu) = false;           // Serve may end
  base::Canceler stop_serving ABSL_GUARDED_BY(mu);
  http::Addr bound ABSL_GUARDED_BY(mu);
};

// One accept is out at a time and its callback starts the next. The sockets are spread over the
// contexts in turn, and a connection stays on its context for life, which is what makes its state
// single-threaded.
void Server::State::Accept() {
  asio::io_context& io = *ios[next_io++ % ios.size()];
  acceptor->async_accept(io, [this](const ErrorCode& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: try again a little later.
      core.options.logger.Debug("http: accept failed", {{"error", ErrorText(ec)}});
      accept_retry->expires_after(std::chrono::milliseconds(50));
      accept_retry->async_wait([this](const ErrorCode& wait_ec) {
        // The acceptor may have been closed after the timer fired but before this ran.
        if (!wait_ec && acceptor->is_open()) Accept();
      });
      return;
    }
    ErrorCode peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (!peer_ec && !core.shutting_down.load()) {
      socket.set_option(tcp::no_delay(true), peer_ec);
      auto conn = std::make_shared<H1Conn>(&core, std::move(socket), ToAddr(peer));
      // Tracked before its start is posted, so a shutdown that begins in between can find it.
      core.Track(conn);
      asio::post(conn->Executor(), [conn]() { conn->Start(); });
    }
    Accept();
  });
}

// The acceptor is not made for use from two threads, so the close is posted to the one that
// accepts. done can be a local because the function waits for it; that thread has to be running
// and must not be the caller's.
void Server::State::CloseAcceptor() {
  std::promise<void> done;
  asio::post(*ios[0], [this, &done]() {
    ErrorCode ignored;
    acceptor->close(ignored);
    accept_retry->cancel();
    done.set_value();
  });
  done.get_future().wait();
}

void Server::State::ForEachConn(void (Conn::*op)()) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(core.mu);
    for (auto& [ptr, weak] : core.conns) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  // Posting happens without the lock. Each task holds its connection, which therefore exists when
  // op runs, even if it has closed by then.
  for (auto& c : conns) {
    asio::post(c->Executor(), [c, op]() { ((*c).*op)(); });
  }
}

bool Server::State::WaitForConns(const base::Context& ctx) {
  // Polled rather than woken by the context: a wake-up scheduled on the
  // context could run after this server is gone.
  std::unique_lock lock(core.mu);
  while (!core.conns.empty() && !ctx.Done()) {
    core.changed.wait_for(lock, std::chrono::milliseconds(10));
  }
  return core.conns.empty();
}

// Sets both flags, stops accepting and repeats ForceClose until the list is empty. After a
// Shutdown the acceptor is closed already, and closing it again does nothing.
void Server::State::CutAll() {
  core.shutting_down = true;
  core.closing_now = true;
  CloseAcceptor();
  // A connection that changes hands while this runs is caught by the next
  // round: the new one closes itself on start.
  for (;;) {
    ForEachConn(&Conn::ForceClose);
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), absl::Milliseconds(100));
    const bool none = WaitForConns(ctx);
    cancel();
    if (none) return;
  }
}

Server::Server(std::unique_ptr<State> state) : state_(std::move(state)) {}

Server::~Server() {
  // Serve has returned, so no I/O thread runs: what handlers still run may
  // post to the I/O contexts, which live until they are joined.
  state_->core.pool.Close();
  ErrorCode ignored;
  if (state_->acceptor) state_->acceptor->close(ignored);
}

// Binds and listens, so clients can connect and queue in the system before Serve accepts them. The
// state changes only after the last step has succeeded.
base::Status Server::Listen() {
  State& st = *state_;
  std::lock_guard lock(st.mu);
  if (st.closed) return kErrServerClosed;
  if (st.listening) return base::Error("http: listen: already listening");
  base::Result<HostPort> hp = SplitAddress(st.address);
  if (!hp.ok()) return hp.error();
  auto fail = [&](const ErrorCode& ec) {
    return base::Error(absl::StrCat("http: listen tcp ", st.address, ": ", ErrorText(ec)));
  };
  ErrorCode ec;
  tcp::endpoint ep;
  bool any = false;
  if (hp->host.empty()) {
    ep = tcp::endpoint(tcp::v6(), hp->port);
    any = true;
  } else if (asio::ip::address a = asio::ip::make_address(hp->host, ec); !ec) {
    ep = tcp::endpoint(a, hp->port);
  } else {
    tcp::resolver resolver(*st.ios[0]);
    auto results = resolver.resolve(hp->host, absl::StrCat(hp->port), ec);
    if (ec) return fail(ec);
    // Of a name with several addresses the first one is used.
    if (results.empty()) return fail(asio::error::host_not_found);
    ep = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(*st.ios[0]);
  acceptor.open(ep.protocol(), ec);
  if (ec && any) {
    // No IPv6 here: every IPv4 interface then.
    ep = tcp::endpoint(tcp::v4(), hp->port);
    // The fallback socket is IPv4 and must not get the IPv6 option below.
    any = false;
    acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail(ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (any) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(ep, ec);
  if (ec) return fail(ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  // Read back from the socket, which knows the real port when 0 was asked for.
  st.bound = ToAddr(acceptor.local_endpoint(ec));
  st.acceptor.emplace(std::move(acceptor));
  st.listening = true;
  return base::OkStatus();
}

// Blocks until the server ends. The order inside is fixed: guards, threads, the wait, the cutting
// of connections when ctx ended it, the wait for a Shutdown under way, and last the join.
base::Status Server::Serve(const base::Context& ctx) {
  State& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.closed) return kErrServerClosed;
    if (!st.listening) return base::Error("http: serve: not listening");
    if (st.serve_started) return base::Error("http: serve: already serving");
    st.serve_started = true;
    st.serving = true;
  }
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  // Keeps each run() from returning while its context has no work.
  for (auto& io : st.ios) guards.push_back(asio::make_work_guard(*io));
  asio::post(*st.ios[0], [&st]() { st.Accept(); });
  std::vector<std::thread> threads;
  for (auto& io : st.ios) threads.emplace_back([io = io.get()]() { io->run(); });

  // Shutdown cancels stop once it has finished.
  auto [stop_ctx, stop] = base::WithCancel(ctx);
  {
    std::lock_guard lock(st.mu);
    st.stop_serving = stop;
    // A Shutdown that got through before stop was stored had nothing to cancel, but it left this
    // flag.
    if (st.stopped) stop.Cancel();
  }
  stop_ctx.Wait();
  bool by_ctx;
  {
    std::lock_guard lock(st.mu);
    // A Shutdown sets stopped before it cancels, so without it the wait ended because of ctx,
    // perhaps with a Shutdown still in progress.
    by_ctx = !st.stopped;
    if (by_ctx) st.closed = true;
  }
  if (by_ctx) st.CutAll();
  {
    // A Shutdown that is still under way needs the I/O threads to finish.
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !st.shutdown_running; });
    // A Shutdown arriving later then skips posting to the contexts, which would wait for threads
    // that are gone.
    st.serving = false;
  }
  guards.clear();
  for (auto& io : st.ios) io->stop();
  for (std::thread& t : threads) t.join();
  return by_ctx ? ctx.Err() : base::Status(kErrServerClosed);
}

base::Status Server::ListenAndServe(const base::Context& ctx) {
  ORVEL_RETURN_IF_ERROR(Listen());
  return Serve(ctx);
}

// Stops accepting, lets requests in flight finish until ctx ends, and cuts the rest. A second call
// returns OK at once and does not wait for the first.
base::Status Server::Shutdown(const base::Context& ctx) {
  State& st = *state_;
  bool serving;
  {
    std::lock_guard lock(st.mu);
    if (st.shutdown_begun) return base::OkStatus();
    st.shutdown_begun = true;
    st.closed = true;
    serving = st.serving;
    // Read and announced under one lock, so Serve keeps its threads until this call is through.
    st.shutdown_running = serving;
  }
  // Before the connections are told, so that those between requests or about to commit a header
  // also see it and close.
  st.core.shutting_down = true;
  if (!serving) {
    // No I/O thread runs, so nothing else touches the acceptor.
    ErrorCode ignored;
    if (st.acceptor) st.acceptor->close(ignored);
    {
      std::lock_guard lock(st.mu);
      st.stopped = true;
    }
    st.cv.notify_all();
    return base::OkStatus();
  }
  st.CloseAcceptor();
  st.ForEachConn(&Conn::BeginShutdown);
  base::Status result;
  // Connections are left because ctx ended; its error tells the caller that requests were cut.
  if (!st.WaitForConns(ctx)) {
    st.CutAll();
    result = ctx.Err();
  }
  {
    std::lock_guard lock(st.mu);
    st.stopped = true;
    st.shutdown_running = false;
    st.stop_serving.Cancel();
  }
  st.cv.notify_all();
  return result;
}

// Gives the default value before Listen has succeeded.
http::Addr Server::Addr() const {
  std::lock_guard lock(state_->mu);
  return state_->bound;
}

// Checks the options and the address without opening a socket, so that a bad configuration shows
// before Listen.
base::Result<std::unique_ptr<Server>> NewServer(std::string address,
                                                std::shared_ptr<Handler> handler,
                                                ServerOptions options) {
  if (!handler) return base::Error("http: nil handler");
  if (options.read_header_timeout <= absl::ZeroDuration()) {
    return base::Error("http: read_header_timeout must be positive");
  }
  if (options.max_header_bytes == 0) return base::Error("http: max_header_bytes must be positive");
  if (options.max_handler_threads < 1) {
    return base::Error("http: max_handler_threads must be at least 1");
  }
  ORVEL_RETURN_IF_ERROR(SplitAddress(address));
  return std::unique_ptr<Server>(new Server(
      std::make_unique<Server::State>(std::move(address), std::move(handler), std::move(options))));
}

}  // namespace orvel::platform::http
