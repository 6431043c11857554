#pragma once
// What the server's HTTP/1.1 connections, HTTP/2 connections and listener
// share: the server's core, the connection interface and the response
// writers' common part. Internal to the server; no caller outside this
// folder includes it.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/status.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "platform/http/handler_pool.h"
#include "platform/http/http.h"
#include "platform/http/server.h"

namespace orvel::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// A body up to this size leaves whole when the handler returns, with its
// Content-Length; a larger one streams.
inline constexpr size_t kBodyBuffer = 64 << 10;
// A streaming handler's Write waits while this much is still unsent.
inline constexpr size_t kMaxUnsent = 256 << 10;

// --- header fields on the way out ---------------------------------------

inline bool IsTokenChar(unsigned char c) {
  return absl::ascii_isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

inline bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// A handler's value with CR, LF and NUL turned into spaces, so that no value
// can end the header early and start fields or a response of its own.
inline std::string CleanValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

inline bool BodyAllowed(int code) { return code >= 200 && code != 204 && code != 304; }

// The declared Content-Length, or -1 when there is none or it does not read.
inline int64_t DeclaredLength(const Header& h) {
  std::string_view v = h.Get("Content-Length");
  int64_t n = 0;
  if (v.empty() || !absl::SimpleAtoi(base::ToAbsl(v), &n) || n < 0) return -1;
  return n;
}

inline absl::string_view ReasonText(int code) {
  const auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  return absl::string_view(text.data(), text.size());
}

inline int ValidCode(int code) { return code >= 200 && code <= 999 ? code : 500; }

// --- the server's shared part ------------------------------------------

// The processors this process may run on.
inline int ProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

class Conn;

struct Core {
  std::shared_ptr<Handler> handler;
  ServerOptions options;
  detail::HandlerPool pool;
  std::atomic<bool> shutting_down{false};  // Shutdown has begun
  std::atomic<bool> closing_now{false};    // every connection is being cut

  base::Mutex mu;
  base::CondVar changed;  // a connection closed, or a wait's context ended
  absl::flat_hash_map<Conn*, std::weak_ptr<Conn>> conns ABSL_GUARDED_BY(mu);

  Core(std::shared_ptr<Handler> h, ServerOptions o)
      : handler(std::move(h)),
        options(std::move(o)),
        pool(options.max_handler_threads, ProcessorCount()) {}

  void Track(const std::shared_ptr<Conn>& c) {
    base::MutexLock lock(mu);
    conns.emplace(c.get(), c);
  }
  void Untrack(Conn* c) {
    {
      base::MutexLock lock(mu);
      conns.erase(c);
    }
    changed.NotifyAll();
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

  void WriteHeader(int code) override {
    if (code_ != 0) return;
    code_ = ValidCode(code);
    if (code_ != code) {
      core_->options.logger.Error("http: invalid status code", {{"code", code}});
    }
    sent_ = header_;
    declared_ = BodyAllowed(code_) ? DeclaredLength(sent_) : -1;
  }

 protected:
  WriterBase(Core* core, bool head) : core_(core), head_(head) {}

  // Counts bytes that may be sent and buffers them while they fit; gives
  // the Write's result when that is all, nothing when they must go out.
  std::optional<base::Status> Admit(std::string_view bytes) {
    WriteHeader(200);
    if (bytes.empty()) return base::OkStatus();
    if (!BodyAllowed(code_)) return kErrBodyNotAllowed;
    if (head_) {
      head_bytes_ += bytes.size();
      return base::OkStatus();
    }
    if (declared_ >= 0 && written_ + bytes.size() > static_cast<uint64_t>(declared_)) {
      return kErrContentLength;
    }
    written_ += bytes.size();
    if (!committed_ && buf_.size() + bytes.size() <= kBodyBuffer) {
      buf_.append(bytes);
      return base::OkStatus();
    }
    return std::nullopt;
  }

  Core* core_;
  const bool head_;
  http::Header header_, trailer_, sent_;
  int code_ = 0;
  int64_t declared_ = -1;
  uint64_t written_ = 0;
  size_t head_bytes_ = 0;
  std::string buf_;
  bool committed_ = false;
};

// What an HTTP/1.1 request asking for h2c hands on to HTTP/2.
struct H2Upgrade {
  std::string settings;  // the decoded HTTP2-Settings
  Request::Init request;
  bool head = false;
};

// Serves an accepted socket, from its I/O thread on, as HTTP/1.1 or, after
// the preface, as HTTP/2; tracked by core before this returns.
void StartH1Conn(Core* core, tcp::socket socket, Addr peer);

// Serves socket as HTTP/2 from here on, over the bytes already read (the
// client preface for prior knowledge) or, after a 101, with the upgrade's
// request as stream 1; tracked by core before it starts. Runs on the
// socket's I/O thread.
void StartH2Conn(Core* core, tcp::socket socket, Addr peer, std::string initial,
                 std::optional<H2Upgrade> upgrade);

}  // namespace orvel::platform::http::detail
