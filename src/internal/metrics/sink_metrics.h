#pragma once
// SinkMetrics: the sinks' metrics, by sink name: the manager's lifecycle
// steps, the health gate's misconfiguration, and (through NewSinkObserver,
// one per sink) drops and writes. Safe for use from any number of threads.
//
//   auto m = metrics::NewSinkMetrics(*registry);

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/metrics/families.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"
#include "sink/forwarder.h"
#include "sink/health.h"
#include "sink/manager.h"

namespace orvel::metrics {

namespace detail {
class NamedSinkObserver;
}  // namespace detail

class SinkMetrics final : public sink::ManagerObserver, public sink::HealthObserver {
 public:
  SinkMetrics(const SinkMetrics&) = delete;
  SinkMetrics& operator=(const SinkMetrics&) = delete;

  // sink::ManagerObserver
  void ObserveSinkTransition(std::string_view sink, std::string_view transition) override;

  // sink::HealthObserver
  void ObserveSinkMisconfigured(std::string_view sink, bool misconfigured) override;

 private:
  friend std::shared_ptr<SinkMetrics> NewSinkMetrics(platform::metrics::Registry& registry);
  friend class detail::NamedSinkObserver;
  explicit SinkMetrics(platform::metrics::Registry& registry);

  const std::shared_ptr<platform::metrics::CounterVec> sink_dropped_;
  const std::shared_ptr<platform::metrics::CounterVec> sink_write_errors_;
  const std::shared_ptr<platform::metrics::HistogramVec> sink_write_duration_;
  const std::shared_ptr<platform::metrics::HistogramVec> sink_write_rows_;
  const std::shared_ptr<platform::metrics::CounterVec> sink_rejected_;
  const std::shared_ptr<platform::metrics::GaugeVec> sink_misconfigured_;
  const std::shared_ptr<platform::metrics::CounterVec> sink_transitions_;
};

// SinkMetrics with its families created and registered in registry. A name
// that is taken ends the process at start (Registry::MustRegister).
std::shared_ptr<SinkMetrics> NewSinkMetrics(platform::metrics::Registry& registry);

// A sink::Observer that labels the sink metrics with sink=name.
std::unique_ptr<sink::Observer> NewSinkObserver(std::string name,
                                                std::shared_ptr<SinkMetrics> metrics);

}  // namespace orvel::metrics
