#pragma once
// Counter and CounterVec: values that only go up, counted from process
// start. Updates are atomic adds into one of a few cells, so threads on
// different processors do not contend; a kept handle takes no lock.
//
//   auto timeouts = metrics::NewCounterVec(
//       {.name = "orvel_check_timeouts_total", .help = "..."}, {"check_type"});
//   ORVEL_RETURN_IF_ERROR(registry.Register(timeouts));
//   metrics::Counter& tcp = timeouts->WithLabelValues("tcp");   // keep it
//   tcp.Inc();

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/metrics/desc.h"
#include "platform/metrics/metric.h"
#include "platform/metrics/vec.h"

namespace orvel::platform::metrics {

namespace detail {
size_t NextThreadCell();
// A number for the calling thread, fixed for its life; threads started one
// after another get consecutive numbers.
inline size_t ThreadCell() {
  static thread_local size_t cell = SIZE_MAX;
  if (cell == SIZE_MAX) [[unlikely]] {
    cell = NextThreadCell();
  }
  return cell;
}
}  // namespace detail

class Counter final : public Collector {
 public:
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Inc() { Cell().whole.fetch_add(1, std::memory_order_relaxed); }
  // Adds v. A negative v or NaN is ignored: a counter never goes down and
  // never stops being a number.
  void Add(double v);
  // The sum of everything added.
  double Value() const;

  // metrics::Collector
  void Describe(std::vector<Desc>& out) const override;
  base::Status Collect(std::vector<ConstMetric>& out) const override;

 private:
  friend std::shared_ptr<Counter> NewCounter(Opts opts);
  friend class Vec<Counter>;
  struct Shape {};

  // Whole numbers, the common case, are kept apart from fractions, so that
  // Inc is one plain atomic add.
  struct alignas(64) Cells {
    std::atomic<uint64_t> whole{0};
    std::atomic<uint64_t> fraction_bits{0};  // a double; all zero bits is 0.0
  };

  Counter(Desc desc, std::vector<std::string> label_values, Shape = {});
  Cells& Cell() { return cells_[detail::ThreadCell() & mask_]; }
  void AppendTo(std::vector<ConstMetric>& out) const;

  Desc desc_;
  std::vector<std::string> label_values_;
  size_t mask_;
  std::unique_ptr<Cells[]> cells_;
};

// A counter without labels. Problems with opts.name show when it is
// registered (Desc::Err).
std::shared_ptr<Counter> NewCounter(Opts opts);

// A family of counters, one per combination of label values.
using CounterVec = Vec<Counter>;

// A family of counters with these label names, each made at 0 on first use.
std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names);

}  // namespace orvel::platform::metrics
