// A real Prometheus scrapes our handler and answers queries for what it read.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "base/file.h"
#include "boost/json.hpp"
#include "platform/http/mux.h"
#include "platform/http/server.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/handler.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace http = orvel::platform::http;
namespace metrics = orvel::platform::metrics;
namespace testutil = orvel::testutil;
namespace json = boost::json;

// libcurl may call this several times for one body, so it appends. It must return the full byte
// count, since any other number makes the transfer fail with a write error.
size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The body of a GET, or nothing when the request fails or is not answered 200.
std::optional<std::string> Get(const std::string& url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  // Both checks are needed: curl_easy_perform also returns CURLE_OK for a 404 or 500 answer, and
  // code stays 0 when no response came.
  if (rc != CURLE_OK || code != 200) return std::nullopt;
  return body;
}

// The value of the one sample an instant query gives, or nothing yet.
std::optional<std::string> QueryOne(int port, const std::string& query) {
  CURL* curl = curl_easy_init();
  // Queries hold braces, quotes and equals signs, which must be percent-encoded in a URL:
  // {job="orvel"} becomes %7Bjob%3D%22orvel%22%7D. This handle serves only for the escaping; Get
  // opens its own.
  char* escaped = curl_easy_escape(curl, query.c_str(), static_cast<int>(query.size()));
  const std::string url = absl::StrCat("http://127.0.0.1:", port, "/api/v1/query?query=", escaped);
  curl_free(escaped);
  curl_easy_cleanup(curl);
  std::optional<std::string> body = Get(url);
  if (!body) return std::nullopt;
  // With an error code passed in, malformed JSON is reported through ec instead of thrown, so the
  // caller can simply try again.
  boost::system::error_code ec;
  json::value v = json::parse(*body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  // Walks data, then result, then value of the first entry. The pointer is reused at each step and
  // points into v, so v must stay alive until the string is copied out.
  const json::value* result = v.as_object().if_contains("data");
  if (result == nullptr || !result->is_object()) return std::nullopt;
  result = result->as_object().if_contains("result");
  // An empty array means the series has not been scraped yet. More than one entry also counts as
  // no answer, so a query has to select a single series.
  if (result == nullptr || !result->is_array() || result->as_array().size() != 1) {
    return std::nullopt;
  }
  const json::value* sample = result->as_array()[0].as_object().if_contains("value");
  // A sample is a pair of timestamp and value, with the value sent as a string, for example
  // [1700000000, "7"]; the cases below therefore compare text.
  if (sample == nullptr || !sample->is_array() || sample->as_array().size() != 2 ||
      !sample->as_array()[1].is_string()) {
    return std::nullopt;
  }
  return std::string(sample->as_array()[1].as_string());
}

TEST(Prometheus, ScrapesTheValuesWeSet) {
  ORVEL_FIND_PROGRAM_OR_SKIP(prometheus, "prometheus");

  auto registry = std::make_shared<metrics::Registry>();
  auto dispatched = metrics::NewCounterVec(
      {.name = "orvel_work_dispatched_total", .help = "Checks dispatched, by zone."}, {"zone"});
  dispatched->WithLabelValues("west").Add(7);
  // The quotes in this label value check that it is escaped on the way out and read back unchanged
  // by Prometheus.
  dispatched->WithLabelValues("east \"2\"").Inc();
  registry->MustRegister(dispatched);
  auto drift = metrics::NewHistogram(
      {.name = "orvel_scheduler_drift_seconds", .help = "Drift.", .buckets = {0.1, 0.5, 1}});
  // Buckets are cumulative: two values are at most 0.5, three are at most 1, and all four fall
  // under +Inf. The sum is 0.25 + 0.25 + 0.75 + 2.0 = 3.25, exact in binary, so it can be compared
  // as text.
  for (double v : {0.25, 0.25, 0.75, 2.0}) drift->Observe(v);
  registry->MustRegister(drift);
  auto pending = metrics::NewGauge({.name = "orvel_notifier_pending", .help = "Pending."});
  pending->Set(42.5);
  registry->MustRegister(pending);

  ORVEL_ASSERT_OK_AND_ASSIGN(auto handler, metrics::NewHTTPHandler(registry));
  auto mux = std::make_shared<http::Mux>();
  ORVEL_ASSERT_OK(mux->Handle("/metrics", handler));
  // Port 0 lets the system pick a free port. Listen has to come before the config is written,
  // which needs the real port from Addr().
  ORVEL_ASSERT_OK_AND_ASSIGN(auto server, http::NewServer("127.0.0.1:0", mux));
  ORVEL_ASSERT_OK(server->Listen());
  auto [serve_ctx, stop_serving] = base::WithCancel(base::Context::Background());
  std::thread serving([&server, ctx = serve_ctx] { server->Serve(ctx).IgnoreError(); });
  // Stops the server on every way out from here on, including an ASSERT that returns early;
  // destroying a thread that is still joinable would end the whole test program.
  struct StopServer {
    http::Server& server;
    base::Canceler cancel;
    std::thread& thread;
    ~StopServer() {
      auto [ctx, cancel_shutdown] =
          base::WithTimeout(base::Context::Background(), absl::Seconds(5));
      // Shutdown gets up to 5 seconds, and then the serving context is cancelled. Both come before
      // the join, which blocks until Serve returns.
      server.Shutdown(ctx).IgnoreError();
      cancel_shutdown();
      cancel();
      thread.join();
    }
  } stop{*server, stop_serving, serving};

  // Declared before prom and so destroyed after it, because the running process keeps its config
  // and data in here.
  testutil::TempDir dir;
  const std::string config = dir.Join("prometheus.yml");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(config, absl::StrCat("global:\n"
                                                             "  scrape_interval: 1s\n"
                                                             "  evaluation_interval: 1s\n"
                                                             "scrape_configs:\n"
                                                             "  - job_name: orvel\n"
                                                             "    static_configs:\n"
                                                             "      - targets: ['127.0.0.1:",
                                                             server->Addr().port, "']\n")));
  // Chosen up front because the listen flag, the port given to ServerProcess and the queries must
  // all agree on it.
  const int port = testutil::FreeLoopbackPort();
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto prom,
      testutil::ServerProcess::Start(
          {.path = prometheus,
           .args = {"--config.file=" + config, "--storage.tsdb.path=" + dir.Join("data"),
                    absl::StrCat("--web.listen-address=127.0.0.1:", port), "--log.level=warn"},
           .dir = dir.path(),
           .port = port,
           .ready_timeout = absl::Seconds(30)}));

  struct Case {
    std::string query, want;
  };
  // The doubled escapes leave \"2\" in the query text, which PromQL reads as the label value east
  // "2". The last case expects a series the test never sets, present at zero.
  const Case cases[] = {
      {"up{job=\"orvel\"}", "1"},
      {"orvel_work_dispatched_total{zone=\"west\"}", "7"},
      {"orvel_work_dispatched_total{zone=\"east \\\"2\\\"\"}", "1"},
      {"orvel_scheduler_drift_seconds_bucket{le=\"0.5\"}", "2"},
      {"orvel_scheduler_drift_seconds_bucket{le=\"+Inf\"}", "4"},
      {"orvel_scheduler_drift_seconds_count", "4"},
      {"orvel_scheduler_drift_seconds_sum", "3.25"},
      {"orvel_notifier_pending", "42.5"},
      {"promhttp_metric_handler_requests_total{code=\"500\"}", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Scrapes come every second; give a loaded machine plenty of them.
    std::optional<std::string> got;
    // Each case gets its own 60 seconds. The loop waits for a sample to appear, not for the right
    // value, which is enough because our metrics are set before serving starts and the first
    // scrape already holds their final numbers.
    for (const absl::Time deadline = absl::Now() + absl::Seconds(60); absl::Now() < deadline;
         absl::SleepFor(absl::Milliseconds(200))) {
      got = QueryOne(port, c.query);
      if (got) break;
    }
    // A missing sample ends the test and prints the output of Prometheus, while a wrong value is
    // recorded and the remaining cases still run.
    ASSERT_TRUE(got.has_value()) << prom->Output();
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
