#pragma once
// Histogram and HistogramVec: observations counted into buckets by upper
// bound, with their sum. Observe is a few atomic adds and takes no lock;
// reading a histogram waits for the observations already begun, so that
// every value read is whole: its count equals the +Inf bucket and its sum
// is the sum of exactly those observations.
//
//   auto drift = metrics::NewHistogram({.name = "orvel_scheduler_drift_seconds",
//                                       .help = "...", .buckets = {0.005, 0.01, 0.1, 1}});
//   ORVEL_RETURN_IF_ERROR(registry.Register(drift));
//   drift->Observe(absl::ToDoubleSeconds(late));

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/vec.h"

namespace orvel::platform::metrics {

struct HistogramOpts {
  std::string name;
  std::string help;
  // Upper bounds, increasing; a last +Inf is dropped (the +Inf bucket is
  // always there). None leaves only the +Inf bucket.
  std::vector<double> buckets;
};

class Histogram final : public Collector {
 public:
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  // Counts v in the lowest bucket whose bound is at least v. NaN counts
  // only in +Inf (and makes the sum NaN).
  void Observe(double v);
  // Everything observed so far, the buckets cumulative.
  HistogramValue Value() const;

  // metrics::Collector
  void Describe(std::vector<Desc>& out) const override;
  base::Status Collect(std::vector<ConstMetric>& out) const override;

 private:
  friend std::shared_ptr<Histogram> NewHistogram(HistogramOpts opts);
  friend class Vec<Histogram>;
  using Shape = std::shared_ptr<const std::vector<double>>;  // the bounds

  // Observations go to the hot half. A read makes the other half hot, waits
  // until the old one has every observation begun in it, reads it, and
  // folds it into the new hot half, so each half always holds the whole
  // history up to its last read.
  struct Half {
    std::atomic<uint64_t> count{0};  // observations finished here
    std::atomic<uint64_t> sum_bits{0};
    std::unique_ptr<std::atomic<uint64_t>[]> buckets;  // not cumulative; the last is +Inf
  };
  static constexpr uint64_t kHotBit = uint64_t{1} << 63;

  Histogram(Desc desc, std::vector<std::string> label_values, Shape bounds);
  void AppendTo(std::vector<ConstMetric>& out) const;

  Desc desc_;
  std::vector<std::string> label_values_;
  std::shared_ptr<const std::vector<double>> bounds_;
  // Observations begun, with kHotBit telling which half takes them.
  mutable std::atomic<uint64_t> begun_{0};
  mutable Half halves_[2];
  mutable base::Mutex read_mu_;  // one read at a time
};

// A histogram without labels. Problems with the name or the buckets show
// when it is registered (Desc::Err):
//   metrics: metric "orvel_x": histogram buckets must be in increasing order
std::shared_ptr<Histogram> NewHistogram(HistogramOpts opts);

// A family of histograms, one per combination of label values.
using HistogramVec = Vec<Histogram>;

// A family of histograms with these label names, each made empty on first
// use. The names may not include "le" (the bucket label):
//   metrics: metric "orvel_x": label name "le" is reserved in a histogram
std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts,
                                              std::vector<std::string> label_names);

}  // namespace orvel::platform::metrics
