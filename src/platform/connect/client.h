#pragma once
// NewUnaryClient: calls one unary procedure in the Connect protocol with a
// binary body, over the process's outgoing HTTP client. A client is built
// once and is safe from many threads at once.
//
//   auto http = connect::NewHTTPClient(httpclient::NewClient());
//   connect::UnaryClient echo = connect::NewUnaryClient(
//       http, "http://127.0.0.1:8080/orvel.test.EchoService/Echo", method,
//       {connect::WithClientInterceptors({bearer})});
//   ORVEL_ASSIGN_OR_RETURN(auto resp,
//       echo.Call<EchoResponse>(ctx, connect::Request<EchoRequest>(req)));

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "platform/connect/envelope.h"
#include "platform/connect/error.h"
#include "platform/connect/handler.h"
#include "platform/httpclient/client.h"

namespace google::protobuf {
class MethodDescriptor;
}  // namespace google::protobuf

namespace orvel::platform::connect {

// One HTTP request in, its whole response out (at most max_body bytes of
// body after decoding, else httpclient::kErrBodyTooLarge). Safe from many
// threads at once.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<httpclient::Response> Do(const base::Context& ctx,
                                                const httpclient::Request& request,
                                                size_t max_body) const = 0;
  // As Do, but the body goes to reader as it arrives, and the response's
  // body stays empty. By default Do's whole body is handed over at once.
  virtual base::Result<httpclient::Response> DoReading(const base::Context& ctx,
                                                       const httpclient::Request& request,
                                                       size_t max_body,
                                                       httpclient::BodyReader& reader) const;
};

// The HTTP client over the process's outgoing client.
std::shared_ptr<const HTTPClient> NewHTTPClient(std::shared_ptr<const httpclient::Client> client);

namespace detail {
struct ClientConfig {
  std::vector<std::shared_ptr<const Interceptor>> interceptors;
  size_t read_max_bytes = size_t{64} << 20;
};
}  // namespace detail

class ClientOption {
 public:
  explicit ClientOption(std::function<void(detail::ClientConfig&)> apply)
      : apply_(std::move(apply)) {}
  void Apply(detail::ClientConfig& c) const { apply_(c); }

 private:
  std::function<void(detail::ClientConfig&)> apply_;
};

// Interceptors around the exchange, the first outermost. A client
// interceptor may change the request's headers before it calls next
// (copy the envelope, then change Header()). Options given twice add up.
ClientOption WithClientInterceptors(std::vector<std::shared_ptr<const Interceptor>> interceptors);
// The largest answer read, counted after decompression (default 64 MiB);
// beyond it the call fails with resource_exhausted.
ClientOption WithClientReadMaxBytes(size_t n);
// Applies options in their order (a caller's list passed through bindings).
ClientOption WithClientOptions(std::vector<ClientOption> options);

class UnaryClient {
 public:
  // Sends req's message and headers and gives the answer as the method's
  // output type, its headers and its "Trailer-" fields. Every failure is
  // an RPC error (connect::ErrorOf gives its code, message and details):
  // the server's Connect error as it sent it; for an error answer without
  // one, a code from the HTTP status (400 internal, 401 unauthenticated,
  // 403 permission_denied, 404 unimplemented, 429, 502, 503 and 504
  // unavailable, else unknown); canceled or deadline_exceeded when ctx
  // ends; unavailable when the server cannot be reached or the URL is
  // unusable; resource_exhausted for an answer above the read limit. No
  // error text contains the URL's user information or query.
  base::Result<AnyResponse> CallUnary(const base::Context& ctx, const AnyRequest& req) const;

  // CallUnary with the answer typed; internal when T is not the method's
  // output type.
  template <class T>
  base::Result<Response<T>> Call(const base::Context& ctx, const AnyRequest& req) const {
    ORVEL_ASSIGN_OR_RETURN(AnyResponse any, CallUnary(ctx, req));
    if (any.Descriptor() != T::descriptor()) return NotA(any, T::descriptor());
    return Response<T>::FromAny(std::move(any));
  }

 private:
  friend UnaryClient NewUnaryClient(std::shared_ptr<const HTTPClient>, std::string_view,
                                    const google::protobuf::MethodDescriptor*,
                                    std::vector<ClientOption>);
  static base::Error NotA(const AnyResponse& any, const google::protobuf::Descriptor* want);

  UnaryFunc fn_;
};

// A client of the procedure at url (the base URL followed by the procedure
// path) whose messages are method's. It never fails: a URL without a
// scheme makes every call fail with unavailable, "missing scheme in URL
// \"10.0.0.5:8080\"". A null method makes every call fail with internal.
UnaryClient NewUnaryClient(std::shared_ptr<const HTTPClient> http_client, std::string_view url,
                           const google::protobuf::MethodDescriptor* method,
                           std::vector<ClientOption> options = {});

}  // namespace orvel::platform::connect
