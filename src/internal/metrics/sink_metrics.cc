/*
 * Creates seven metric families labelled by sink and turns the sinks' reports into updates of
 * them. Reports take two paths. Lifecycle steps and misconfiguration name the sink on each call
 * and look up the labelled child there and then. Drops and writes come through an observer made
 * for one sink, which holds the name and a pointer slot per family, and shares ownership of the
 * SinkMetrics it updates.
 */
#include "internal/metrics/sink_metrics.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

namespace {

// Each four times the one before.
std::vector<double> RowsPerWriteBuckets() { return {1, 4, 16, 64, 256, 1024, 4096, 16384}; }

}  // namespace

// The constructor is private, so std::make_shared could not call it; this function can, as a
// friend.
std::shared_ptr<SinkMetrics> NewSinkMetrics(pm::Registry& registry) {
  return std::shared_ptr<SinkMetrics>(new SinkMetrics(registry));
}

// Members are initialized in the order the class declares them, whatever the order written here,
// so that declaration order is also the order of registration.
SinkMetrics::SinkMetrics(pm::Registry& registry)
    : sink_dropped_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_sink_dropped_total",
                             .help = "CheckExecuted events skipped by a perfdata sink's ownership "
                                     "gate because this process does not own the object, by sink "
                                     "name; with several sinks one event counts once per sink."},
                            {"sink"}))),
      sink_write_errors_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_sink_write_errors_total",
                             .help = "Batches a perfdata sink failed to write, by sink name."},
                            {"sink"}))),
      sink_write_duration_(detail::Register(
          registry, pm::NewHistogramVec({.name = "orvel_sink_write_duration_seconds",
                                         .help = "Wall time of one sink write (one flushed batch), "
                                                 "by sink name, success or failure.",
                                         .buckets = detail::DefaultBuckets()},
                                        {"sink"}))),
      sink_write_rows_(detail::Register(
          registry,
          pm::NewHistogramVec({.name = "orvel_sink_write_rows",
                               .help = "Rows (or events) per successfully written batch, by sink "
                                       "name; average batch size is _sum over _count.",
                               .buckets = RowsPerWriteBuckets()},
                              {"sink"}))),
      sink_rejected_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_sink_batches_rejected_total",
                             .help = "Batches a sink's destination refused for good as faulty "
                                     "(400, 413, 422) and the sink dropped, by sink name."},
                            {"sink"}))),
      sink_misconfigured_(detail::Register(
          registry,
          pm::NewGaugeVec({.name = "orvel_sink_misconfigured",
                           .help = "1 while a sink's destination refuses the sink's address or "
                                   "credentials (a redirect, 401, 403, 404 ...) and the sink keeps "
                                   "its batches and retries, else 0; by sink name."},
                          {"sink"}))),
      sink_transitions_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_sink_transitions_total",
                             .help = "Sink lifecycle steps the manager drove, by sink name and "
                                     "step (started, stopped, build_error, failed, restarted)."},
                            {"sink", "transition"}))) {}

// Both arguments are string views, so swapping them would still compile; their order must match
// the family's labels, sink and then transition.
void SinkMetrics::ObserveSinkTransition(std::string_view sink, std::string_view transition) {
  sink_transitions_->WithLabelValues(sink, transition).Inc();
}

// Sets the gauge instead of adding to it, so repeating a report changes nothing and a later false
// brings the sink back to 0.
void SinkMetrics::ObserveSinkMisconfigured(std::string_view sink, bool misconfigured) {
  sink_misconfigured_->WithLabelValues(sink).Set(misconfigured ? 1 : 0);
}

namespace detail {

class NamedSinkObserver final : public sink::Observer {
 public:
  NamedSinkObserver(std::string name, std::shared_ptr<SinkMetrics> m)
      : name_(std::move(name)), m_(std::move(m)) {}

  // sink::Observer
  void ObserveSinkDropped() override { Child(dropped_, *m_->sink_dropped_, name_).Inc(); }
  // Every write records its duration, then takes one branch. A good write of 500 rows in 0.2 s
  // observes 0.2 and 500, the latter between the bounds 256 and 1024. A failed one counts as an
  // error and leaves the row histogram alone, so average batch size covers successful writes only.
  void ObserveSinkWrite(size_t rows, absl::Duration elapsed, const base::Status& err) override {
    Child(duration_, *m_->sink_write_duration_, name_).Observe(Seconds(elapsed));
    if (!err.ok()) {
      Child(errors_, *m_->sink_write_errors_, name_).Inc();
      // A refused batch has already been counted as an error above, so rejections are a subset of
      // write errors and the two must not be added together.
      if (base::Is(err, sink::kErrBatchRejected)) {
        Child(rejected_, *m_->sink_rejected_, name_).Inc();
      }
    } else {
      Child(rows_, *m_->sink_write_rows_, name_).Observe(static_cast<double>(rows));
    }
  }

 private:
  const std::string name_;
  // Shared ownership keeps the families alive for as long as this observer may update them.
  const std::shared_ptr<SinkMetrics> m_;
  // One slot per family. Three of them have the same type, so pairing a slot with the wrong family
  // in a Child call would still compile.
  std::atomic<pm::Counter*> dropped_{nullptr};
  std::atomic<pm::Counter*> errors_{nullptr};
  std::atomic<pm::Counter*> rejected_{nullptr};
  std::atomic<pm::Histogram*> duration_{nullptr};
  std::atomic<pm::Histogram*> rows_{nullptr};
};

}  // namespace detail

// metrics must not be null, since the observer dereferences it on each report without a check.
std::unique_ptr<sink::Observer> NewSinkObserver(std::string name,
                                                std::shared_ptr<SinkMetrics> metrics) {
  return std::make_unique<detail::NamedSinkObserver>(std::move(name), std::move(metrics));
}

}  // namespace orvel::metrics
