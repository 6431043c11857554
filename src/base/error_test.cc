/*
 * Tests error identity, payload lookup and the early-return macros. The error cases build small
 * chains with Wrap, Join and WithPayload, then check that Is and As still reach the innermost
 * error. The Result cases run through Half, which fails on odd input, so the argument decides
 * which step returns the error.
 */
#include "base/error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/result.h"

namespace {

using orvel::base::Error;
using orvel::base::Result;
using orvel::base::Status;
namespace base = orvel::base;

// Sentinels are compared by identity, so the tests must share these objects instead of building
// equal ones.
const Error kErrSentinel("state: unknown enum value");
const Error kErrOther("state: invalid object id");

TEST(Error, WrapAndJoinKeepIdentityThroughTwoLevels) {
  Error inner = base::Wrap(kErrSentinel, "state: kind \"x\"");
  Error outer = base::Wrap(inner, "config: host \"web1\"");
  EXPECT_EQ(outer.Text(), "config: host \"web1\": state: kind \"x\": state: unknown enum value");
  EXPECT_TRUE(base::Is(outer, kErrSentinel));
  EXPECT_TRUE(base::Is(outer, inner));
  EXPECT_FALSE(base::Is(outer, kErrOther));

  Status joined = base::Join(Status(outer), Status(base::Wrap(kErrOther, "close")));
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().Text(),
            "config: host \"web1\": state: kind \"x\": state: unknown enum value\n"
            "close: state: invalid object id");
  EXPECT_TRUE(base::Is(joined, kErrSentinel));
  EXPECT_TRUE(base::Is(joined, kErrOther));
  // The search has to pass through a wrap, then the join, then another wrap to reach kErrOther.
  EXPECT_TRUE(base::Is(base::Wrap(joined, "main"), kErrOther));
}

TEST(Error, JoinDropsOkMembers) {
  EXPECT_TRUE(base::Join(Status(), Status()).ok());
  // With one failure left there is no newline, so the text equals that member's own.
  Status one = base::Join(Status(), Status(kErrOther));
  ASSERT_FALSE(one.ok());
  EXPECT_EQ(one.error().Text(), "state: invalid object id");
  EXPECT_TRUE(base::Is(one, kErrOther));
}

TEST(Error, SameTextIsNotSameIdentity) {
  Error lookalike("state: unknown enum value");
  EXPECT_FALSE(base::Is(lookalike, kErrSentinel));
  Error copy = kErrSentinel;
  EXPECT_TRUE(base::Is(copy, kErrSentinel));
}

struct Diagnostics {
  std::vector<std::string> problems;
};

TEST(Error, PayloadIsFoundThroughWraps) {
  Error diag = base::WithPayload("config: 2 problems", Diagnostics{{"a", "b"}});
  Error wrapped = base::Wrap(diag, "reload: validate");
  const Diagnostics* d = base::As<Diagnostics>(wrapped);
  ASSERT_NE(d, nullptr);
  EXPECT_THAT(d->problems, testing::ElementsAre("a", "b"));
  // The payload is a Diagnostics, and As matches the exact type, so asking for int gives null.
  EXPECT_EQ(base::As<int>(wrapped), nullptr);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  // Each use of the macro names its temporary after the source line, so two can share a scope if
  // they stand on separate lines.
  ORVEL_ASSIGN_OR_RETURN(int h, Half(v));
  ORVEL_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

Status CheckEven(int v) {
  ORVEL_RETURN_IF_ERROR(Half(v));
  return base::OkStatus();
}

TEST(Result, MacrosReturnEarlyWithTheError) {
  ASSERT_TRUE(Quarter(8).ok());
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) gives 3 and Half(3) fails, so the error comes from the second step.
  ASSERT_FALSE(Quarter(6).ok());
  EXPECT_EQ(Quarter(6).error().Text(), "odd");
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_FALSE(CheckEven(5).ok());
}

TEST(Result, AndThenAndTransform) {
  // The value goes 8, 4, 2 and then becomes the string "2".
  auto r = Half(8).and_then(Half).transform([](int v) { return std::to_string(v); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "2");
  auto bad = Half(3).transform([](int v) { return v + 1; });
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(Half(3).value_or(-1), -1);
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  // A unique_ptr cannot be copied, so the value has to be moved out of r.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 7);
}

}  // namespace
