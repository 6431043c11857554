/*
 * Pins the text of the encoded lines, because key order, escapes and number forms are what a
 * reader of the output sees. The row cases start from one shared base row and change a few fields
 * each, so a failing case points at the fields it touched. The event cases run through the real
 * JSON codec, compare the fixed start of the line, decode it again, and end with the error for an
 * event that has no payload.
 */
#include "sink/internal/jsonl/jsonl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "absl/time/time.h"
#include "base/time.h"
#include "eventlog/event.h"
#include "eventlog/json_codec.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace jsonl = orvel::sink::jsonl;
namespace sink = orvel::sink;
namespace state = orvel::state;

// Gives a valid row with an empty string (crit), an absent bound (max) and a bound of 0 (min), so
// the plain case already shows that 0 is written as 0 and only an absent bound as null.
sink::Row BaseRow() {
  return sink::Row{.seq = 7,
                   .object_id = "web1/http",
                   .at = base::Time::FromUnixNanos(1772366400'500000000),
                   .origin = "active",
                   .label = "time",
                   .value = 0.012,
                   .uom = "ms",
                   .unit = "s",
                   .kind = "gauge",
                   .raw_value = 12,
                   .warn = "0.1",
                   .crit = "",
                   .min = 0,
                   .max = std::nullopt};
}

TEST(EncodeRows, WritesEachRowAsOneLineInKeyOrder) {
  struct Case {
    const char* name;
    sink::Row row;
    const char* want;
  };
  sink::Row plain = BaseRow();
  sink::Row escaped = BaseRow();
  escaped.object_id = "a<b>&c";
  escaped.label = "x\xe2\x80\xa8y\xe2\x80\xa9z\"\\";
  // A lone 0xff is not valid UTF-8; the expected line has the replacement character U+FFFD in its
  // place.
  escaped.warn = "bad\xff";
  sink::Row numbers = BaseRow();
  // These values lie on both sides of the switch to exponent form: 1e-7 keeps its exponent while
  // 1e-6 is written out as 0.000001, and 1e21 becomes 1e+21.
  numbers.value = 1e-7;
  numbers.raw_value = 1e21;
  numbers.min = 1e-6;
  numbers.max = 123456789.25;
  sink::Row offset = BaseRow();
  // The same second as the base row seen from two hours east: 12:00 UTC must come out as 14:00
  // with +02:00, not be converted back to UTC, and all nine fraction digits are kept.
  offset.at = base::Time(absl::FromUnixNanos(1772366400'123456789), absl::FixedTimeZone(2 * 3600));
  offset.min = std::nullopt;
  sink::Row not_finite = BaseRow();
  // Both infinities and NaN are spread over the plain numbers and the optional bounds, since those
  // two kinds of field are written by different helpers.
  not_finite.value = std::numeric_limits<double>::infinity();
  not_finite.raw_value = std::numeric_limits<double>::quiet_NaN();
  not_finite.min = -std::numeric_limits<double>::infinity();
  not_finite.max = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"plain", plain,
       R"({"seq":7,"object_id":"web1/http","at":"2026-03-01T12:00:00.5Z","origin":"active",)"
       R"("label":"time","value":0.012,"uom":"ms","unit":"s","kind":"gauge","raw_value":12,)"
       R"("warn":"0.1","crit":"","min":0,"max":null})"},
      {"escaped", escaped,
       R"({"seq":7,"object_id":"a\u003cb\u003e\u0026c","at":"2026-03-01T12:00:00.5Z",)"
       R"("origin":"active","label":"x\u2028y\u2029z\"\\","value":0.012,"uom":"ms","unit":"s",)"
       R"("kind":"gauge","raw_value":12,"warn":"bad\ufffd","crit":"","min":0,"max":null})"},
      {"numbers", numbers,
       R"({"seq":7,"object_id":"web1/http","at":"2026-03-01T12:00:00.5Z","origin":"active",)"
       R"("label":"time","value":1e-7,"uom":"ms","unit":"s","kind":"gauge","raw_value":1e+21,)"
       R"("warn":"0.1","crit":"","min":0.000001,"max":123456789.25})"},
      {"offset", offset,
       R"({"seq":7,"object_id":"web1/http","at":"2026-03-01T14:00:00.123456789+02:00",)"
       R"("origin":"active","label":"time","value":0.012,"uom":"ms","unit":"s","kind":"gauge",)"
       R"("raw_value":12,"warn":"0.1","crit":"","min":null,"max":null})"},
      {"not finite", not_finite,
       R"({"seq":7,"object_id":"web1/http","at":"2026-03-01T12:00:00.5Z","origin":"active",)"
       R"("label":"time","value":null,"uom":"ms","unit":"s","kind":"gauge","raw_value":null,)"
       R"("warn":"0.1","crit":"","min":null,"max":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonl::EncodeRows(std::vector<sink::Row>{c.row}), std::string(c.want) + "\n");
  }
}

// A batch must equal its rows encoded one by one and joined. The second row has the lower seq, 3
// after 7, so an encoder that sorted by seq would fail here.
TEST(EncodeRows, ConcatenatesLinesInBatchOrder) {
  sink::Row a = BaseRow();
  sink::Row b = BaseRow();
  b.seq = 3;
  b.label = "size";
  const std::string one_a = jsonl::EncodeRows(std::vector<sink::Row>{a});
  const std::string one_b = jsonl::EncodeRows(std::vector<sink::Row>{b});
  EXPECT_EQ(jsonl::EncodeRows(std::vector<sink::Row>{a, b}), one_a + one_b);
  EXPECT_EQ(jsonl::EncodeRows({}), "");
}

// The same event goes in twice, so the output must split into two equal halves, and either half
// can be checked as a complete line.
TEST(EncodeEvents, WritesVersionTwoEnvelopesOfTheLogsCodec) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto codec, eventlog::NewCodec("json"));
  const base::Time at(absl::FromUnixNanos(1772366400'250000000), absl::FixedTimeZone(-5 * 3600));
  const eventlog::Event e =
      eventlog::NewEvent(42, eventlog::Stamp{3, "e1"},
                         eventlog::NewCheckExecuted(state::NewCheckResult(
                             state::NewServiceID("web1", "http"), state::Status::kOk, "OK <b>", "",
                             at, absl::Milliseconds(2))));
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string got,
                             jsonl::EncodeEvents(*codec, std::vector<eventlog::Event>{e, e}));
  const std::string line =
      R"({"v":2,"type":"check_executed","seq":42,"epoch":3,"writer":"e1","object_id":"web1/http",)"
      R"("occurred_at":"2026-03-01T07:00:00.25-05:00","data":{"status":"OK","output":"OK \u003cb\u003e",)";
  // An odd size could not be two equal lines, and the split below would then cut at the wrong
  // place.
  ASSERT_EQ(got.size() % 2, 0u);
  const std::string first = got.substr(0, got.size() / 2);
  EXPECT_THAT(first, ::testing::StartsWith(line));
  EXPECT_TRUE(first.ends_with("}\n")) << first;
  EXPECT_EQ(got, first + first);
  // The decoded line is the envelope of the event.
  ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Envelope env,
                             codec->Decode(std::string_view(first).substr(0, first.size() - 1)));
  EXPECT_EQ(env, eventlog::NewEnvelope(e));
}

// The cause must stay reachable through the added prefix: the text is compared as a whole, and Is
// still finds the codec's own error kind.
TEST(EncodeEvents, RefusesTheBatchAtTheFirstEventTheCodecCannotWrite) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto codec, eventlog::NewCodec("json"));
  eventlog::Event no_payload;
  no_payload.seq = 1;
  base::Result<std::string> r =
      jsonl::EncodeEvents(*codec, std::vector<eventlog::Event>{no_payload});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "sink: encode event: eventlog: unknown payload type: <nil>");
  EXPECT_TRUE(base::Is(r.error(), eventlog::kErrUnknownPayload));
}

}  // namespace
