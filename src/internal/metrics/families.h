#pragma once
// What the package observers of this folder share: the one way each
// registers a family, the bucket lists, and the child caches of the hot
// paths. Not for use outside internal/metrics.

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/mutex.h"
#include "platform/metrics/counter.h"
#include "platform/metrics/gauge.h"
#include "platform/metrics/histogram.h"
#include "platform/metrics/registry.h"

namespace orvel::metrics {

// Whole seconds plus nanoseconds divided by 10^9, as every duration metric
// records it.
double Seconds(absl::Duration d);

namespace detail {

std::vector<double> DefaultBuckets();

// Registers metric in registry and returns it. A name that is taken ends
// the process (Registry::MustRegister).
template <class T>
std::shared_ptr<T> Register(platform::metrics::Registry& registry, std::shared_ptr<T> metric) {
  registry.MustRegister(metric);
  return metric;
}

// The children of one labelled family for its first few label values, found
// without the family's lock: label values on the engine's hot path (check
// kinds) are a handful of words, and a shared lock taken by several threads
// at once costs more than the update itself.
template <class T>
class ChildCache {
 public:
  explicit ChildCache(std::shared_ptr<platform::metrics::Vec<T>> vec) : vec_(std::move(vec)) {}
  T& Get(std::string_view value);

 private:
  static constexpr size_t kSlots = 16;
  struct Slot {
    std::string value;
    T* child = nullptr;
  };
  const std::shared_ptr<platform::metrics::Vec<T>> vec_;
  std::array<Slot, kSlots> slots_;
  std::atomic<size_t> filled_{0};  // slots below this are written for good
  base::Mutex fill_mu_;
};

// The child of vec for name, found once and kept in slot. Resolved on first
// use rather than up front, so that a series appears only once something
// happened to it.
template <class T>
T& Child(std::atomic<T*>& slot, platform::metrics::Vec<T>& vec, std::string_view name) {
  T* child = slot.load(std::memory_order_acquire);
  if (child == nullptr) {
    child = &vec.WithLabelValues(name);
    slot.store(child, std::memory_order_release);
  }
  return *child;
}

}  // namespace detail
}  // namespace orvel::metrics
