#pragma once
// RPC errors: a code, a message and error details, carried as the payload
// of a base::Error so that they survive wrapping and joining.
//
//   return connect::NewError(connect::Code::kNotFound, "host \"web1\" not found");
//   if (const connect::Error* e = base::As<connect::Error>(st)) ... e->code ...

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "google/protobuf/any.pb.h"
#include "platform/connect/code.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace orvel::platform::connect {

struct Error {
  Code code = Code::kUnknown;
  std::string message;
  // Messages packed in Any, in the order they were added.
  std::vector<google::protobuf::Any> details;
};

// An error whose text is "<code>: <message>" ("not_found: host \"web1\" not
// found") and whose payload is {code, message, details}.
base::Error NewError(Code code, std::string_view message,
                     std::vector<google::protobuf::Any> details = {});
// As above with cause's text as the message; cause stays testable with
// base::Is.
base::Error NewError(Code code, const base::Error& cause);

// msg packed for Error::details.
google::protobuf::Any Detail(const google::protobuf::Message& msg);

// What a failed call answers on the wire: the first RPC error in err's chain
// (depth first, so a refusal joined with a later failure answers the
// refusal); else canceled or deadline_exceeded for a context's error, with
// the whole text; else unknown with the whole text.
Error ErrorOf(const base::Error& err);

}  // namespace orvel::platform::connect
