#pragma once
// NewUnaryHandler: one unary procedure as an HTTP handler, speaking the
// Connect protocol (binary and JSON bodies), gRPC (HTTP/2 only) and
// gRPC-Web, with gzip, time-outs and errors in each protocol's form.
// Every call is a POST; the protocol is chosen by the Content-Type.
//
//   auto h = connect::NewUnaryHandler("/pkg.Echo/Echo", method,
//       [](const base::Context& ctx, const connect::AnyRequest& req)
//           -> base::Result<connect::AnyResponse> { ... },
//       {connect::WithInterceptors({audit, role})});
//   ORVEL_RETURN_IF_ERROR(mux.Handle("/pkg.Echo/Echo", h));

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/connect/envelope.h"
#include "platform/http/http.h"

namespace google::protobuf {
class MethodDescriptor;
}  // namespace google::protobuf

namespace orvel::platform::connect {

// A unary implementation, or a stage of an interceptor chain. Called from
// many threads at once. ctx ends when the client goes away or the call's
// time-out passes. An error reaches the client as ErrorOf (error.h) gives it.
using UnaryFunc =
    std::function<base::Result<AnyResponse>(const base::Context& ctx, const AnyRequest& req)>;

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // The function that runs in place of next: it may look at or change the
  // context and the request, refuse the call, or call next and look at the
  // outcome. Called once per handler, when it is built.
  virtual UnaryFunc WrapUnary(UnaryFunc next) const = 0;
};

namespace detail {
struct HandlerConfig {
  std::vector<std::shared_ptr<const Interceptor>> interceptors;
  size_t read_max_bytes = 16 << 20;
};
}  // namespace detail

class HandlerOption {
 public:
  explicit HandlerOption(std::function<void(detail::HandlerConfig&)> apply)
      : apply_(std::move(apply)) {}
  void Apply(detail::HandlerConfig& c) const { apply_(c); }

 private:
  std::function<void(detail::HandlerConfig&)> apply_;
};

// Interceptors around the implementation, the first outermost: it sees the
// call first and its outcome last. Options given twice add up.
HandlerOption WithInterceptors(std::vector<std::shared_ptr<const Interceptor>> interceptors);
// The largest request message, counted after decompression (default 16 MiB);
// a larger one is refused with resource_exhausted before the implementation
// runs.
HandlerOption WithReadMaxBytes(size_t n);
// Applies options in their order (a caller's list passed through bindings).
HandlerOption WithHandlerOptions(std::vector<HandlerOption> options);

// A handler that decodes the request as method's input type, runs fn behind
// the interceptors and encodes its answer. Without interceptors fn is called
// directly. Refusals before fn runs: a method other than POST is 405 with
// "Allow: POST"; an unknown Content-Type is 415 with "Accept-Post" listing
// the accepted ones; gRPC over HTTP/1 is 505 in plain text; an undecodable
// body is invalid_argument, an oversized one resource_exhausted, an unknown
// encoding unimplemented, a malformed time-out invalid_argument and a zero
// one deadline_exceeded, each in the protocol's error form. A null method
// answers every call with internal.
std::shared_ptr<http::Handler> NewUnaryHandler(std::string procedure,
                                               const google::protobuf::MethodDescriptor* method,
                                               UnaryFunc fn,
                                               std::vector<HandlerOption> options = {});

}  // namespace orvel::platform::connect
