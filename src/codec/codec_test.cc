/*
 * Drives the JSON codec through its interface, with CheckResult as the record whose hand-written
 * form supplies the member rules. A fixed sample is compared byte for byte with its text and sent
 * there and back, while tables pin down which inputs decode and how failures read. The codec keeps
 * no state between calls, so the order of the tests does not matter.
 */
#include "codec/codec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "absl/time/time.h"
#include "base/time.h"
#include "state/check_result.h"
#include "state/enums.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace codec = orvel::codec;
namespace state = orvel::state;

// CheckResult is a record of the work wire with a hand-written JSON form.
class JSONCodecTest : public ::testing::Test {
 protected:
  std::unique_ptr<codec::Codec<state::CheckResult>> codec_ =
      codec::NewJSON<state::CheckResult>("json");

  // Values chosen to show in the text: markup that needs escapes, half a second, and a zone two
  // hours ahead. The instant is 12:00:00.5 in UTC and is written as 14:00:00.5+02:00; 12 ms
  // becomes 12000000 ns.
  static state::CheckResult Sample() {
    return state::NewCheckResult(
        state::NewServiceID("web1", "http"), state::Status::kWarning, "<b>slow</b> & late",
        "time=1.5s;1;2",
        base::Time(absl::FromUnixNanos(1772366400'500000000), absl::FixedTimeZone(2 * 3600)),
        absl::Milliseconds(12));
  }
};

TEST_F(JSONCodecTest, NameIsTheOneGiven) {
  EXPECT_EQ(codec_->Name(), "json");
  EXPECT_EQ(codec::NewJSON<state::CheckResult>("other")->Name(), "other");
}

TEST_F(JSONCodecTest, EncodesMembersInFieldOrderWithHTMLEscapes) {
  base::Result<std::string> bytes = codec_->Encode(Sample());
  ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
  EXPECT_EQ(
      *bytes,
      R"({"object_id":"web1/http","status":"WARNING",)"
      R"("output":"\u003cb\u003eslow\u003c/b\u003e \u0026 late","perfdata":"time=1.5s;1;2",)"
      R"("executed_at":"2026-03-01T14:00:00.5+02:00","latency_ns":12000000,"timed_out":false})");
}

TEST_F(JSONCodecTest, RoundTripKeepsTheRecordAndItsZone) {
  // The zero record goes along because its unset fields have to survive the trip too.
  for (const state::CheckResult& record : {Sample(), state::CheckResult{}}) {
    base::Result<std::string> bytes = codec_->Encode(record);
    ASSERT_TRUE(bytes.ok()) << bytes.error().Text();
    SCOPED_TRACE(*bytes);
    base::Result<state::CheckResult> back = codec_->Decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(*back, record);
  }
}

TEST_F(JSONCodecTest, DecodeRules) {
  // Differs from the zero record in just the three members that the last input below names.
  state::CheckResult mixed_case;
  mixed_case.object_id = state::NewHostID("db");
  mixed_case.status = state::Status::kCritical;
  mixed_case.output = "second";
  state::CheckResult zero;
  struct Case {
    std::string input;
    state::CheckResult want;
  } cases[] = {
      {"{}", zero},
      {" null ", zero},
      {R"({"unknown":[1,{"a":2}],"latency_ns":null})", zero},
      {R"({"OBJECT_ID":"db","Status":"critical","output":"first","Output":"second"})", mixed_case},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    base::Result<state::CheckResult> got = codec_->Decode(c.input);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(JSONCodecTest, DecodeFailuresCarryTheNameAndTheCause) {
  struct Case {
    std::string input;
    // Offsets count bytes from zero: in {"latency_ns":"5"} the brace, the quoted name and the
    // colon fill 0 to 13, so the value stands at 14.
    std::string want;
  } cases[] = {
      {"", "codec: json: decode: json: unexpected end of input at offset 0"},
      {"{} x",
       "codec: json: decode: json: invalid character 'x' after top-level value at offset 3"},
      {"[]", "codec: json: decode: json: expected object, found array at offset 0"},
      {R"({"latency_ns":"5"})",
       "codec: json: decode: json: member \"latency_ns\": expected number, found string at offset "
       "14"},
      {R"({"status":"fine"})",
       "codec: json: decode: json: member \"status\": state: unknown enum value: status \"fine\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    base::Result<state::CheckResult> got = codec_->Decode(c.input);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Matching text does not prove that the cause can still be tested, so its kind is looked up
  // through the wrapping.
  base::Result<state::CheckResult> bad_status = codec_->Decode(R"({"status":"fine"})");
  ASSERT_FALSE(bad_status.ok());
  EXPECT_TRUE(base::Is(bad_status.error(), state::kErrUnknownEnum));
}

TEST_F(JSONCodecTest, EncodeFailsOnAValueWithoutText) {
  state::CheckResult record = Sample();
  // A number without a status name; encoding has to fail rather than write something Decode would
  // refuse.
  record.status = static_cast<state::Status>(9);
  base::Result<std::string> bytes = codec_->Encode(record);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().Text(), "codec: json: encode: state: unknown enum value: status 9");
  EXPECT_TRUE(base::Is(bytes.error(), state::kErrUnknownEnum));
}

}  // namespace
