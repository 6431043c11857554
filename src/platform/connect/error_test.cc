/*
 * Pins the mapping between codes, names and HTTP statuses, the choice ErrorOf makes among several
 * errors, and the text and payload that NewError builds. The first two tests walk tables and trace
 * each row's name, so a failure tells its case. The last packs a detail, reads it back and then
 * wraps a cause.
 */
#include "platform/connect/error.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "testdata/echo.pb.h"

namespace {

namespace base = orvel::base;
namespace connect = orvel::platform::connect;
using connect::Code;

TEST(CodeName, EveryCodeHasItsNameAndStatus) {
  struct Case {
    Code code;
    std::string_view name;
    int http;
  };
  // Several codes share a status, as already_exists and aborted do with 409, so a status cannot be
  // turned back into a code. Names are distinct and are checked both ways.
  const Case cases[] = {
      {Code::kCanceled, "canceled", 499},
      {Code::kUnknown, "unknown", 500},
      {Code::kInvalidArgument, "invalid_argument", 400},
      {Code::kDeadlineExceeded, "deadline_exceeded", 504},
      {Code::kNotFound, "not_found", 404},
      {Code::kAlreadyExists, "already_exists", 409},
      {Code::kPermissionDenied, "permission_denied", 403},
      {Code::kResourceExhausted, "resource_exhausted", 429},
      {Code::kFailedPrecondition, "failed_precondition", 400},
      {Code::kAborted, "aborted", 409},
      {Code::kOutOfRange, "out_of_range", 400},
      {Code::kUnimplemented, "unimplemented", 501},
      {Code::kInternal, "internal", 500},
      {Code::kUnavailable, "unavailable", 503},
      {Code::kDataLoss, "data_loss", 500},
      {Code::kUnauthenticated, "unauthenticated", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect::CodeName(c.code), c.name);
    EXPECT_EQ(connect::CodeFromName(c.name), c.code);
    EXPECT_EQ(connect::ConnectHTTPStatus(c.code), c.http);
  }
  // Success is not an error code, so its name must give nothing rather than a default.
  EXPECT_FALSE(connect::CodeFromName("ok").has_value());
  // A value outside the enum still gets a status, the one for internal faults.
  EXPECT_EQ(connect::ConnectHTTPStatus(static_cast<Code>(99)), 500);
}

TEST(ErrorOf, TakesTheFirstRPCErrorInTheChain) {
  const base::Error refusal = connect::NewError(Code::kPermissionDenied, "insufficient role");
  const base::Error audit("audit: log unavailable");
  const base::Error later = connect::NewError(Code::kInternal, "late");
  struct Case {
    std::string name;
    base::Error err;
    Code code;
    std::string message;
  };
  // Order decides only between two RPC errors; a plain error is passed over wherever it stands in
  // the join. Wrapping with "api" does not show in the message, which comes from the payload,
  // while the last three rows have no payload and answer their whole text.
  const Case cases[] = {
      {"plain", refusal, Code::kPermissionDenied, "insufficient role"},
      {"joined with an audit failure", base::Join(refusal, audit), Code::kPermissionDenied,
       "insufficient role"},
      {"joined after a plain error", base::Join(audit, refusal), Code::kPermissionDenied,
       "insufficient role"},
      {"two RPC errors", base::Join(refusal, later), Code::kPermissionDenied, "insufficient role"},
      {"wrapped", base::Wrap(refusal, "api"), Code::kPermissionDenied, "insufficient role"},
      {"deadline", base::kErrDeadlineExceeded, Code::kDeadlineExceeded,
       "context deadline exceeded"},
      {"canceled, wrapped", base::Wrap(base::kErrCanceled, "send"), Code::kCanceled,
       "send: context canceled"},
      {"anything else", base::Wrap(audit, "x"), Code::kUnknown, "x: audit: log unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const connect::Error e = connect::ErrorOf(c.err);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(NewError, TextIsCodeAndMessageAndDetailsArePacked) {
  orvel::test::FailDetail d;
  d.set_reason("why");
  const base::Error err = connect::NewError(Code::kNotFound, "host \"web1\"", {connect::Detail(d)});
  EXPECT_EQ(err.Text(), "not_found: host \"web1\"");
  const connect::Error* e = base::As<connect::Error>(err);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->details.size(), 1u);
  EXPECT_EQ(e->details[0].type_url(), "type.googleapis.com/orvel.test.FailDetail");
  orvel::test::FailDetail back;
  ASSERT_TRUE(e->details[0].UnpackTo(&back));
  EXPECT_EQ(back.reason(), "why");

  const base::Error cause("datasource: timeout");
  const base::Error wrapped = connect::NewError(Code::kUnavailable, cause);
  EXPECT_EQ(wrapped.Text(), "unavailable: datasource: timeout");
  EXPECT_TRUE(base::Is(wrapped, cause));
  // The message is the cause's text alone, without the "unavailable: " that Text() puts before it.
  EXPECT_EQ(connect::ErrorOf(wrapped).message, "datasource: timeout");
}

}  // namespace
