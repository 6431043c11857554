/*
 * Serves a registry over HTTP and counts the scrapes in that same registry. NewHTTPHandler
 * registers the two metrics first and builds the handler only if that succeeds. A request enters
 * Serve, which raises the in-flight gauge, lets Answer gather and write the reply, then lowers the
 * gauge and counts the outcome. Because the count follows the read, a scrape shows itself in
 * flight but not yet in the total.
 */
#include "platform/metrics/handler.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "platform/http/gzip.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/text.h"

namespace orvel::platform::metrics {
namespace {

// The handler's two metrics as one collector, so that they register
// together or not at all.
class HandlerMetrics final : public Collector {
 public:
  // metrics::Collector
  void Describe(std::vector<Desc>& out) const override {
    requests->Describe(out);
    in_flight->Describe(out);
  }
  base::Status Collect(std::vector<ConstMetric>& out) const override {
    ORVEL_RETURN_IF_ERROR(requests->Collect(out));
    return in_flight->Collect(out);
  }

  const std::shared_ptr<CounterVec> requests =
      NewCounterVec({.name = "promhttp_metric_handler_requests_total",
                     .help = "Total number of scrapes by HTTP status code."},
                    {"code"});
  const std::shared_ptr<Gauge> in_flight =
      NewGauge({.name = "promhttp_metric_handler_requests_in_flight",
                .help = "Current number of scrapes being served."});
};

class MetricsHandler final : public http::Handler {
 public:
  // Looking up both children here makes them exist at 0, so the "500" series is visible before a
  // read has failed. The initializers use metrics_, since the parameter has been moved from.
  MetricsHandler(std::shared_ptr<Registry> registry, std::shared_ptr<HandlerMetrics> metrics)
      : registry_(std::move(registry)),
        metrics_(std::move(metrics)),
        ok_(metrics_->requests->WithLabelValues("200")),
        failed_(metrics_->requests->WithLabelValues("500")) {}

  // http::Handler
  void Serve(const http::Request& req, http::ResponseWriter& w) override {
    metrics_->in_flight->Inc();
    const bool served = Answer(req, w);
    metrics_->in_flight->Dec();
    (served ? ok_ : failed_).Inc();
  }

 private:
  bool Answer(const http::Request& req, http::ResponseWriter& w) {
    // The read comes before any header is set, so a failure can still choose the status and
    // content type.
    base::Result<std::vector<MetricFamily>> families = registry_->Gather();
    if (!families.ok()) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(500);
      w.Write(families.error().Text() + "\n").IgnoreError();
      return false;
    }
    std::string text;
    WriteText(*families, text);
    w.Header().Set("Content-Type", kTextContentType);
    // Set on uncompressed replies too, because the choice depended on the request header either
    // way.
    w.Header().Set("Vary", "Accept-Encoding");
    if (http::AcceptsGzip(req.Header())) {
      // If compression fails, text is unchanged and goes out plain, without Content-Encoding.
      if (base::Result<std::string> compressed = http::Gzip(text); compressed.ok()) {
        w.Header().Set("Content-Encoding", "gzip");
        text = std::move(compressed).value();
      }
    }
    // A client gone before the end has nothing left to be told.
    w.Write(text).IgnoreError();
    return true;
  }

  const std::shared_ptr<Registry> registry_;
  // Must stay declared above ok_ and failed_, which are initialized from it.
  const std::shared_ptr<HandlerMetrics> metrics_;
  Counter& ok_;
  Counter& failed_;
};

}  // namespace

base::Result<std::shared_ptr<http::Handler>> NewHTTPHandler(std::shared_ptr<Registry> registry) {
  if (registry == nullptr) return base::Error("metrics: http handler: nil registry");
  auto metrics = std::make_shared<HandlerMetrics>();
  ORVEL_RETURN_IF_ERROR(registry->Register(metrics));
  return std::shared_ptr<http::Handler>(
      std::make_shared<MetricsHandler>(std::move(registry), std::move(metrics)));
}

}  // namespace orvel::platform::metrics
