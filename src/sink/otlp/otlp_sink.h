#pragma once
// The OTLP sink: rows as OpenTelemetry metrics to <url>/v1/metrics, events
// as log records to <url>/v1/logs, each batch one protobuf POST; with a
// cursor it remembers the last delivered seq. Used by one forwarder thread
// at a time.

#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "eventlog/json_codec.h"
#include "platform/httpclient/client.h"
#include "sink/internal/httpsend/httpsend.h"
#include "sink/options.h"
#include "sink/sink.h"

namespace orvel::sink::otlp {

// The body of a row batch: an ExportMetricsServiceRequest with one
// ResourceMetrics (service.name "orvel") and one ScopeMetrics holding a
// Metric per (label, unit, kind), sorted so, named "orvel.perfdata.<label>";
// a "counter" is a monotonic cumulative Sum, every other kind a Gauge. Each
// row is one data point (host, service when there is one, origin).
std::string EncodeMetricsRequest(std::span<const Row> rows);

// The body of an event batch: an ExportLogsServiceRequest with one
// ResourceLogs and one ScopeLogs holding a LogRecord per event whose body
// is the event's version-2 envelope as codec writes it. Fails with
// "sink: otlp: encode event: <cause>".
base::Result<std::string> EncodeLogsRequest(const eventlog::EventCodec& codec,
                                            std::span<const eventlog::Event> events);

struct Options {
  // endpoint: "/v1/metrics" and "/v1/logs" are appended; a run of "/" in
  // the path counts as one, so a base written with a trailing "/" makes no
  // "//". headers: sent after "Content-Type" under their canonical names,
  // replacing it when one is named so.
  httpsend::EndpointOptions post;
  OutputOptions output;
};

class Sink final : public sink::Sink, public sink::EventSink {
 public:
  explicit Sink(Options options);

  // sink::Sink, sink::EventSink. The status decides as
  // httpsend::Poster::Post says, with messages "sink: otlp: ...".
  //   sink: otlp: events write with no codec configured
  //   sink: otlp: sink: otlp: encode event: <cause>
  base::Status Write(const base::Context& ctx, std::span<const Row> rows) override;
  base::Status WriteEvents(const base::Context& ctx,
                           std::span<const eventlog::Event> events) override;
  // The cursor's number (0 without a cursor); ctx is not used.
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override;
  // Closes the idle connections; always ok.
  base::Status Close() override;

 private:
  base::Status Send(const base::Context& ctx, const std::string& url, const std::string& body,
                    uint64_t seq);

  std::string metrics_url_;
  std::string logs_url_;
  std::map<std::string, std::string> headers_;
  std::unique_ptr<Cursor> cursor_;
  std::shared_ptr<const eventlog::EventCodec> codec_;
  httpsend::Poster poster_;
};

}  // namespace orvel::sink::otlp
