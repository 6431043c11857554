#include "base/waiter.h"

#include <algorithm>

#include "base/pause.h"

namespace orvel::base::detail {
namespace {

// Bounds of a spin in pause rounds; 2000 rounds are 40 us of CPU on some
// processors, as long as a trip through the kernel many times over.
constexpr int kMinSpin = 256;
constexpr int kMaxSpin = 2000;

// A hand-off between two running threads usually completes within a few
// microseconds, and spinning saves both a trip through the kernel; a thread
// whose waits are long (an idle worker, a loop waiting for its next timer)
// would burn its whole spin each time for nothing. So each thread learns:
// a spin that catches its signal doubles the next one, a spin that ends in
// sleep halves it.
thread_local int t_spin = kMaxSpin;

}  // namespace

bool Waiter::Spin() {
  const int limit = t_spin;
  for (int i = 0; i < limit; ++i) {
    if (signaled_.load(std::memory_order_acquire)) {
      signaled_.store(false, std::memory_order_relaxed);
      t_spin = std::min(kMaxSpin, limit * 2);
      return true;
    }
    CpuPause();
  }
  t_spin = std::max(kMinSpin, limit - limit / 8);
  return false;
}

}  // namespace orvel::base::detail
