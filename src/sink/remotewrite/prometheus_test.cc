// A real Prometheus receives remote writes and answers queries for them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "base/file.h"
#include "platform/httpclient/client.h"
#include "sink/cursor.h"
#include "sink/remotewrite/remotewrite_sink.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace httpclient = orvel::httpclient;
namespace remotewrite = orvel::sink::remotewrite;
namespace sink = orvel::sink;
namespace testutil = orvel::testutil;
namespace json = boost::json;

// The body of a GET answered 200, or nothing.
std::optional<std::string> Get(const std::string& url) {
  // Made on the first call and shared by later ones. The timeout keeps one stuck request from
  // using up the whole wait of a polling caller.
  static const auto client = httpclient::NewClient({.timeout = absl::Seconds(10)});
  base::Result<httpclient::Request> req = httpclient::NewRequest("GET", url, {}, "");
  if (!req.ok()) return std::nullopt;
  base::Result<httpclient::Response> resp = client->Exchange(base::Context(), *req, 1 << 20);
  // A body that broke off while being read is discarded even with status 200, so callers do not
  // parse half an answer.
  if (!resp.ok() || resp->code != 200 || !resp->body_error.empty()) return std::nullopt;
  return std::move(resp->body);
}

// Every byte but the unreserved ones percent-encoded, for a query parameter.
std::string Escape(std::string_view s) {
  std::string out;
  // unsigned char keeps bytes above 0x7F in the range 128 to 255; as negative numbers they would
  // not format as two hex digits.
  for (unsigned char c : s) {
    if (absl::ascii_isalnum(c) || c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      // "%%" yields the percent sign and "%02X" two capital hex digits: "{" becomes "%7B" and "="
      // becomes "%3D".
      absl::StrAppendFormat(&out, "%%%02X", c);
    }
  }
  return out;
}

// Each series of an instant query as "label=value,..." (sorted by name) to
// its value.
std::map<std::string, std::string> Query(int port, const std::string& query) {
  std::map<std::string, std::string> out;
  std::optional<std::string> body =
      Get(absl::StrCat("http://127.0.0.1:", port, "/api/v1/query?query=", Escape(query)));
  // A failed request looks like an empty result, so a caller that polls just tries again.
  if (!body) return out;
  const json::value v = json::parse(*body);
  for (const json::value& r : v.at("data").at("result").as_array()) {
    // The map sorts the labels by name, so the key built from it does not depend on their order in
    // the answer.
    std::map<std::string, std::string> labels;
    for (const auto& kv : r.at("metric").as_object()) {
      labels[std::string(kv.key())] = std::string(kv.value().as_string());
    }
    std::string key;
    for (const auto& [k, val] : labels) absl::StrAppend(&key, key.empty() ? "" : ",", k, "=", val);
    // A sample is a pair of time and value, with the value as a string. It stays text, so the
    // expected results are written as Prometheus prints them.
    out[key] = std::string(r.at("value").as_array()[1].as_string());
  }
  return out;
}

sink::Row MakeRow(uint64_t seq, std::string object, std::string label, std::string unit,
                  std::string uom, std::string kind, double value, base::Time at) {
  return sink::Row{.seq = seq,
                   .object_id = std::move(object),
                   .at = at,
                   .origin = "active",
                   .label = std::move(label),
                   .value = value,
                   .uom = std::move(uom),
                   .unit = std::move(unit),
                   .kind = std::move(kind)};
}

// Starts a server, writes one batch, and polls until the series can be queried. Two refusals
// follow: one that gives up the batch and one that keeps it. The steps build on each other, since
// the cursor file and the stored samples carry over.
TEST(Prometheus, StoresTheSeriesUnderTheirNamesAndLabels) {
  ORVEL_FIND_PROGRAM_OR_SKIP(prometheus, "prometheus");
  testutil::TempDir dir;
  const std::string config = dir.Join("p.yml");
  // The configuration names no scrape targets, so the orvel_perfdata series can come only from the
  // sink.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config, "global:\n  scrape_interval: 15s\n"));
  const int port = testutil::FreeLoopbackPort();
  const std::string base_url = absl::StrCat("http://127.0.0.1:", port);
  // Prometheus takes remote writes only with the receiver flag set. The start waits up to 30
  // seconds for the ready address to answer 200, so that the first write does not meet a server
  // still loading.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto prom, testutil::ServerProcess::Start(
                     {.path = prometheus,
                      .args = {"--config.file=" + config, "--storage.tsdb.path=" + dir.Join("data"),
                               absl::StrCat("--web.listen-address=127.0.0.1:", port),
                               "--web.enable-remote-write-receiver", "--log.level=warn"},
                      .dir = dir.path(),
                      .ready = [&] { return Get(base_url + "/-/ready").has_value(); },
                      .ready_timeout = absl::Seconds(30)}));

  // Older samples are out of bounds for the head block: write at about now.
  const base::Time now(absl::FromUnixMillis(absl::ToUnixMillis(absl::Now())));
  // now was cut to whole milliseconds, the precision Prometheus stores. The rows cover the naming
  // cases: units s, By and %, a counter, and two gauges whose unit adds no suffix, one with a uom
  // and one without. Rows may share a seq, as 1 and 2 do here.
  const std::vector<sink::Row> rows = {
      MakeRow(1, "web1/http", "time", "s", "ms", "gauge", 0.25, now),
      MakeRow(1, "web1/http", "load", "%", "%", "gauge", 42.5, now),
      MakeRow(2, "web1", "size", "By", "KB", "gauge", 2048, now),
      MakeRow(2, "web1", "users", "1", "", "gauge", 3, now),
      MakeRow(3, "web2/radio", "signal", "dB", "dB", "gauge", -7.5, now),
      MakeRow(4, "web2", "hits", "1", "c", "counter", 1234, now),
  };
  testutil::TempDir tmp;
  remotewrite::Sink s({.name = "prom",
                       .endpoint = base_url + "/api/v1/write",
                       .cursor = std::make_unique<sink::CursorFile>(tmp.Join("cursor"))});
  ORVEL_ASSERT_OK(s.Write(base::Context(), rows));
  // The accepted batch moves the cursor to its last number, 4.
  EXPECT_EQ(*sink::CursorFile(tmp.Join("cursor")).Load(), 4u);

  // "__name__" leads the keys because "_" sorts before small letters. The uom label appears only
  // for signal: size, load, time and hits have one too, but their series names carry a suffix
  // instead. Values arrive unscaled: size stays 2048 although its uom is KB.
  const std::map<std::string, std::string> want = {
      {"__name__=orvel_perfdata,host=web1,label=users,origin=active", "3"},
      {"__name__=orvel_perfdata,host=web2,label=signal,origin=active,service=radio,uom=dB", "-7.5"},
      {"__name__=orvel_perfdata_bytes,host=web1,label=size,origin=active", "2048"},
      {"__name__=orvel_perfdata_percent,host=web1,label=load,origin=active,service=http", "42.5"},
      {"__name__=orvel_perfdata_seconds,host=web1,label=time,origin=active,service=http", "0.25"},
      {"__name__=orvel_perfdata_total,host=web2,label=hits,origin=active", "1234"},
  };
  std::map<std::string, std::string> got;
  // Checks every 100 ms for up to 30 seconds. The loop stops on the number of series alone; names
  // and values are compared after it, so a wrong label shows up as a difference between the maps.
  for (const absl::Time deadline = absl::Now() + absl::Seconds(30); absl::Now() < deadline;
       absl::SleepFor(absl::Milliseconds(100))) {
    got = Query(port, R"({__name__=~"orvel_perfdata.*"})");
    if (got.size() == want.size()) break;
  }
  EXPECT_EQ(got, want) << prom->Output();

  // An older sample of a series already written is out of order: the whole
  // request is refused with 400, and the batch is given up.
  const std::vector<sink::Row> older = {
      MakeRow(5, "web1/http", "time", "s", "ms", "gauge", 1, now - absl::Minutes(1))};
  // The series already has a sample at now, and this one is a minute older.
  base::Status st = s.Write(base::Context(), older);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), sink::kErrBatchRejected)) << st.error().Text();
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith("sink: remotewrite: status 400: "));
  // The cursor passes row 5 although it was not stored, since sending it again would meet the same
  // refusal.
  EXPECT_EQ(*sink::CursorFile(tmp.Join("cursor")).Load(), 5u);

  // A mistyped path is the address's fault, not the batch's: it is kept.
  remotewrite::Sink typo({.name = "prom",
                          .endpoint = base_url + "/api/v1/writ",
                          .cursor = std::make_unique<sink::CursorFile>(tmp.Join("cursor"))});
  // This sink shares the cursor file, which stands at 5. Row 6 itself is acceptable; only the
  // path, short of its last letter, is wrong.
  st = typo.Write(base::Context(),
                  std::vector{MakeRow(6, "web1/http", "time", "s", "ms", "gauge", 2, now)});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(base::Is(st.error(), sink::kErrMisconfigured)) << st.error().Text();
  EXPECT_THAT(st.error().Text(), ::testing::StartsWith(absl::StrCat(
                                     "sink: remotewrite: status 404 from ", base_url,
                                     "/api/v1/writ: nothing takes batches at this path")));
  // Still 5, so row 6 can be sent once the address is right.
  EXPECT_EQ(*sink::CursorFile(tmp.Join("cursor")).Load(), 5u);
}

}  // namespace
