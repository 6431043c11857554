/*
 * Drives the metrics handler in process and checks status, headers and body. Get builds a request,
 * runs Serve against a recorder and copies the reply into a Scrape; Gunzip unpacks compressed
 * bodies so that they can be compared as text. Each test makes its own registry and handler, so
 * the request totals it expects depend only on its own earlier scrapes. SwitchedCollector supplies
 * a read that can be made to fail or succeed.
 */
#include "platform/metrics/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/recorder.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/registry.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace http = orvel::platform::http;
namespace metrics = orvel::platform::metrics;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string Gunzip(std::string_view in) {
  z_stream zs{};
  // 15 is zlib's largest window; adding 16 makes it expect the gzip wrapper instead of the zlib
  // one.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space left over: with 96 of 4096 bytes unused, 4000 are appended.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  // Input that is cut short or corrupt ends the loop with another code.
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

struct Scrape {
  int code;
  std::string content_type, content_encoding, body;
};

Scrape Get(http::Handler& h, std::vector<std::string> accept_encoding = {}) {
  http::Header header;
  for (const std::string& v : accept_encoding) header.Add("Accept-Encoding", v);
  base::Result<http::Request> req = http::NewRequest({.target = "/metrics", .header = header});
  EXPECT_TRUE(req.ok());
  http::ResponseRecorder w;
  h.Serve(*req, w);
  // The strings are copied because the recorder is gone once this returns.
  return {w.Code(), std::string(w.Header().Get("Content-Type")),
          std::string(w.Header().Get("Content-Encoding")), std::string(w.Body())};
}

TEST(HTTPHandler, ServesTheRegistryAndCountsItsScrapes) {
  auto registry = std::make_shared<metrics::Registry>();
  auto depth = metrics::NewGauge({.name = "orvel_depth", .help = "Depth."});
  depth->Set(7);
  registry->MustRegister(depth);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto handler, metrics::NewHTTPHandler(registry));
  // Two scrapes go first, so that the third has something to report.
  Get(*handler);
  Get(*handler);
  const Scrape s = Get(*handler);
  EXPECT_EQ(s.code, 200);
  EXPECT_EQ(s.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(s.content_encoding, "");
  // The third scrape is in flight while it reads, hence 1, but is not counted until it has been
  // answered, hence 2. The "500" series is there at 0 because the handler creates it up front.
  EXPECT_EQ(s.body,
            "# HELP orvel_depth Depth.\n"
            "# TYPE orvel_depth gauge\n"
            "orvel_depth 7\n"
            "# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being "
            "served.\n"
            "# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
            "promhttp_metric_handler_requests_in_flight 1\n"
            "# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP "
            "status code.\n"
            "# TYPE promhttp_metric_handler_requests_total counter\n"
            "promhttp_metric_handler_requests_total{code=\"200\"} 2\n"
            "promhttp_metric_handler_requests_total{code=\"500\"} 0\n");

  // The first handler's metric names are taken, so a second one for this registry is refused.
  EXPECT_FALSE(metrics::NewHTTPHandler(registry).ok());
}

TEST(HTTPHandler, CompressesOnlyWhenTheScraperAcceptsGzip) {
  struct Case {
    std::vector<std::string> accept;
    bool gzip;
  };
  // The coding name matches in any letter case and in a later header value; a zero weight, however
  // written, refuses it, and "x-gzip" does not count as gzip.
  const Case cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"deflate, gzip;q=0.5"}, true},
      {{"identity", "gzip ; q=1.0"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip;q=0.000"}, false},
      {{"br, deflate"}, false},
      {{"x-gzip"}, false},
  };
  auto registry = std::make_shared<metrics::Registry>();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto handler, metrics::NewHTTPHandler(registry));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept.empty() ? "(none)" : c.accept[0]);
    const Scrape s = Get(*handler, c.accept);
    EXPECT_EQ(s.code, 200);
    EXPECT_EQ(s.content_type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(s.content_encoding, c.gzip ? "gzip" : "");
    const std::string text = c.gzip ? Gunzip(s.body) : s.body;
    EXPECT_THAT(text, StartsWith("# HELP promhttp_metric_handler_requests_in_flight "));
    // The handler is shared by the cases, and this stays 0 because none of them fails.
    EXPECT_THAT(text, HasSubstr("promhttp_metric_handler_requests_total{code=\"500\"} 0\n"));
  }
}

class SwitchedCollector final : public metrics::Collector {
 public:
  void Describe(std::vector<metrics::Desc>& out) const override { out.push_back(desc_); }
  base::Status Collect(std::vector<metrics::ConstMetric>& out) const override {
    // A series is appended even when the call then fails, so the test can show that partial
    // results stay out of the reply.
    out.push_back({.desc = desc_, .value = 1});
    if (fail) return base::Error("objects: projection closed");
    return base::OkStatus();
  }
  std::atomic<bool> fail{true};

 private:
  metrics::Desc desc_{"orvel_objects", "Objects."};
};

TEST(HTTPHandler, FailedReadAnswers500WithTheErrorOnly) {
  auto registry = std::make_shared<metrics::Registry>();
  auto collector = std::make_shared<SwitchedCollector>();
  registry->MustRegister(collector);
  ORVEL_ASSERT_OK_AND_ASSIGN(auto handler, metrics::NewHTTPHandler(registry));
  // The second round accepts gzip, to show that the error text is sent uncompressed all the same.
  for (const std::vector<std::string>& accept :
       {std::vector<std::string>{}, std::vector<std::string>{"gzip"}}) {
    const Scrape s = Get(*handler, accept);
    EXPECT_EQ(s.code, 500);
    EXPECT_EQ(s.content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(s.content_encoding, "");
    EXPECT_EQ(s.body, "objects: projection closed\n");
  }
  // The same handler must recover once the collector does.
  collector->fail = false;
  const Scrape s = Get(*handler);
  EXPECT_EQ(s.code, 200);
  EXPECT_THAT(s.body, HasSubstr("orvel_objects 1\n"));
  // The two failed reads above are counted; the scrape in progress has not yet added itself under
  // "200".
  EXPECT_THAT(s.body, HasSubstr("promhttp_metric_handler_requests_total{code=\"500\"} 2\n"));
  EXPECT_THAT(s.body, Not(HasSubstr("{code=\"200\"} 1")));
}

}  // namespace
