#pragma once
// What the generated service bindings (gen/orvel/v1/orvelv1connect/) share:
// the schema look-up and the router that puts a service's procedures under
// its path prefix. Callers use the generated headers, not this one.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/connect/envelope.h"
#include "platform/http/http.h"

namespace google::protobuf {
class FileDescriptor;
class MethodDescriptor;
}  // namespace google::protobuf

namespace orvel::v1::orvelv1connect::detail {

// The procedure of the service, both looked up by name in the schema
// file ("QueryService", "ListStatus"); null when either is missing, which
// the handler and client answer with internal. The caller reaches the file
// through one of its messages, which also links the file in.
const google::protobuf::MethodDescriptor* FindMethod(const google::protobuf::FileDescriptor* file,
                                                     std::string_view service,
                                                     std::string_view procedure);

// Hands a request whose path is exactly one of the routes' paths (case
// and trailing "/" count, nothing is cleaned up) to that route's handler;
// any other path is 404 "404 page not found\n" in plain text with
// "X-Content-Type-Options: nosniff".
std::shared_ptr<platform::http::Handler> NewRouter(
    std::vector<std::pair<std::string, std::shared_ptr<platform::http::Handler>>> routes);

// base_url without its trailing "/" characters.
std::string_view TrimBaseURL(std::string_view base_url);

// An implementation's typed answer as the handler's untyped one.
template <class T>
base::Result<platform::connect::AnyResponse> Untyped(
    base::Result<platform::connect::Response<T>> r) {
  if (!r.ok()) return r.error();
  return platform::connect::AnyResponse(std::move(*r));
}

}  // namespace orvel::v1::orvelv1connect::detail
