#pragma once
// Gauge and GaugeVec: values that hold the last one set and may go up and
// down. Every update is one atomic operation; a kept handle takes no lock.
//
//   auto depth = metrics::NewGauge({.name = "orvel_commit_queue_depth", .help = "..."});
//   ORVEL_RETURN_IF_ERROR(registry.Register(depth));
//   depth->Set(12);

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/vec.h"

namespace orvel::platform::metrics {

class Gauge final : public Collector {
 public:
  Gauge(const Gauge&) = delete;
  Gauge& operator=(const Gauge&) = delete;

  void Set(double v) { bits_.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed); }
  void Add(double v);
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  double Value() const { return std::bit_cast<double>(bits_.load(std::memory_order_relaxed)); }

  // metrics::Collector
  void Describe(std::vector<Desc>& out) const override;
  base::Status Collect(std::vector<ConstMetric>& out) const override;

 private:
  friend std::shared_ptr<Gauge> NewGauge(Opts opts);
  friend class Vec<Gauge>;
  struct Shape {};

  Gauge(Desc desc, std::vector<std::string> label_values, Shape = {})
      : desc_(std::move(desc)), label_values_(std::move(label_values)) {}
  void AppendTo(std::vector<ConstMetric>& out) const;

  Desc desc_;
  std::vector<std::string> label_values_;
  std::atomic<uint64_t> bits_{0};  // a double; all zero bits is 0.0
};

// A gauge without labels, at 0. Problems with opts.name show when it is
// registered (Desc::Err).
std::shared_ptr<Gauge> NewGauge(Opts opts);

// A family of gauges, one per combination of label values.
using GaugeVec = Vec<Gauge>;

// A family of gauges with these label names, each made at 0 on first use.
std::shared_ptr<GaugeVec> NewGaugeVec(Opts opts, std::vector<std::string> label_names);

}  // namespace orvel::platform::metrics
