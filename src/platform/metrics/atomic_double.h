#pragma once
// A double kept in an atomic 64-bit word, for sums and gauges.

#include <atomic>
#include <bit>
#include <cstdint>

namespace orvel::platform::metrics::detail {

inline void AddDouble(std::atomic<uint64_t>& bits, double v) {
  uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                     std::memory_order_relaxed)) {
  }
}

inline double LoadDouble(const std::atomic<uint64_t>& bits, std::memory_order order) {
  return std::bit_cast<double>(bits.load(order));
}

}  // namespace orvel::platform::metrics::detail
