/*
 * Pins the wire format from the outside, through the JSON codecs and the subject functions. The
 * writing tests compare whole encoded strings, so a renamed, reordered or dropped member fails
 * them, and then decode the same bytes to see the record come back. The reading tests feed
 * hand-written JSON to show what is tolerated, what counts as a version mismatch and what is a
 * plain decoding error.
 */
#include "work/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/time.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace state = orvel::state;
namespace work = orvel::work;
using ::testing::HasSubstr;

// The object name and the params both carry <, & and >, so that escaping is exercised in a quoted
// string as well as in JSON text passed through raw.
work::Request SampleRequest() {
  return {.id = "e1-1700000000000000000-7",
          .object_id = state::NewServiceID("web1", "http <a&b>"),
          .type = "http",
          .params = R"({"url":"http://web1/?a=1&b=<2>","expect":[200,301]})",
          .timeout = absl::Seconds(10),
          .zone = "eu",
          .reply_to = "orvel.results.e1"};
}

// The instant has a half second and a fixed offset of 7200 s, so that both must survive: it is
// written as 14:00:00.5+02:00.
work::Result SampleResult() {
  return {.request_id = "e1-1700000000000000000-7",
          .result = state::NewCheckResult(
              state::NewServiceID("web1", "http"), state::Status::kWarning,
              "HTTP WARNING - slow <2s>", "time=1.5s;1;2",
              base::Time(absl::FromUnixMillis(1772366400500), absl::FixedTimeZone(7200)),
              absl::Milliseconds(3))};
}

TEST(WorkSubjects, AreTheZoneAndEngineUnderTheirPrefixes) {
  EXPECT_EQ(work::WorkSubject("eu.west"), "orvel.work.eu.west");
  EXPECT_EQ(work::ResultsSubject("e1"), "orvel.results.e1");
}

TEST(RequestCodec, WritesTheVersionedEnvelope) {
  auto codec = work::NewJSONRequestCodec();
  EXPECT_EQ(codec->Name(), "json");
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string bytes, codec->Encode(SampleRequest()));
  EXPECT_EQ(
      bytes,
      R"({"v":1,"request":{"id":"e1-1700000000000000000-7","object_id":"web1/http \u003ca\u0026b\u003e",)"
      R"("type":"http","params":{"url":"http://web1/?a=1\u0026b=\u003c2\u003e","expect":[200,301]},)"
      R"("timeout_ns":10000000000,"zone":"eu","reply_to":"orvel.results.e1"}})");
  ORVEL_ASSERT_OK_AND_ASSIGN(work::Request back, codec->Decode(bytes));
  work::Request want = SampleRequest();
  want.params = R"({"url":"http://web1/?a=1\u0026b=\u003c2\u003e","expect":[200,301]})";
  EXPECT_EQ(back, want) << "params come back as the JSON text that was sent";

  // A default request shows that no member is left out when empty. Its params "" go out as null
  // and come back as "", which keeps the two requests equal.
  work::Request empty;
  ORVEL_ASSERT_OK_AND_ASSIGN(bytes, codec->Encode(empty));
  EXPECT_EQ(bytes,
            R"({"v":1,"request":{"id":"","object_id":"","type":"","params":null,"timeout_ns":0,)"
            R"("zone":"","reply_to":""}})");
  ORVEL_ASSERT_OK_AND_ASSIGN(back, codec->Decode(bytes));
  EXPECT_EQ(back, empty);
}

TEST(ResultCodec, RoundTripsTheCheckResultWithItsInstant) {
  auto codec = work::NewJSONResultCodec();
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string bytes, codec->Encode(SampleResult()));
  EXPECT_EQ(
      bytes,
      R"({"v":1,"result":{"request_id":"e1-1700000000000000000-7","result":{"object_id":"web1/http",)"
      R"("status":"WARNING","output":"HTTP WARNING - slow \u003c2s\u003e","perfdata":"time=1.5s;1;2",)"
      R"("executed_at":"2026-03-01T14:00:00.5+02:00","latency_ns":3000000,"timed_out":false}}})");
  ORVEL_ASSERT_OK_AND_ASSIGN(work::Result back, codec->Decode(bytes));
  EXPECT_EQ(back, SampleResult());
}

TEST(RequestCodec, ReadsMemberNamesWithoutRegardToCase) {
  auto codec = work::NewJSONRequestCodec();
  // Mixes odd letter case, an unknown "extra" and a repeated "zone" in one input. "web1" without a
  // slash reads as a host id, and 5 is taken as nanoseconds.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      work::Request r,
      codec->Decode(R"({"V":1,"Request":{"ID":"x","Object_Id":"web1","TIMEOUT_NS":5,"extra":[1],)"
                    R"("zone":"a","zone":"b"}})"));
  EXPECT_EQ(r.id, "x");
  EXPECT_EQ(r.object_id, state::NewHostID("web1"));
  EXPECT_EQ(r.timeout, absl::Nanoseconds(5));
  EXPECT_EQ(r.zone, "b") << "the last of a repeated member wins";
}

TEST(RequestCodec, RefusesOtherWireVersions) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The last two have no "v", so the version stays at the envelope's initial 0 and is refused like
  // any other wrong number.
  const Case cases[] = {
      {R"({"v":2,"request":{}})", "work: wire version mismatch: decode request: got 2, expected 1"},
      {R"({"request":{"id":"x"}})",
       "work: wire version mismatch: decode request: got 0, expected 1"},
      {"{}", "work: wire version mismatch: decode request: got 0, expected 1"},
  };
  auto codec = work::NewJSONRequestCodec();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto r = codec->Decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(base::Is(r.error(), work::kErrWireVersion));
  }
  // The result codec goes through the same template, so only the kind in the text differs.
  auto res = work::NewJSONResultCodec()->Decode(R"({"v":3,"result":{}})");
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text(), "work: wire version mismatch: decode result: got 3, expected 1");
}

TEST(RequestCodec, MalformedInputIsACodecErrorNotAVersionError) {
  auto codec = work::NewJSONRequestCodec();
  // In order: no input, no JSON, an object id with nothing before the slash, a duration as text, a
  // version as text, and a complete object with text after it. Where "v" is the number 1, the
  // version cannot be what fails.
  for (std::string bytes : {std::string(""), std::string("not json"),
                            std::string(R"({"v":1,"request":{"object_id":"/disk"}})"),
                            std::string(R"({"v":1,"request":{"timeout_ns":"10s"}})"),
                            std::string(R"({"v":"1"})"), std::string(R"({"v":1} x)")}) {
    SCOPED_TRACE(bytes);
    auto r = codec->Decode(bytes);
    ASSERT_FALSE(r.ok());
    // The prefix is the inner codec's own, which shows that its error is passed on without a
    // further wrapping.
    EXPECT_THAT(r.error().Text(), ::testing::StartsWith("codec: json: decode: "));
    EXPECT_FALSE(base::Is(r.error(), work::kErrWireVersion));
  }
  // The cause stays reachable through the codec's error, so callers can still match on the object
  // id.
  auto bad_id = codec->Decode(R"({"v":1,"request":{"object_id":"/disk"}})");
  EXPECT_TRUE(base::Is(bad_id.error(), state::kErrInvalidObjectID));
}

}  // namespace
