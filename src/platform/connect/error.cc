/*
 * Builds RPC errors as payloads of base errors and turns any base error back into the one RPC
 * error that a failed call answers.
 */
#include "platform/connect/error.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "base/strings.h"
#include "google/protobuf/message.h"

namespace orvel::platform::connect {

base::Error NewError(Code code, std::string_view message,
                     std::vector<google::protobuf::Any> details) {
  std::string text = absl::StrCat(base::ToAbsl(CodeName(code)), ": ", base::ToAbsl(message));
  return base::WithPayload(std::move(text), Error{code, std::string(message), std::move(details)});
}

base::Error NewError(Code code, const base::Error& cause) {
  return base::WithPayload(absl::StrCat(base::ToAbsl(CodeName(code)), ": ", cause.Text()),
                           Error{code, cause.Text(), {}}, {cause});
}

google::protobuf::Any Detail(const google::protobuf::Message& msg) {
  google::protobuf::Any any;
  any.PackFrom(msg);
  return any;
}

Error ErrorOf(const base::Error& err) {
  // The payload is looked for before the context errors: an unavailable error made from a deadline
  // cause answers unavailable, though base::Is would find the deadline in it too.
  if (const Error* e = base::As<Error>(err)) return *e;
  if (base::Is(err, base::kErrDeadlineExceeded)) return {Code::kDeadlineExceeded, err.Text(), {}};
  if (base::Is(err, base::kErrCanceled)) return {Code::kCanceled, err.Text(), {}};
  return {Code::kUnknown, err.Text(), {}};
}

}  // namespace orvel::platform::connect
