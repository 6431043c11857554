#pragma once
// The values a registry is read into, and Collector, the interface of
// everything a registry holds. A collector yields ConstMetric values (one
// series each) when the registry is read; the registry groups them into
// MetricFamily values, which WriteText (text.h) turns into the exposition.
//
//   class QueueCollector final : public metrics::Collector {
//     void Describe(std::vector<metrics::Desc>& out) const override { out.push_back(desc_); }
//     base::Status Collect(std::vector<metrics::ConstMetric>& out) const override {
//       out.push_back({.desc = desc_, .type = metrics::MetricType::kGauge,
//                      .label_values = {"main"}, .value = double(queue_->Depth())});
//       return base::OkStatus();
//     }
//     metrics::Desc desc_{"orvel_queue_depth", "Entries waiting.", {"queue"}};
//   };

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/metrics/desc.h"

namespace orvel::platform::metrics {

// The name and help text of a counter or gauge (histogram.h has its own).
struct Opts {
  std::string name;
  std::string help;
};

enum class MetricType { kCounter, kGauge, kHistogram };

// "counter", "gauge", "histogram": the words of the exposition's TYPE lines.
std::string_view MetricTypeName(MetricType type);

// Observations at or below upper_bound, counted from the lowest bucket up.
struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

struct HistogramValue {
  uint64_t count = 0;
  double sum = 0;
  // In increasing order of bound, without the +Inf bucket, whose count is
  // `count`.
  std::vector<Bucket> buckets;
};

// One series as a collector yields it.
struct ConstMetric {
  Desc desc;
  MetricType type = MetricType::kGauge;
  // One value for each of desc's label names, in their order.
  std::vector<std::string> label_values;
  // Counters and gauges.
  double value = 0;
  // Histograms.
  HistogramValue histogram;
};

// One series as a registry gives it.
struct Metric {
  std::vector<std::string> label_values;
  double value = 0;
  HistogramValue histogram;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<std::string> label_names;
  // Sorted by label values (byte order, the first label first); never empty.
  std::vector<Metric> metrics;
};

// Anything a registry holds. Implementations must be safe to call from
// several threads at once.
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends the description of every family Collect may yield. Called once,
  // when the collector is registered.
  virtual void Describe(std::vector<Desc>& out) const = 0;
  // Appends the current series, computed now; yielding nothing is fine. An
  // error fails the whole read of the registry.
  virtual base::Status Collect(std::vector<ConstMetric>& out) const = 0;
};

}  // namespace orvel::platform::metrics
