#pragma once
// What HTTP handlers see: header maps, requests, response writers and the
// Handler interface. The server (server.h) calls Handler::Serve on one of its
// handler threads with a Request and a ResponseWriter that belong to that
// call alone: neither may be used after Serve returns.
//
//   class Health final : public http::Handler {
//     void Serve(const http::Request&, http::ResponseWriter& w) override {
//       w.Write("ok").IgnoreError();
//     }
//   };

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orvel::platform::http {

// Serve returns it once Shutdown has run.
inline const base::Error kErrServerClosed("http: server closed");
// A write to a client that is gone, or to a request the server cut.
inline const base::Error kErrConnectionClosed("http: connection closed");
// A write of body bytes to a 204 or 304 response.
inline const base::Error kErrBodyNotAllowed(
    "http: request method or response status code does not allow body");
// A write past the Content-Length that the handler declared.
inline const base::Error kErrContentLength("http: wrote more than the declared Content-Length");
// A request target that is not an absolute path with valid %XX escapes.
inline const base::Error kErrBadTarget("http: invalid request target");

// Header fields in the order they were added. Names compare without regard
// to ASCII case; each added value is its own field.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or "" when there is none. The view is valid
  // until the header changes.
  std::string_view Get(std::string_view name) const;
  // Every value of name in order; empty when there is none.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// An IP address and port: the client of a request, or the server's listener.
struct Addr {
  std::string ip;  // "127.0.0.1", "::1"
  uint16_t port = 0;

  // "127.0.0.1:8080", "[::1]:8080".
  std::string String() const;
};

// One request, its body read whole.
class Request {
 public:
  struct Init {
    std::string method = "GET";
    // The request target in origin form as it was sent: "/path?query".
    std::string target = "/";
    http::Header header;
    std::string body;
    std::string proto = "HTTP/1.1";
    Addr peer;
    // Whether the request arrived over TLS.
    bool tls = false;
    // Done when the request is over; none (never done) by default.
    base::Context context;
  };

  std::string_view Method() const { return method_; }
  // The path with its %XX escapes decoded: "/a b" for "/a%20b".
  std::string_view Path() const { return path_; }
  // The path as it was sent.
  std::string_view EscapedPath() const { return escaped_path_; }
  // The text after "?", without it; "" when there is none.
  std::string_view RawQuery() const { return raw_query_; }
  const http::Header& Header() const { return header_; }
  std::string_view Body() const { return body_; }
  // "HTTP/1.1", "HTTP/1.0" or "HTTP/2.0".
  std::string_view Proto() const { return proto_; }
  // The client's address as the socket reports it.
  const Addr& Peer() const { return peer_; }
  // True when the request arrived over TLS. The server here speaks
  // cleartext only, so the requests it builds say false.
  bool TLS() const { return tls_; }
  // Done when the client resets the stream or closes the connection, when
  // the server cuts the request at the end of a Shutdown, and once Serve has
  // returned. A handler that waits long should wait on it.
  const base::Context& Context() const { return context_; }

 private:
  friend base::Result<Request> NewRequest(Init init);
  Request() = default;

  std::string method_;
  std::string path_;
  std::string escaped_path_;
  std::string raw_query_;
  http::Header header_;
  std::string body_;
  std::string proto_;
  Addr peer_;
  bool tls_ = false;
  base::Context context_;
};

// A request from its parts (the server builds every request with it; tests
// of handlers may too). The target must start with "/" and its path must
// have valid escapes, else base::Is(err, kErrBadTarget).
base::Result<Request> NewRequest(Request::Init init);

// How a handler answers. Only the thread that runs Serve may use it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response's header fields: change them before WriteHeader or the
  // first Write; later changes are not sent. Content-Length set here is
  // honoured; framing fields (Transfer-Encoding) are the server's own.
  virtual http::Header& Header() = 0;
  // Fields sent after the body (HTTP/2 trailers, the trailer section of a
  // chunked HTTP/1.1 response). Set them any time before Serve returns; a
  // response with trailers is never sent with a Content-Length alone on
  // HTTP/1.1.
  virtual http::Header& Trailer() = 0;
  // Fixes the status code (200 to 999; anything else sends 500). Only the
  // first call counts. Without a call, the first Write or the end of Serve
  // sends 200.
  virtual void WriteHeader(int code) = 0;
  // Appends to the body. Bytes are buffered: a response that fits the
  // buffer leaves when Serve returns, with its Content-Length; a larger one,
  // or a Flush, sends the header and streams the rest. Blocks while the
  // client is slow to read. Errors: kErrConnectionClosed once the client is
  // gone or the request was cut; kErrBodyNotAllowed for 204 and 304;
  // kErrContentLength past a declared Content-Length. The body of a HEAD
  // response is dropped without an error.
  virtual base::Status Write(std::string_view bytes) = 0;
  // As Write, but never waits for the client: what it has not taken yet is
  // kept, however much that is. For a writer that must not block, such as
  // one holding a lock while it writes. By default Write.
  virtual base::Status WriteNoWait(std::string_view bytes) { return Write(bytes); }
  // Sends the header and whatever is buffered now. kErrConnectionClosed as
  // for Write.
  virtual base::Status Flush() = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Answers one request. Called from several threads at once.
  virtual void Serve(const Request& req, ResponseWriter& w) = 0;
};

// A Handler made from a function.
class HandlerFunc final : public Handler {
 public:
  using Func = std::function<void(const Request&, ResponseWriter&)>;
  explicit HandlerFunc(Func fn) : fn_(std::move(fn)) {}
  void Serve(const Request& req, ResponseWriter& w) override { fn_(req, w); }

 private:
  Func fn_;
};

}  // namespace orvel::platform::http
