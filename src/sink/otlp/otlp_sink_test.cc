/*
 * Checks the sink against decoders that share no code with it. The fixture starts a Node receiver
 * that talks to the test through files in a temporary directory: it logs decoded requests to one,
 * and the test sets the answer's status code in another. A test builds a sink on the receiver's
 * port, writes a batch, then reads back the requests and the cursor file. The last test needs no
 * receiver and pipes an encoded body through protoc instead. Tests are skipped when their outside
 * program is not installed.
 */
#include "sink/otlp/otlp_sink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/file.h"
#include "base/proc.h"
#include "eventlog/json_codec.h"
#include "sink/cursor.h"
#include "sink/test_helpers.h"
#include "state/object_id.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace otlp = orvel::sink::otlp;
namespace sink = orvel::sink;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
namespace json = boost::json;
using ::testing::ElementsAre;

const std::string kModules = orvel::testutil::SourcePath("build/npm/node_modules");
// The digit separator splits whole seconds from nanoseconds. The extra quarter of a second makes a
// time cut to whole seconds show up as a mismatch.
constexpr int64_t kAtNanos = 1772366400'250000000;

// The time is kAtNanos plus seq nanoseconds, so rows with different numbers have different times
// and a point can be traced to its row: seq 2 ends in ...002.
sink::Row MakeRow(uint64_t seq, std::string object, std::string label, std::string unit,
                  std::string kind, double value) {
  return sink::Row{.seq = seq,
                   .object_id = std::move(object),
                   .at = base::Time::FromUnixNanos(kAtNanos + static_cast<int64_t>(seq)),
                   .origin = "passive",
                   .label = std::move(label),
                   .value = value,
                   .unit = std::move(unit),
                   .kind = std::move(kind)};
}

// The Node receiver, run for one test.
class ReceiverTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests can rely on port_ and server_
  // being set.
  void SetUp() override {
    ORVEL_FIND_PROGRAM_OR_SKIP(node, "node");
    if (auto why = testutil::NodePackageMissing(kModules, "@opentelemetry/otlp-transformer")) {
      GTEST_SKIP() << *why;
    }
    // Chosen before the start because the receiver gets the port as an argument, and NewSink later
    // builds its address from the same member.
    port_ = testutil::FreeLoopbackPort();
    ORVEL_ASSERT_OK_AND_ASSIGN(server_, testutil::ServerProcess::Start(
                                            {.path = node,
                                             .args = {orvel::testutil::TestData("receiver.js"),
                                                      kModules, absl::StrCat(port_), dir_.path()},
                                             .port = port_}));
  }

  // Sinks made within one test share the cursor file, so a later sink starts from the number an
  // earlier one left. path is appended to the receiver's address to try other base addresses. A
  // null codec gives a sink that can write rows but not events.
  std::unique_ptr<otlp::Sink> NewSink(std::shared_ptr<const eventlog::EventCodec> codec,
                                      const std::string& path = "") {
    return std::make_unique<otlp::Sink>(
        otlp::Options{.post = {.name = "otel",
                               .endpoint = absl::StrCat("http://127.0.0.1:", port_, path),
                               .headers = {{"x-scope", "ops"}}},
                      .output = {.cursor = std::make_unique<sink::CursorFile>(dir_.Join("cursor")),
                                 .codec = std::move(codec)}});
  }

  // Sets the status code of the receiver's answers from now on. The atomic write keeps the
  // receiver from reading a half-written number.
  void Answer(int code) {
    ORVEL_ASSERT_OK(base::WriteFileAtomic(dir_.Join("status"), absl::StrCat(code)));
  }

  // The decoded requests so far.
  std::vector<json::object> Requests() {
    std::vector<json::object> out;
    base::Result<std::string> text = base::ReadFile(dir_.Join("requests.jsonl"));
    // A log that cannot be read, as when no request has come in yet, counts as no requests rather
    // than as a failure.
    if (!text.ok()) return out;
    for (absl::string_view line : absl::StrSplit(*text, '\n', absl::SkipEmpty())) {
      // The log holds one JSON object per line; a malformed line makes the parser throw and so
      // fails the test.
      out.push_back(json::parse(std::string(line)).as_object());
    }
    return out;
  }

  // Loads through a new CursorFile, so it sees what the sink has put on disk and not a value held
  // in memory. 12345678 stands for a failed load and matches none of the numbers the tests expect.
  uint64_t Cursor() {
    base::Result<uint64_t> r = sink::CursorFile(dir_.Join("cursor")).Load();
    return r.ok() ? *r : 12345678;
  }

  // The directory is declared before the server, so the server is destroyed first and does not
  // outlive the files it works on.
  testutil::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testutil::ServerProcess> server_;
};

std::string Str(const json::value& v) { return std::string(v.as_string()); }

// "host=web1,service=http,origin=passive" of a data point's attributes.
std::string Attributes(const json::value& point) {
  std::string out;
  for (const json::value& kv : point.at("attributes").as_array()) {
    // The pairs are joined in wire order without sorting, so the comparisons also pin the order
    // host, service, origin.
    absl::StrAppend(&out, out.empty() ? "" : ",", Str(kv.at("key")), "=",
                    Str(kv.at("value").at("stringValue")));
  }
  return out;
}

// The batch mixes groups on purpose: the two (a, s) rows are apart, and "a" comes with two units.
// It also covers a host without a service, an object of another form ("bp:shop") and one that does
// not parse ("/broken").
TEST_F(ReceiverTest, MetricsAreGroupedSortedAndTyped) {
  auto s = NewSink(nullptr);
  const std::vector<sink::Row> rows = {
      MakeRow(1, "web1/http", "a", "s", "gauge", 0.5),
      MakeRow(2, "web1", "a", "By", "gauge", 2048),
      MakeRow(3, "web1/http", "b", "s", "gauge", 1.25),
      MakeRow(4, "web2/http", "a", "s", "gauge", 0.75),
      MakeRow(5, "bp:shop", "hits", "1", "counter", 42),
      MakeRow(6, "/broken", "hits", "1", "counter", 7),
  };
  ORVEL_ASSERT_OK(s->Write(base::Context(), rows));
  // The cursor ends at the last row's number once the batch is accepted.
  EXPECT_EQ(Cursor(), 6u);
  const std::vector<json::object> reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u) << server_->Output();
  ASSERT_FALSE(reqs[0].contains("error")) << json::serialize(reqs[0]);
  EXPECT_EQ(Str(reqs[0].at("path")), "/v1/metrics");
  EXPECT_EQ(Str(reqs[0].at("contentType")), "application/x-protobuf");
  const json::array& rms = reqs[0].at("body").at("resourceMetrics").as_array();
  ASSERT_EQ(rms.size(), 1u);
  EXPECT_EQ(json::serialize(rms[0].at("resource")),
            R"({"attributes":[{"key":"service.name","value":{"stringValue":"orvel"}}]})");
  const json::array& sms = rms[0].at("scopeMetrics").as_array();
  ASSERT_EQ(sms.size(), 1u);
  // The encoder writes no scope message inside ScopeMetrics, so the decoder must not find one.
  EXPECT_FALSE(sms[0].as_object().contains("scope"));

  // One expected metric. attributes and values run in parallel: entry j of both describes data
  // point j.
  struct Want {
    std::string name, unit;
    bool sum;
    std::vector<std::string> attributes;
    std::vector<double> values;
  };
  // Six rows make four metrics: row 2 alone, rows 1 and 4, row 3, then rows 5 and 6. "By" precedes
  // "s" because capitals have lower byte values than small letters.
  const std::vector<Want> want = {
      {"orvel.perfdata.a", "By", false, {"host=web1,origin=passive"}, {2048}},
      {"orvel.perfdata.a",
       "s",
       false,
       {"host=web1,service=http,origin=passive", "host=web2,service=http,origin=passive"},
       {0.5, 0.75}},
      {"orvel.perfdata.b", "s", false, {"host=web1,service=http,origin=passive"}, {1.25}},
      {"orvel.perfdata.hits",
       "1",
       true,
       {"host=shop,origin=passive", "host=,origin=passive"},
       {42, 7}},
  };
  const json::array& metrics = sms[0].at("metrics").as_array();
  ASSERT_EQ(metrics.size(), want.size()) << json::serialize(metrics);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const json::object& m = metrics[i].as_object();
    EXPECT_EQ(Str(m.at("name")), want[i].name);
    EXPECT_EQ(Str(m.at("unit")), want[i].unit);
    // This and the next check together demand exactly one of sum and gauge, as the two exclude
    // each other in a metric.
    EXPECT_EQ(m.contains("sum"), want[i].sum);
    EXPECT_EQ(m.contains("gauge"), !want[i].sum);
    const json::object& data = m.at(want[i].sum ? "sum" : "gauge").as_object();
    if (want[i].sum) {
      EXPECT_EQ(data.at("aggregationTemporality").to_number<int>(), 2);
      EXPECT_EQ(data.at("isMonotonic").as_bool(), true);
    }
    const json::array& points = data.at("dataPoints").as_array();
    // Fatal on a mismatch, because the loop below indexes the expected vectors by the number of
    // points received.
    ASSERT_EQ(points.size(), want[i].values.size());
    for (size_t j = 0; j < points.size(); ++j) {
      EXPECT_EQ(Attributes(points[j]), want[i].attributes[j]);
      // Exact comparison is fine here: the double crosses the wire as its 64 bits, and the values
      // are exact in binary.
      EXPECT_EQ(points[j].at("asDouble").to_number<double>(), want[i].values[j]);
      EXPECT_FALSE(points[j].as_object().contains("startTimeUnixNano"));
    }
  }
  // Times are the rows' own, to the nanosecond.
  EXPECT_EQ(Str(metrics[0].at("gauge").at("dataPoints").at(0).at("timeUnixNano")),
            absl::StrCat(kAtNanos + 2));
}

TEST_F(ReceiverTest, EventsAreLogRecordsOfTheirEnvelopes) {
  std::shared_ptr<const eventlog::EventCodec> codec = *eventlog::NewCodec("json");
  auto s = NewSink(codec);
  // The first event has a filled stamp and a service; the second has an empty stamp, a host alone
  // and a time 7 ns past the helper's, which a loss of precision would change.
  const std::vector<eventlog::Event> events = {
      eventlog::NewEvent(8, eventlog::Stamp{2, "e1"},
                         sink::testing::Check(state::NewServiceID("web1", "http"), "t=1s")),
      eventlog::NewEvent(
          9, eventlog::Stamp{},
          sink::testing::Check(state::NewHostID("web2"), "", eventlog::Origin::kPassive,
                               sink::testing::kAt + absl::Nanoseconds(7))),
  };
  ORVEL_ASSERT_OK(s->WriteEvents(base::Context(), events));
  EXPECT_EQ(Cursor(), 9u);
  const std::vector<json::object> reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u) << server_->Output();
  ASSERT_FALSE(reqs[0].contains("error")) << json::serialize(reqs[0]);
  EXPECT_EQ(Str(reqs[0].at("path")), "/v1/logs");
  const json::array& rls = reqs[0].at("body").at("resourceLogs").as_array();
  ASSERT_EQ(rls.size(), 1u);
  EXPECT_EQ(json::serialize(rls[0].at("resource")),
            R"({"attributes":[{"key":"service.name","value":{"stringValue":"orvel"}}]})");
  const json::array& records = rls[0].at("scopeLogs").at(0).at("logRecords").as_array();
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json::object& r = records[i].as_object();
    EXPECT_EQ(Str(r.at("timeUnixNano")), absl::StrCat(events[i].at.UnixNanos()));
    EXPECT_FALSE(r.contains("severityNumber"));
    // The body is decoded and compared as an envelope, so the test does not depend on how the
    // codec lays out its text.
    ORVEL_ASSERT_OK_AND_ASSIGN(eventlog::Envelope env,
                               codec->Decode(Str(r.at("body").at("stringValue"))));
    EXPECT_EQ(env, eventlog::NewEnvelope(events[i]));
    EXPECT_EQ(env.version, 2);
  }

  // The same events through a sink without a codec fail before anything is encoded or posted.
  auto metrics_only = NewSink(nullptr);
  base::Status st = metrics_only->WriteEvents(base::Context(), events);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "sink: otlp: events write with no codec configured");
}

// Contrasts a final refusal with a temporary one. After 400 the batch is given up and the cursor
// passes it; after 429 the batch is kept and the cursor stays.
TEST_F(ReceiverTest, StatusClasses) {
  auto s = NewSink(nullptr);
  Answer(400);
  base::Status st =
      s->Write(base::Context(), std::vector{MakeRow(3, "web1", "a", "s", "gauge", 1)});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), sink::kErrBatchRejected));
  EXPECT_EQ(st.error().Text(),
            "sink: otlp: status 400: answer 400: sink: batch rejected by the destination");
  // Row 3 was not accepted, yet the cursor moves to 3, so resuming after it does not send the same
  // refused batch again.
  EXPECT_EQ(Cursor(), 3u);

  Answer(429);
  st = s->Write(base::Context(), std::vector{MakeRow(4, "web1", "a", "s", "gauge", 1)});
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(base::Is(st.error(), sink::kErrBatchRejected));
  EXPECT_EQ(st.error().Text(), "sink: otlp: status 429: answer 429");
  // Still 3 and not 4: row 4 remains to be sent.
  EXPECT_EQ(Cursor(), 3u);
  ORVEL_EXPECT_OK(s->Close());
}

// A base address written with a trailing slash reaches the right path; one
// with a wrong path keeps its rows and says which address was refused.
TEST_F(ReceiverTest, TheAddressIsTheReceiversBase) {
  // The base "/" joined with "/v1/metrics" would read "//v1/metrics"; the sink must collapse that
  // to a single slash.
  auto slash = NewSink(nullptr, "/");
  ORVEL_ASSERT_OK(
      slash->Write(base::Context(), std::vector{MakeRow(3, "web1", "a", "s", "gauge", 1)}));
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(Str(Requests()[0].at("path")), "/v1/metrics");
  EXPECT_EQ(Cursor(), 3u);

  struct Case {
    std::string path;
    int code;
  };
  // The suffix is added whatever the base is: "/otlp" posts to "/otlp/v1/metrics", and a full
  // metrics path given as the base posts to "/v1/metrics/v1/metrics". The receiver answers 404 to
  // both.
  const Case cases[] = {{"/otlp", 404}, {"/v1/metrics", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto wrong = NewSink(nullptr, c.path);
    base::Status st =
        wrong->Write(base::Context(), std::vector{MakeRow(4, "web1", "a", "s", "gauge", 1)});
    ASSERT_FALSE(st.ok());
    // A 404 is blamed on the address and not on the rows, so it must carry this error and not the
    // one that gives up a batch.
    EXPECT_TRUE(base::Is(st.error(), sink::kErrMisconfigured));
    EXPECT_FALSE(base::Is(st.error(), sink::kErrBatchRejected));
    EXPECT_THAT(st.error().Text(), ::testing::StartsWith(absl::StrCat(
                                       "sink: otlp: status ", c.code,
                                       " from http://127.0.0.1:", port_, c.path, "/v1/metrics: ")));
    // The 3 was left by the first sink through the shared cursor file; row 4 must not move it.
    EXPECT_EQ(Cursor(), 3u) << "the rows are kept";
  }
}

// protoc reads the body without any schema: a second check of the field
// numbers and wire types, independent of the generated decoders.
TEST(EncodeMetricsRequest, FieldNumbersAsProtocDecodesThem) {
  ORVEL_FIND_PROGRAM_OR_SKIP(protoc, "protoc");
  // One counter row with a service reaches the Sum fields and all three point attributes. seq 0
  // makes its time exactly kAtNanos.
  const std::string body =
      otlp::EncodeMetricsRequest(std::vector{MakeRow(0, "h/s", "hits", "1", "counter", 1.5)});
  base::proc::OutputBuffer out(1 << 20);
  base::proc::Command cmd{
      .path = protoc, .args = {"--decode_raw"}, .input = base::proc::Input::kPipe};
  cmd.on_stdout = out.Writer();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto p, base::proc::Process::Start(std::move(cmd)));
  ORVEL_ASSERT_OK(p->WriteStdin(body));
  // protoc reads its input to the end before it decodes, so without this close the wait below
  // would not finish.
  ORVEL_ASSERT_OK(p->CloseStdin());
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, p->Wait(base::Context()));
  // Why "host" is dumped as a message: 'h' is 0x68, the tag of field 13 as a varint, and 'o' is
  // its value 111. 's' (0x73) opens a group in field 14 and 't' (0x74) closes it.
  ASSERT_EQ(exit.exit_code, 0);
  // 3: 0x1898b5d9c2bd3280 is the time in nanoseconds, 4: 0x3ff8000000000000 is 1.5.
  // The bytes of "host" happen to read as a message too, and protoc shows
  // them so.
  EXPECT_EQ(out.text(), R"(1 {
  1 {
    1 {
      1: "service.name"
      2 {
        1: "orvel"
      }
    }
  }
  2 {
    2 {
      1: "orvel.perfdata.hits"
      3: "1"
      7 {
        1 {
          7 {
            1 {
              13: 111
              14 {
              }
            }
            2 {
              1: "h"
            }
          }
          7 {
            1: "service"
            2 {
              1: "s"
            }
          }
          7 {
            1: "origin"
            2 {
              1: "passive"
            }
          }
          3: 0x1898b5d9c2bd3280
          4: 0x3ff8000000000000
        }
        2: 2
        3: 1
      }
    }
  }
}
)");
}

}  // namespace
