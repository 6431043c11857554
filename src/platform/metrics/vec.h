#pragma once
// Vec<T>: a labelled family of counters, gauges or histograms (CounterVec,
// GaugeVec, HistogramVec), one child per combination of label values. A
// child is made on first use and never removed, so a handle to it may be
// kept as long as the family lives; finding one takes a shared lock, using
// a kept one takes none.

#include <array>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "base/mutex.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/metric.h"

namespace orvel::platform::metrics {

class Counter;
class Gauge;
class Histogram;
struct HistogramOpts;

namespace detail {

struct LabelValuesHash {
  using is_transparent = void;
  size_t operator()(std::span<const std::string_view> values) const;
  size_t operator()(const std::vector<std::string>& values) const;
};

struct LabelValuesEq {
  using is_transparent = void;
  bool operator()(const std::vector<std::string>& a, const std::vector<std::string>& b) const {
    return a == b;
  }
  bool operator()(const std::vector<std::string>& a, std::span<const std::string_view> b) const;
  bool operator()(std::span<const std::string_view> a, const std::vector<std::string>& b) const {
    return (*this)(b, a);
  }
};

// The count of label values is fixed by the code that names the family, so
// a wrong count is a bug in that code: it ends the process with the family's
// name on standard error.
[[noreturn]] void WrongLabelCount(const Desc& desc, size_t got);

}  // namespace detail

template <class T>
class Vec final : public Collector {
 public:
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;

  // The child for these label values, one per label name in their order:
  //   vec->WithLabelValues("west", "ok").Inc();
  // A wrong number of values ends the process (a bug in the caller).
  template <class... Values>
  requires(std::convertible_to<const Values&, std::string_view>&&...) T& WithLabelValues(
      const Values&... values) {
    const std::array<std::string_view, sizeof...(Values)> list{std::string_view(values)...};
    return WithLabelValues(std::span<const std::string_view>(list));
  }
  T& WithLabelValues(std::span<const std::string_view> values) {
    if (values.size() != desc_.LabelNames().size()) detail::WrongLabelCount(desc_, values.size());
    {
      base::ReaderMutexLock lock(mu_);
      auto it = children_.find(values);
      if (it != children_.end()) return *it->second;
    }
    base::WriterMutexLock lock(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return *it->second;
    std::vector<std::string> key(values.begin(), values.end());
    std::unique_ptr<T> child(new T(desc_, key, shape_));
    T& ref = *child;
    children_.emplace(std::move(key), std::move(child));
    return ref;
  }

  // metrics::Collector: the children made so far.
  void Describe(std::vector<Desc>& out) const override { out.push_back(desc_); }
  base::Status Collect(std::vector<ConstMetric>& out) const override {
    base::ReaderMutexLock lock(mu_);
    for (const auto& [key, child] : children_) child->AppendTo(out);
    return base::OkStatus();
  }

 private:
  friend std::shared_ptr<Vec<Counter>> NewCounterVec(Opts opts,
                                                     std::vector<std::string> label_names);
  friend std::shared_ptr<Vec<Gauge>> NewGaugeVec(Opts opts, std::vector<std::string> label_names);
  friend std::shared_ptr<Vec<Histogram>> NewHistogramVec(HistogramOpts opts,
                                                         std::vector<std::string> label_names);
  Vec(Desc desc, typename T::Shape shape) : desc_(std::move(desc)), shape_(std::move(shape)) {}

  const Desc desc_;
  // What every child is made with besides its labels (a histogram's bounds).
  const typename T::Shape shape_;
  mutable base::SharedMutex mu_;
  absl::flat_hash_map<std::vector<std::string>, std::unique_ptr<T>, detail::LabelValuesHash,
                      detail::LabelValuesEq>
      children_ ABSL_GUARDED_BY(mu_);
};

}  // namespace orvel::platform::metrics
