/*
 * Spreads a counter over several cells, chosen by the calling thread's number, and adds them up
 * again when it is read. Whole amounts go into an integer word and the rest into a double kept as
 * bits. All accesses are relaxed, so a read during updates may miss the newest adds.
 */
#include "platform/metrics/counter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <thread>
#include <utility>

#include "platform/metrics/atomic_double.h"

namespace orvel::platform::metrics {
namespace detail {
namespace {

// One cell per processor, up to a limit that keeps a counter within 1 KiB.
size_t CellCount() {
  // hardware_concurrency may return 0, hence the lower bound. Rounding up to a power of two lets
  // count - 1 serve as a bit mask: 6 processors give 8 cells and mask 7.
  static const size_t count =
      std::bit_ceil(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16));
  return count;
}

}  // namespace

size_t NextThreadCell() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

namespace {

// Whole numbers below this add exactly as integers.
constexpr double kWholeLimit = 9007199254740992.0;  // 2^53

}  // namespace

Counter::Counter(Desc desc, std::vector<std::string> label_values, Shape)
    : desc_(std::move(desc)),
      label_values_(std::move(label_values)),
      mask_(detail::CellCount() - 1),
      cells_(new Cells[detail::CellCount()]) {}

void Counter::Add(double v) {
  // Negated so that NaN, which fails every comparison, is dropped too.
  if (!(v >= 0)) return;
  // 3.0 goes to the integer word and 2.5 to the fraction. Infinity fails the first test, so it
  // never reaches the cast, where it would be undefined.
  if (v < kWholeLimit && v == std::floor(v)) {
    Cell().whole.fetch_add(static_cast<uint64_t>(v), std::memory_order_relaxed);
    return;
  }
  detail::AddDouble(Cell().fraction_bits, v);
}

double Counter::Value() const {
  uint64_t whole = 0;
  double fraction = 0;
  // mask_ is the number of cells less one, so it is the last index.
  for (size_t i = 0; i <= mask_; ++i) {
    whole += cells_[i].whole.load(std::memory_order_relaxed);
    fraction += detail::LoadDouble(cells_[i].fraction_bits, std::memory_order_relaxed);
  }
  return static_cast<double>(whole) + fraction;
}

void Counter::AppendTo(std::vector<ConstMetric>& out) const {
  out.push_back({.desc = desc_,
                 .type = MetricType::kCounter,
                 .label_values = label_values_,
                 .value = Value()});
}

void Counter::Describe(std::vector<Desc>& out) const { out.push_back(desc_); }

base::Status Counter::Collect(std::vector<ConstMetric>& out) const {
  AppendTo(out);
  return base::OkStatus();
}

std::shared_ptr<Counter> NewCounter(Opts opts) {
  return std::shared_ptr<Counter>(
      new Counter(Desc(std::move(opts.name), std::move(opts.help)), {}));
}

std::shared_ptr<CounterVec> NewCounterVec(Opts opts, std::vector<std::string> label_names) {
  return std::shared_ptr<CounterVec>(
      new CounterVec(Desc(std::move(opts.name), std::move(opts.help), std::move(label_names)), {}));
}

}  // namespace orvel::platform::metrics
