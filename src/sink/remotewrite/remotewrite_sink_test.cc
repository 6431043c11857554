/*
 * Checks the encoder against bytes assembled by hand, and the sink against a recording HTTP
 * server. The expected labels come from a local Label helper that does not use the production wire
 * code, so an error there cannot cancel itself out. The sink test sends three batches in order
 * through one sink and one cursor file, and its later checks depend on the seq that the earlier
 * batches left in the file.
 */
#include "sink/remotewrite/remotewrite_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <snappy.h>

#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "base/time.h"
#include "sink/cursor.h"
#include "testutil/http_recorder.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace remotewrite = orvel::sink::remotewrite;
namespace sink = orvel::sink;
namespace testutil = orvel::testutil;
using ::testing::HasSubstr;

// The time is 1.5e9 ns, which the encoder must write as 1500 ms. raw_value and the thresholds keep
// their defaults, since the encoder does not read them.
sink::Row MakeRow(std::string object, std::string unit, std::string kind, std::string uom = "") {
  return sink::Row{.seq = 1,
                   .object_id = std::move(object),
                   .at = base::Time::FromUnixNanos(1'500'000'000),
                   .origin = "active",
                   .label = "l",
                   .value = 1.5,
                   .uom = std::move(uom),
                   .unit = std::move(unit),
                   .kind = std::move(kind)};
}

// Tag 0x0a is field 1 and 0x12 is field 2, both length-delimited: (1 << 3) | 2 = 10 and (2 << 3) |
// 2 = 18. Lengths are written as a single byte, which is a correct varint only below 128, so names
// and values here must stay short.
std::string Label(std::string_view name, std::string_view value) {
  std::string inner = "\x0a";
  inner += static_cast<char>(name.size());
  inner += name;
  inner += "\x12";
  inner += static_cast<char>(value.size());
  inner += value;
  return "\x0a" + std::string(1, static_cast<char>(inner.size())) + inner;
}

TEST(EncodeWriteRequest, GoldenBytesOfOneSeries) {
  sink::Row row = MakeRow("h/s", "s", "gauge");
  // A time before 1970 exercises the negative timestamp, the longest varint there is.
  row.at = base::Time::FromUnixNanos(-1'500'000'000);
  // The length 9 is passed explicitly because the zero bytes would otherwise end the literal
  // early. Tag 0x09 is field 1 as a 64-bit value, followed by 1.5 in little-endian order.
  const std::string sample = std::string("\x09\x00\x00\x00\x00\x00\x00\xf8\x3f", 9) +
                             "\x10\xa4\xf4\xff\xff\xff\xff\xff\xff\xff\x01";  // -1500 ms
  // The sample's length 0x14 is 20: 9 bytes for the value, then one tag byte and ten varint bytes
  // for the timestamp.
  const std::string series = Label("__name__", "orvel_perfdata_seconds") + Label("host", "h") +
                             Label("label", "l") + Label("origin", "active") +
                             Label("service", "s") + "\x12\x14" + sample;
  // The labels take 36 + 11 + 12 + 18 + 14 = 91 bytes and the sample 2 + 20, together 113 or 0x71.
  // This guards the length byte written out in the next expectation.
  ASSERT_EQ(series.size(), 0x71u);
  EXPECT_EQ(remotewrite::EncodeWriteRequest(std::vector{row}), "\x0a\x71" + series);
}

// The cases vary the kind, unit, uom and object; value, time, label and origin stay fixed, so one
// sample serves them all.
TEST(EncodeWriteRequest, LabelsByKindUnitAndObject) {
  struct Case {
    const char* name;
    sink::Row row;
    std::string labels;
  };
  const Case cases[] = {
      {"seconds on a service", MakeRow("web1/http", "s", "gauge"),
       Label("__name__", "orvel_perfdata_seconds") + Label("host", "web1") + Label("label", "l") +
           Label("origin", "active") + Label("service", "http")},
      {"unknown unit keeps its uom", MakeRow("web1", "dB", "gauge", "dB"),
       Label("__name__", "orvel_perfdata") + Label("host", "web1") + Label("label", "l") +
           Label("origin", "active") + Label("uom", "dB")},
      {"counter whatever the unit", MakeRow("web1", "By", "counter", "B"),
       Label("__name__", "orvel_perfdata_total") + Label("host", "web1") + Label("label", "l") +
           Label("origin", "active")},
      {"percent", MakeRow("bp:shop", "%", "gauge", "%"),
       Label("__name__", "orvel_perfdata_percent") + Label("host", "shop") + Label("label", "l") +
           Label("origin", "active")},
      {"bytes", MakeRow("web1", "By", "gauge", "KB"),
       Label("__name__", "orvel_perfdata_bytes") + Label("host", "web1") + Label("label", "l") +
           Label("origin", "active")},
      {"unitless, empty uom", MakeRow("web1", "1", "gauge"),
       Label("__name__", "orvel_perfdata") + Label("host", "web1") + Label("label", "l") +
           Label("origin", "active")},
      {"unknown unit with empty uom", MakeRow("web1", "", "gauge"),
       Label("__name__", "orvel_perfdata") + Label("host", "web1") + Label("label", "l") +
           Label("origin", "active")},
      {"object that does not parse", MakeRow("/x", "1", "gauge"),
       Label("__name__", "orvel_perfdata") + Label("host", "") + Label("label", "l") +
           Label("origin", "active")},
  };
  // 1.5 at 1500 ms.
  const std::string sample =
      std::string("\x12\x0c\x09\x00\x00\x00\x00\x00\x00\xf8\x3f", 11) + "\x10\xdc\x0b";
  // In the shared sample, length 0x0c is 9 bytes of value plus 3 of timestamp, and the varint dc
  // 0b is 0x5c + 11 * 128 = 1500.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The series length is also cast to one byte below. The longest series, the first case, has 97
    // bytes of labels and 14 of sample, 111 in all and so under 128.
    const std::string series = c.labels + sample;
    EXPECT_EQ(remotewrite::EncodeWriteRequest(std::vector{c.row}),
              "\x0a" + std::string(1, static_cast<char>(series.size())) + series);
  }
}

// Follows the cursor through an accepted batch, one refused with 400 and one that meets a 502.
TEST(RemoteWriteSink, PostsASnappyBlockWithTheProtocolHeaders) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto rec, testutil::HTTPRecorder::Start());
  testutil::TempDir tmp;
  remotewrite::Sink s({.name = "prom",
                       .endpoint = rec->URL() + "/api/v1/write",
                       .cursor = std::make_unique<sink::CursorFile>(tmp.Join("c"))});
  // The second row keeps seq 1 from MakeRow, so the 9 expected in the cursor file cannot have come
  // from the last row.
  std::vector<sink::Row> rows = {MakeRow("a", "s", "gauge"), MakeRow("b", "s", "gauge")};
  rows[0].seq = 9;
  ORVEL_ASSERT_OK(s.Write(base::Context(), rows));
  const testutil::RecordedRequest req = rec->Requests().at(0);
  EXPECT_EQ(req.path, "/api/v1/write");
  for (const char* h :
       {"\r\nContent-Encoding: snappy\r\n", "\r\nContent-Type: application/x-protobuf\r\n",
        "\r\nX-Prometheus-Remote-Write-Version: 0.1.0\r\n", "\r\nUser-Agent: orvel\r\n"}) {
    // The line breaks on both sides make each match a whole header line, not a part of a longer
    // name or value.
    EXPECT_THAT(req.raw, HasSubstr(h));
  }
  std::string raw;
  // The encoding is proven by the tests above; this part shows that the body is a Snappy block of
  // exactly those bytes.
  ASSERT_TRUE(snappy::Uncompress(req.body.data(), req.body.size(), &raw));
  EXPECT_EQ(raw, remotewrite::EncodeWriteRequest(rows));
  // A fresh CursorFile reads the file again, so this shows the seq was stored and not merely
  // remembered by the sink.
  EXPECT_EQ(*sink::CursorFile(tmp.Join("c")).Load(), 9u);

  // A 400 gives the batch up: Write returns an error, yet the cursor moves on to 11 so that the
  // batch is not sent again. The two-byte body appears as "xx" in the message.
  rec->Script("/api/v1/write", {{.code = 400, .body_size = 2}});
  rows[0].seq = 11;
  base::Status st = s.Write(base::Context(), rows);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "sink: remotewrite: status 400: xx: sink: batch rejected by the destination");
  EXPECT_EQ(*sink::CursorFile(tmp.Join("c")).Load(), 11u);
  // A 502 does not give the batch up, so the cursor stays at 11 and seq 12 still counts as
  // undelivered.
  rec->Script("/api/v1/write", {{.code = 502}});
  rows[0].seq = 12;
  st = s.Write(base::Context(), rows);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "sink: remotewrite: status 502: ");
  EXPECT_EQ(*sink::CursorFile(tmp.Join("c")).Load(), 11u);
}

}  // namespace
