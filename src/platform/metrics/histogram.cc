/*
 * Counts observations into buckets without a lock while letting a read see a consistent state.
 * begun_ keeps the number of observations begun in its low 63 bits and the index of the hot half
 * in its top bit, so one atomic add both counts an observation and picks its half. Value flips
 * that bit, waits for the other half to finish, reads it and folds it into the new hot one. The
 * factories go through Check, so the bounds are increasing or empty before a Histogram is built.
 */
#include "platform/metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "platform/metrics/atomic_double.h"

namespace orvel::platform::metrics {
namespace {

struct Checked {
  Desc desc;
  std::shared_ptr<const std::vector<double>> bounds;
};

Checked Check(HistogramOpts opts, std::vector<std::string> label_names) {
  // Looked up before label_names is moved into the Desc.
  const bool le = std::find(label_names.begin(), label_names.end(), "le") != label_names.end();
  Desc desc(std::move(opts.name), std::move(opts.help), std::move(label_names));
  std::vector<double> bounds = std::move(opts.buckets);
  if (!bounds.empty() && bounds.back() == INFINITY) bounds.pop_back();
  bool increasing = true;
  for (size_t i = 0; i < bounds.size(); ++i) {
    // NaN is tested by itself because a lone {NAN} has no neighbor to compare with. Equal bounds
    // fail too: {1, 1} is refused.
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) increasing = false;
  }
  if (le) desc = desc.WithProblem("label name \"le\" is reserved in a histogram");
  if (!increasing) {
    desc = desc.WithProblem("histogram buckets must be in increasing order");
    // It cannot be registered; keep Observe sound all the same.
    bounds.clear();
  }
  return {std::move(desc), std::make_shared<const std::vector<double>>(std::move(bounds))};
}

}  // namespace

Histogram::Histogram(Desc desc, std::vector<std::string> label_values, Shape bounds)
    : desc_(std::move(desc)), label_values_(std::move(label_values)), bounds_(std::move(bounds)) {
  for (Half& half : halves_) {
    half.buckets = std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1);
  }
}

// With bounds {1, 2}, 1.5 goes to index 1 and 3 to index 2, the extra +Inf slot.
void Histogram::Observe(double v) {
  const std::vector<double>& bounds = *bounds_;
  // !(v <= bound) rather than bound < v, so that NaN passes every bound.
  const size_t i = static_cast<size_t>(
      std::partition_point(bounds.begin(), bounds.end(), [v](double b) { return !(v <= b); }) -
      bounds.begin());
  const uint64_t begun = begun_.fetch_add(1, std::memory_order_acquire);
  Half& half = halves_[begun >> 63];
  half.buckets[i].fetch_add(1, std::memory_order_relaxed);
  detail::AddDouble(half.sum_bits, v);
  // This must come last: its release pairs with the acquire in Value's wait, so a reader that sees
  // the count also sees the bucket and sum written before it.
  half.count.fetch_add(1, std::memory_order_release);
}

HistogramValue Histogram::Value() const {
  base::MutexLock lock(read_mu_);
  // Adding the top bit flips it and leaves the low bits alone, as a carry falls off the end. With
  // 5 begun in half 0, before is 5, half 0 turns cold and half 1 hot.
  const uint64_t before = begun_.fetch_add(kHotBit, std::memory_order_acq_rel);
  const uint64_t count = before & ~kHotBit;
  Half& cold = halves_[before >> 63];
  Half& hot = halves_[(before >> 63) ^ 1];
  // The half made hot at the last read was complete then and has taken
  // nothing since, so everything begun is in the cold half.
  while (cold.count.load(std::memory_order_acquire) != count) std::this_thread::yield();

  HistogramValue out;
  out.count = count;
  out.sum = detail::LoadDouble(cold.sum_bits, std::memory_order_relaxed);
  out.buckets.reserve(bounds_->size());
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    const uint64_t n = cold.buckets[i].load(std::memory_order_relaxed);
    cumulative += n;
    if (i < bounds_->size()) out.buckets.push_back({(*bounds_)[i], cumulative});
    hot.buckets[i].fetch_add(n, std::memory_order_relaxed);
    cold.buckets[i].store(0, std::memory_order_relaxed);
  }
  detail::AddDouble(hot.sum_bits, out.sum);
  cold.sum_bits.store(0, std::memory_order_relaxed);
  // The next read waits for this half's count to equal everything ever begun, so the history must
  // be added here or that wait would not end.
  hot.count.fetch_add(count, std::memory_order_release);
  cold.count.store(0, std::memory_order_relaxed);
  return out;
}

void Histogram::AppendTo(std::vector<ConstMetric>& out) const {
  out.push_back({.desc = desc_,
                 .type = MetricType::kHistogram,
                 .label_values = label_values_,
                 .histogram = Value()});
}

void Histogram::Describe(std::vector<Desc>& out) const { out.push_back(desc_); }

base::Status Histogram::Collect(std::vector<ConstMetric>& out) const {
  AppendTo(out);
  return base::OkStatus();
}

std::shared_ptr<Histogram> NewHistogram(HistogramOpts opts) {
  Checked c = Check(std::move(opts), {});
  return std::shared_ptr<Histogram>(new Histogram(std::move(c.desc), {}, std::move(c.bounds)));
}

std::shared_ptr<HistogramVec> NewHistogramVec(HistogramOpts opts,
                                              std::vector<std::string> label_names) {
  Checked c = Check(std::move(opts), std::move(label_names));
  return std::shared_ptr<HistogramVec>(new HistogramVec(std::move(c.desc), std::move(c.bounds)));
}

}  // namespace orvel::platform::metrics
