/*
 * Gives the exposition word for a metric type; a value outside the enum leaves the switch and
 * becomes "untyped".
 */
#include "platform/metrics/metric.h"

namespace orvel::platform::metrics {

std::string_view MetricTypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace orvel::platform::metrics
