#pragma once
// The outgoing HTTP client that delivery, sinks and data sources share: a
// Client is safe from any thread and keeps its connections open for reuse.
// It follows no redirects, speaks only http and https, always verifies
// certificates, and sets no time-out of its own unless its options give one:
// the caller's context bounds each call. No error it returns contains the URL.
//
//   ORVEL_ASSIGN_OR_RETURN(
//       httpclient::Request req,
//       httpclient::NewRequest("POST", url, {{"Content-Type", "application/json"}}, body));
//   ORVEL_ASSIGN_OR_RETURN(int code, client->Do(ctx, req));

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"

namespace orvel::httpclient {

struct Header {
  std::string name;
  std::string value;
};

// One request, checked by NewRequest. The body is a view: what it points to
// must outlive every Do of the request. Copies share method and URL.
class Request {
 public:
  const std::string& method() const { return target_->method; }
  const std::string& url() const { return target_->url; }
  const std::vector<Header>& headers() const { return headers_; }
  std::string_view body() const { return body_; }
  // "scheme://host[:port]" of the URL, with no user information, path or
  // query: the part of the URL that may appear in a message.
  const std::string& origin() const { return target_->origin; }

  // This request's method and URL with other headers and body, the headers
  // checked as NewRequest checks them: for many calls to one URL without
  // parsing it for each.
  base::Result<Request> With(std::vector<Header> headers, std::string_view body) const;

 private:
  friend base::Result<Request> NewRequest(std::string_view, std::string_view, std::vector<Header>,
                                          std::string_view);
  Request() = default;

  struct Target {
    std::string method;
    std::string url;
    std::string origin;
  };
  std::shared_ptr<const Target> target_;
  std::vector<Header> headers_;
  std::string_view body_;
};

// A request with the given method, URL, headers (sent in this order) and
// body. The errors never contain the URL:
//   invalid method "P OST"
//   parse URL: <why the URL does not read>, e.g. "Port number was not a decimal number between 0
//   and 65535" unsupported protocol scheme "ftp" invalid header field name "X Y" invalid header
//   field value for "Authorization" (a CR, LF or NUL in it)
base::Result<Request> NewRequest(std::string_view method, std::string_view url,
                                 std::vector<Header> headers, std::string_view body);

struct ClientOptions {
  // A PEM file of further certificate authorities trusted beside the
  // system's roots (for tests); empty for the system's roots alone.
  std::string ca_file;
  // The limit of one whole exchange, from connecting to the last byte of
  // the response; zero for none. Past it a call fails with the transport's
  // text ("Operation timed out after 30000 milliseconds with 0 bytes
  // received").
  absl::Duration timeout = absl::ZeroDuration();
  // Every request goes through this forward proxy ("http://proxy:3128");
  // empty to take the proxy from the environment.
  std::string proxy;
  // Cleartext URLs speak HTTP/2, reached by the HTTP/1.1 Upgrade (https
  // already offers it by ALPN). libcurl 7.88 fails requests after the
  // first on a prior-knowledge connection, so the Upgrade is the way in.
  bool h2c = false;
};

// Returned by Send when the decoded body is longer than its limit.
inline const base::Error kErrBodyTooLarge("httpclient: response body exceeds the limit");

// What Exchange gives of a response.
struct Response {
  int code = 0;
  // The first bytes of the body, as many as were asked for.
  std::string body;
  // Why the body could not be read to its end after the status arrived
  // (the transport's text); empty when it could.
  std::string body_error;
  // The fields of the final response in their order, names as sent; only
  // Send fills them.
  std::vector<Header> headers;
};

// Takes a whole response body as it arrives, for a caller that consumes it
// piece by piece rather than holding all of it first.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Each piece of the decoded body in order, once the status code and the
  // header fields are known. An error stops the transfer (closing the
  // connection) and is what Send returns.
  virtual base::Status Read(int code, const std::vector<Header>& headers,
                            std::string_view piece) = 0;
};

// name in the canonical form of a header name: the first letter and every
// letter after a "-" in upper case, the others in lower case
// ("content-type" -> "Content-Type"). A name holding a character that is
// not a token character is given back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of an HTTP status code ("Not Found"), empty for
// a code without one.
std::string_view StatusText(int code);

class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends the request under ctx and gives the response's status code once
  // the response has arrived. Up to 64 KiB of the response body is read
  // and dropped so that the connection can serve the next call; a longer
  // body closes the connection instead. Redirects are returned, not
  // followed. Proxies come from ClientOptions::proxy, else from the usual
  // environment variables (http_proxy, https_proxy, no_proxy). Errors:
  //   ctx.Err() itself (so base::Is(err, base::kErrDeadlineExceeded) holds)
  //   when ctx ends before the response arrives;
  //   the transport's text otherwise ("Failed to connect to 127.0.0.1 port
  //   9 after 0 ms: Couldn't connect to server", "SSL certificate problem:
  //   unable to get local issuer certificate", ...).
  base::Result<int> Do(const base::Context& ctx, const Request& request) const;

  // As Do, also keeping the first keep_body bytes of the response body.
  // A body that breaks off after the status arrived is no failure here: the
  // response tells it in body_error.
  base::Result<Response> Exchange(const base::Context& ctx, const Request& request,
                                  size_t keep_body) const;

  // As Do, but reads the whole response with its header fields: it offers
  // "Accept-Encoding: gzip", decodes a gzip body, and fails with
  // kErrBodyTooLarge (closing the connection) once more than max_body
  // decoded bytes arrive; a body that breaks off is the transport's error.
  base::Result<Response> Send(const base::Context& ctx, const Request& request,
                              size_t max_body) const;
  // As Send, but the body goes to reader as it arrives, not into the
  // response, whose body stays empty.
  base::Result<Response> Send(const base::Context& ctx, const Request& request, size_t max_body,
                              BodyReader& reader) const;

  // Closes the idle connections. Calls in flight keep theirs; later calls
  // open new ones.
  void CloseIdle() const;

 private:
  struct Handle;
  friend std::shared_ptr<const Client> NewClient(ClientOptions);
  explicit Client(ClientOptions options);

  // keep_body bytes kept of a drained body; or, with whole set, every byte
  // up to *whole and the header fields.
  base::Result<Response> Run(const base::Context& ctx, const Request& request, size_t keep_body,
                             std::optional<size_t> whole, BodyReader* reader = nullptr) const;
  std::unique_ptr<Handle> Take() const;
  void Give(std::unique_ptr<Handle> handle) const;

  const ClientOptions options_;
  // Idle transfer handles, each holding the connections it opened. A call
  // takes one (or makes one) and gives it back, so there are never more
  // handles than calls that were in flight at once.
  mutable base::Mutex mu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_ ABSL_GUARDED_BY(mu_);
};

// The process's client; also sets up the HTTP library once per process.
std::shared_ptr<const Client> NewClient(ClientOptions options = {});

}  // namespace orvel::httpclient
