// HTTP/1.1 connections: keep-alive, pipelining, streamed responses, and the
// hand-off to HTTP/2 after a preface or an h2c Upgrade.

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/http/conn_internal.h"

namespace orvel::platform::http::detail {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// How long a connection that was answered with an error reads and drops
// what the client still sends, so that the client sees the answer rather
// than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);

bool SameName(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(base::ToAbsl(a), base::ToAbsl(b));
}

// Whether the comma-separated values of name hold token, case ignored.
bool HasToken(const Header& h, std::string_view name, std::string_view token) {
  for (std::string_view v : h.Values(name)) {
    for (absl::string_view part : absl::StrSplit(base::ToAbsl(v), ',')) {
      if (absl::EqualsIgnoreCase(absl::StripAsciiWhitespace(part), base::ToAbsl(token))) {
        return true;
      }
    }
  }
  return false;
}

// --- HTTP/1.1 ------------------------------------------------------------

class H1Conn final : public Conn {
 public:
  H1Conn(Core* core, tcp::socket socket, Addr peer)
      : core_(core),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        peer_text_(peer_.String()),
        timer_(socket_.get_executor()),
        executor_(socket_.get_executor()),
        socket_fd_(socket_.native_handle()) {}

  void Start() {
    ArmHeaderTimer();
    ReadPreface();
  }
  void BeginShutdown() override {
    if (closed_) return;
    bool idle = waiting_ && buf_.size() == 0;
    if (!idle && ahead_pending_) {
      base::MutexLock lock(mu_);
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
  bool Closed() {
    base::MutexLock lock(mu_);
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
  void Upgrade(H2Upgrade upgrade);
  // Hands the socket and the bytes read so far to an HTTP/2 connection.
  void HandOff(std::optional<H2Upgrade> upgrade);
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
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  const asio::any_io_executor executor_;
  const int socket_fd_;
  bool closed_ = false;
  bool untracked_ = false;
  bool ahead_pending_ = false;
  bool peer_gone_ = false;
  bool timed_ = false;          // the header time-out runs
  bool timer_pending_ = false;  // a wait on timer_ is out
  std::chrono::steady_clock::time_point deadline_;
  bool waiting_ = true;  // between requests, no byte of the next one handled yet
  base::Canceler cancel_;

  base::Mutex mu_;
  base::CondVar drained_;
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
    if (chunked_) {
      out = "0\r\n";
      AppendFields(out, trailer_);
      out += "\r\n";
    }
    // A short body leaves the client waiting for the rest: only a close ends it.
    if (declared_ >= 0 && !head_ && written_ != static_cast<uint64_t>(declared_)) keep_ = false;
    conn_->Send(std::move(out), true, keep_).IgnoreError();
  }
  void Abort() { conn_->Send(std::string_view(), true, false).IgnoreError(); }

 private:
  base::Status Put(std::string_view bytes, bool wait) {
    if (std::optional<base::Status> st = Admit(bytes)) return *st;
    // The bytes go out from where they are: a body of megabytes is not
    // copied behind its header.
    std::string head;
    if (!committed_) head = Commit(false);
    if (chunked_) absl::StrAppend(&head, absl::Hex(bytes.size()), "\r\n");
    const std::string_view pieces[] = {head, bytes, chunked_ ? "\r\n" : ""};
    return conn_->Send(pieces, false, false, wait);
  }

  static void AppendFields(std::string& out, const http::Header& h) {
    for (const auto& [name, value] : h.Fields()) {
      if (!ValidFieldName(name) || SameName(name, "Transfer-Encoding")) continue;
      absl::StrAppend(&out, name, ": ", CleanValue(value), "\r\n");
    }
  }

  void AppendBody(std::string& out, std::string_view bytes) {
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
      if (final && !(has_trailers && !http10_ && !head_)) {
        length = !head_ || head_bytes_ > 0;
      } else if (!head_) {
        if (http10_) {
          keep_alive_ = false;
        } else {
          chunked_ = true;
        }
      }
    }
    keep_ = keep_alive_ && !core_->shutting_down.load() && !HasToken(sent_, "Connection", "close");
    std::string out;
    out.reserve(128 + buf_.size());
    absl::StrAppend(&out, "HTTP/1.1 ", code_, " ", ReasonText(code_), "\r\n");
    AppendFields(out, sent_);
    if (length)
      absl::StrAppend(&out, "Content-Length: ", head_ ? head_bytes_ : buf_.size(), "\r\n");
    if (chunked_) out += "Transfer-Encoding: chunked\r\n";
    if (!keep_) {
      if (!HasToken(sent_, "Connection", "close")) out += "Connection: close\r\n";
    } else if (http10_) {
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
  if (timer_pending_ && timer_.expiry() <= at) return;
  timer_pending_ = true;
  timer_.expires_at(at);
  timer_.async_wait([self = Self()](const ErrorCode& ec) {
    if (ec == asio::error::operation_aborted) return;
    self->timer_pending_ = false;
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
      base::MutexLock lock(mu_);
      done = out_done_;
      done_at = done_at_;
    }
    if (!done || !ahead_pending_ || now < done_at + timeout) {
      return ArmTimer(done && ahead_pending_ ? done_at + timeout : now + timeout);
    }
  }
  core_->options.logger.Debug("http: request header timeout", {{"peer", peer_text_}});
  Close();
}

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
    if (Gone(ec)) return self->Close();
    if (ec) return self->Reject(400, "http: malformed request");
    self->OnHeader();
  });
}

void H1Conn::OnHeader() {
  waiting_ = false;
  timed_ = false;
  auto& msg = parser_->get();
  if (msg.version() != 10 && msg.version() != 11) return Reject(400, "http: unsupported version");
  if (msg.version() == 11 && msg.count(bhttp::field::host) == 0) {
    return Reject(400, "http: missing required Host header");
  }
  if (parser_->is_done()) return OnRequest();
  auto expect = msg.find(bhttp::field::expect);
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
  cancel_ = cancel;
  Dispatch(std::move(req).value(), head, keep_alive);
}

void H1Conn::Upgrade(H2Upgrade upgrade) {
  static constexpr std::string_view kSwitching =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  auto pending = std::make_shared<H2Upgrade>(std::move(upgrade));
  asio::async_write(socket_, asio::buffer(kSwitching.data(), kSwitching.size()),
                    [self = Self(), pending](const ErrorCode& ec, size_t) {
                      if (self->closed_) return;
                      if (ec) return self->Close();
                      self->HandOff(std::move(*pending));
                    });
}

void H1Conn::HandOff(std::optional<H2Upgrade> upgrade) {
  timer_.cancel();
  const auto rest = buf_.cdata();
  std::string initial(static_cast<const char*>(rest.data()), rest.size());
  buf_.consume(buf_.size());
  closed_ = true;
  untracked_ = true;
  {
    base::MutexLock lock(mu_);
    out_closed_ = true;
  }
  // The HTTP/2 connection is tracked before this one leaves, so that
  // Shutdown never sees a gap.
  StartH2Conn(core_, std::move(socket_), peer_, std::move(initial), std::move(upgrade));
  core_->Untrack(this);
}

void H1Conn::Dispatch(Request req, bool head, bool keep_alive) {
  {
    base::MutexLock lock(mu_);
    out_done_ = false;
    // Bytes of a pipelined request already read make a read-ahead needless.
    ahead_back_ = buf_.size() > 0;
  }
  const bool http10 = req.Proto() == "HTTP/1.0";
  core_->pool.Submit([core = core_, conn = Self(), req = std::move(req), head, http10, keep_alive,
                      cancel = cancel_]() mutable {
    if (!conn->Closed()) {
      H1Writer w(core, std::move(conn), head, http10, keep_alive);
      RunHandler(*core, req, w);
    }
    cancel.Cancel();
  });
  if (buf_.size() == 0) ReadAhead();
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
      base::MutexLock lock(self->mu_);
      self->ahead_back_ = true;
    }
    self->MaybeContinue();
  });
}

base::Status H1Conn::Send(std::span<const std::string_view> pieces, bool last, bool keep_alive,
                          bool wait) {
  bool post = false;
  {
    base::MutexLock lock(mu_);
    for (std::string_view rest : pieces) {
      // A large body goes out in slices of kMaxUnsent, each queued once the
      // one before has left, so it is never copied whole.
      do {
        drained_.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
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
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
          }
          if (rest.empty()) break;
        }
        const size_t take = wait ? std::min(rest.size(), kMaxUnsent - out_.size()) : rest.size();
        out_.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (!write_posted_) {
          write_posted_ = true;
          asio::post(executor_, [self = Self()]() { self->WriteOut(); });
        }
      } while (!rest.empty());
    }
    if (!last) return base::OkStatus();
    out_keep_alive_ = keep_alive;
    if (write_posted_) {
      out_pending_last_ = true;
      return base::OkStatus();
    }
    out_done_ = true;
    done_at_ = std::chrono::steady_clock::now();
    post = ahead_back_ || !keep_alive || core_->shutting_down.load();
  }
  if (post) asio::post(executor_, [self = Self()]() { self->MaybeContinue(); });
  return base::OkStatus();
}

void H1Conn::WriteOut() {
  if (closed_) return;
  {
    base::MutexLock lock(mu_);
    writing_.swap(out_);
    out_.clear();
    writing_last_ = std::exchange(out_pending_last_, false);
  }
  drained_.NotifyAll();
  asio::async_write(socket_, asio::buffer(writing_), [self = Self()](const ErrorCode& ec, size_t) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->writing_.clear();
    bool more;
    {
      base::MutexLock lock(self->mu_);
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

void H1Conn::MaybeContinue() {
  if (closed_) return;
  bool keep;
  {
    base::MutexLock lock(mu_);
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
    base::MutexLock lock(mu_);
    if (!ahead_back_) return;
    out_done_ = false;
    ahead_back_ = false;
  }
  cancel_ = base::Canceler();
  if (peer_gone_) return Close();
  if (!keep) return Linger();
  waiting_ = true;
  ArmHeaderTimer();
  ReadHeader();
}

void H1Conn::Reject(int code, std::string_view why) {
  core_->options.logger.Debug(why, {{"peer", peer_text_}});
  waiting_ = false;
  timer_.cancel();
  parser_.reset();
  const std::string body = absl::StrCat(code, " ", ReasonText(code));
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
  if (!untracked_) {
    untracked_ = true;
    core_->Untrack(this);
  }
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  timed_ = false;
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
    base::MutexLock lock(mu_);
    out_closed_ = true;
  }
  drained_.NotifyAll();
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

}  // namespace

void StartH1Conn(Core* core, tcp::socket socket, Addr peer) {
  auto conn = std::make_shared<H1Conn>(core, std::move(socket), std::move(peer));
  core->Track(conn);
  asio::post(conn->Executor(), [conn]() { conn->Start(); });
}

}  // namespace orvel::platform::http::detail
