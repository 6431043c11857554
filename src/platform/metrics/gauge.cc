/*
 * Adds to a gauge and yields it as a single series; Describe and Collect hand out the same desc_,
 * so what is collected matches what was registered.
 */
#include "platform/metrics/gauge.h"

#include <utility>

#include "platform/metrics/atomic_double.h"

namespace orvel::platform::metrics {

void Gauge::Add(double v) { detail::AddDouble(bits_, v); }

void Gauge::AppendTo(std::vector<ConstMetric>& out) const {
  out.push_back(
      {.desc = desc_, .type = MetricType::kGauge, .label_values = label_values_, .value = Value()});
}

void Gauge::Describe(std::vector<Desc>& out) const { out.push_back(desc_); }

base::Status Gauge::Collect(std::vector<ConstMetric>& out) const {
  AppendTo(out);
  return base::OkStatus();
}

std::shared_ptr<Gauge> NewGauge(Opts opts) {
  // The constructor is private, so make_shared could not call it; this friend uses new instead.
  return std::shared_ptr<Gauge>(new Gauge(Desc(std::move(opts.name), std::move(opts.help)), {}));
}

std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names) {
  return std::shared_ptr<GaugeVec>(
      new GaugeVec(Desc(std::move(opts.name), std::move(opts.help), std::move(label_names)), {}));
}

}  // namespace orvel::platform::metrics
