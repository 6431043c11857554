/*
 * Converts durations to seconds and finds labelled children through a small cache that only grows
 * and is read without a lock.
 */
#include "internal/metrics/families.h"

#include "base/mutex.h"

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

double Seconds(absl::Duration d) {
  const int64_t ns = absl::ToInt64Nanoseconds(d);
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

namespace detail {

std::vector<double> DefaultBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

template <class T>
T& ChildCache<T>::Get(std::string_view value) {
  const size_t filled = filled_.load(std::memory_order_acquire);
  for (size_t i = 0; i < filled; ++i) {
    if (slots_[i].value == value) return *slots_[i].child;
  }
  T& child = vec_->WithLabelValues(value);
  base::MutexLock lock(fill_mu_);
  const size_t now = filled_.load(std::memory_order_relaxed);
  // Another thread may have added value since the unlocked scan; looking at the slots filled since
  // then keeps each value in one slot.
  for (size_t i = filled; i < now; ++i) {
    if (slots_[i].value == value) return child;
  }
  // Once all 16 slots are taken, further values go through vec_ on every call.
  if (now < kSlots) {
    slots_[now].value = std::string(value);
    slots_[now].child = &child;
    // Stored last, with release order, so that a reader that sees the new count also sees the
    // finished slot.
    filled_.store(now + 1, std::memory_order_release);
  }
  return child;
}

template class ChildCache<pm::Histogram>;
template class ChildCache<pm::Counter>;

}  // namespace detail
}  // namespace orvel::metrics
