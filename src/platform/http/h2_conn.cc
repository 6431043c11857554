// HTTP/2 connections (nghttp2): streams, flow control of streamed bodies,
// trailers and GOAWAY on shutdown.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/http/conn_internal.h"

namespace orvel::platform::http::detail {
namespace {

// Also bounds the requests of one HTTP/2 connection waiting for a handler.
constexpr uint32_t kMaxConcurrentStreams = 250;

// --- HTTP/2 --------------------------------------------------------------

// One request stream. The fields above mu belong to the I/O thread; the
// ones below are shared with the handler's writer.
struct H2Stream {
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

  base::Mutex mu;
  base::CondVar drained;
  std::string out ABSL_GUARDED_BY(mu);  // body bytes nghttp2 has not taken yet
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
  H2Conn(Core* core, tcp::socket socket, Addr peer)
      : core_(core),
        socket_(std::move(socket)),
        peer_(std::move(peer)),
        peer_text_(peer_.String()),
        idle_(socket_.get_executor()),
        executor_(socket_.get_executor()) {}
  ~H2Conn() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Starts the session over the bytes already read (the client preface
  // for prior knowledge) or, after a 101, with the upgrade's request as
  // stream 1.
  void Start(std::string initial, std::optional<H2Upgrade> upgrade);

  void BeginShutdown() override {
    if (closed_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    Flush();
  }
  void ForceClose() override { Close(); }
  asio::any_io_executor Executor() override { return executor_; }

  // Called from the handler's thread: these post to the I/O thread.
  void PostResponse(std::shared_ptr<H2Stream> s, Fields fields, bool with_body) {
    Enqueue([s = std::move(s), fields = std::move(fields), with_body](H2Conn& c) {
      c.SubmitResponse(*s, fields, with_body, false);
    });
  }
  void PostResume(std::shared_ptr<H2Stream> s) {
    Enqueue([s = std::move(s)](H2Conn& c) { c.Resume(*s); });
  }
  void PostReset(std::shared_ptr<H2Stream> s) {
    Enqueue([s = std::move(s)](H2Conn& c) {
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
    bool post;
    {
      base::MutexLock lock(ops_mu_);
      ops_.push_back(std::move(op));
      post = !ops_posted_;
      ops_posted_ = true;
    }
    if (post) asio::post(executor_, [self = Self()]() { self->RunOps(); });
  }
  void RunOps() {
    std::vector<Op> ops;
    {
      base::MutexLock lock(ops_mu_);
      ops.swap(ops_);
      ops_posted_ = false;
    }
    if (closed_) return;
    for (Op& op : ops) op(*this);
    Flush();
  }
  static H2Conn* From(void* user_data) { return static_cast<H2Conn*>(user_data); }

  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  bool StreamGone(H2Stream& s) {
    base::MutexLock lock(s.mu);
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
  std::string wbuf_;
  bool writing_ = false;
  bool reading_ = false;
  bool closed_ = false;
  absl::flat_hash_map<int32_t, std::shared_ptr<H2Stream>> streams_;
  const asio::any_io_executor executor_;
  base::Mutex ops_mu_;
  std::vector<Op> ops_ ABSL_GUARDED_BY(ops_mu_);
  bool ops_posted_ ABSL_GUARDED_BY(ops_mu_) = false;
};

// Answers one HTTP/2 request on the handler's thread.
class H2Writer final : public WriterBase {
 public:
  H2Writer(Core* core, std::shared_ptr<H2Conn> conn, std::shared_ptr<H2Stream> s, bool head)
      : WriterBase(core, head), conn_(std::move(conn)), s_(std::move(s)) {}

  base::Status Write(std::string_view bytes) override { return Put(bytes, true); }
  base::Status WriteNoWait(std::string_view bytes) override { return Put(bytes, false); }

  base::Status Flush() override {
    WriteHeader(200);
    if (!committed_) Commit(false);
    return Push({}, false);
  }

  void Finish() {
    WriteHeader(200);
    if (!committed_) {
      Commit(true);
    } else {
      Push({}, true).IgnoreError();
    }
    if (declared_ >= 0 && !head_ && written_ != static_cast<uint64_t>(declared_)) {
      conn_->PostReset(s_);
    }
  }
  void Abort() { conn_->PostReset(s_); }

 private:
  // Sends the header; with final, the whole buffered body and the trailers
  // go with it.
  void Commit(bool final) {
    committed_ = true;
    Fields fields;
    fields.emplace_back(":status", absl::StrCat(code_));
    for (auto& f : H2Fields(sent_)) fields.push_back(std::move(f));
    const bool length_known = final || head_;
    if (length_known && declared_ < 0 && BodyAllowed(code_) && !sent_.Has("Content-Length")) {
      const size_t n = head_ ? head_bytes_ : buf_.size();
      if (!head_ || n > 0) fields.emplace_back("content-length", absl::StrCat(n));
    }
    Fields trailers = final ? H2Fields(trailer_) : Fields();
    const bool with_body =
        !head_ && BodyAllowed(code_) && (!final || !buf_.empty() || !trailers.empty());
    if (with_body) {
      base::MutexLock lock(s_->mu);
      s_->out = std::move(buf_);
      s_->out_off = 0;
      s_->eof = final;
      s_->trailers = std::move(trailers);
    }
    buf_.clear();
    conn_->PostResponse(s_, std::move(fields), with_body);
  }

  base::Status Put(std::string_view bytes, bool wait) {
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
      base::MutexLock lock(s_->mu);
      s_->drained.Wait(lock, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) {
        return !wait || s_->closed || s_->out.size() - s_->out_off < kMaxUnsent;
      });
      if (s_->closed) return kErrConnectionClosed;
      s_->out.append(bytes);
      if (last) {
        s_->eof = true;
        s_->trailers = H2Fields(trailer_);
      }
      if (s_->deferred && !s_->resume_posted) {
        s_->resume_posted = true;
        post = true;
      }
    }
    if (post) conn_->PostResume(s_);
    return base::OkStatus();
  }

  std::shared_ptr<H2Conn> conn_;
  std::shared_ptr<H2Stream> s_;
};

void H2Conn::Start(std::string initial, std::optional<H2Upgrade> upgrade) {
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
  if (core_->closing_now.load()) return Close();
  if (core_->shutting_down.load()) BeginShutdown();
  if (!initial.empty()) Feed(reinterpret_cast<const uint8_t*>(initial.data()), initial.size());
  if (closed_) return;
  Flush();
  if (streams_.empty()) ArmIdle();
  Read();
}

void H2Conn::Read() {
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

void H2Conn::Feed(const uint8_t* data, size_t n) {
  const ssize_t rv = nghttp2_session_mem_recv(session_, data, n);
  if (closed_) return;
  if (rv < 0) {
    core_->options.logger.Debug(
        "http2: bad input",
        {{"peer", peer_text_}, {"error", nghttp2_strerror(static_cast<int>(rv))}});
    nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  Flush();
}

void H2Conn::Flush() {
  if (closed_ || writing_) return;
  wbuf_.clear();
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

void H2Conn::Close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [id, s] : streams_) {
    {
      base::MutexLock lock(s->mu);
      s->closed = true;
    }
    s->drained.NotifyAll();
    s->cancel.Cancel();
  }
  streams_.clear();
  ErrorCode ignored;
  idle_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  core_->Untrack(this);
}

void H2Conn::ArmIdle() {
  idle_.expires_after(absl::ToChronoNanoseconds(core_->options.read_header_timeout));
  idle_.async_wait([self = Self()](const ErrorCode& ec) {
    if (ec || self->closed_ || !self->streams_.empty()) return;
    self->core_->options.logger.Debug("http: idle connection closed", {{"peer", self->peer_text_}});
    nghttp2_submit_goaway(self->session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(self->session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    self->Flush();
    if (!self->closed_ && !self->writing_) self->Close();
  });
}

void H2Conn::Dispatch(H2Stream& s, std::optional<Request::Init> init) {
  bool head = false;
  if (!init) {
    init.emplace();
    init->method = std::move(s.method);
    init->target = std::move(s.path);
    if (!s.authority.empty() && !s.header.Has("Host")) s.header.Add("Host", s.authority);
    init->header = std::move(s.header);
    init->body = std::move(s.body);
  }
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
  s.answered = true;
  s.cancel = cancel;
  auto stream = streams_.at(s.id);
  core_->pool.Submit([core = core_, conn = Self(), stream, req = std::move(req).value(), head,
                      cancel = cancel]() mutable {
    if (!conn->StreamGone(*stream)) {
      H2Writer w(core, std::move(conn), std::move(stream), head);
      RunHandler(*core, req, w);
    }
    cancel.Cancel();
  });
}

void H2Conn::AnswerError(H2Stream& s, int code, std::string_view why) {
  core_->options.logger.Debug(why, {{"peer", peer_text_}});
  s.answered = true;
  s.reset_after = nghttp2_session_get_stream_remote_close(session_, s.id) == 0;
  const std::string body = absl::StrCat(code, " ", ReasonText(code));
  {
    base::MutexLock lock(s.mu);
    s.out = body;
    s.eof = true;
  }
  SubmitResponse(s,
                 {{":status", absl::StrCat(code)},
                  {"content-type", "text/plain; charset=utf-8"},
                  {"content-length", absl::StrCat(body.size())}},
                 true, false);
}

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
    base::MutexLock lock(s.mu);
    s.resume_posted = false;
    deferred = s.deferred && !s.closed;
    s.deferred = false;
  }
  if (closed_ || !deferred) return;
  nghttp2_session_resume_data(session_, s.id);
}

int H2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Conn* c = From(ud);
  c->streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id);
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
  if (s == nullptr || s->answered) return 0;
  if (s->body.size() + len > c->core_->options.max_body_bytes) {
    s->body.clear();
    c->AnswerError(*s, 413, "http: request body too large");
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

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
  std::shared_ptr<H2Stream> s = std::move(it->second);
  c->streams_.erase(it);
  {
    base::MutexLock lock(s->mu);
    s->closed = true;
  }
  s->drained.NotifyAll();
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

ssize_t H2Conn::ReadBody(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                         uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  base::MutexLock lock(s->mu);
  const size_t n = std::min(length, s->out.size() - s->out_off);
  std::memcpy(buf, s->out.data() + s->out_off, n);
  s->out_off += n;
  if (s->out_off == s->out.size()) {
    s->out.clear();
    s->out_off = 0;
  }
  if (n > 0) s->drained.NotifyAll();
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
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace

void StartH2Conn(Core* core, tcp::socket socket, Addr peer, std::string initial,
                 std::optional<H2Upgrade> upgrade) {
  auto h2 = std::make_shared<H2Conn>(core, std::move(socket), std::move(peer));
  core->Track(h2);
  h2->Start(std::move(initial), std::move(upgrade));
}

}  // namespace orvel::platform::http::detail
