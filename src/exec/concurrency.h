#pragma once
// How many checks may run at once: SizeGlobalLimit fits the pool's global
// limit to the rate the configuration asks for and the run times measured,
// under a ceiling that keeps the machine responsive; ConcurrencyWatch keeps
// a pool's limit fitted while it runs and says when checks wait for a slot.
//
//   const int ceiling = exec::ConcurrencyCeiling(open_files, cores);
//   auto watch = exec::NewConcurrencyWatch(*pool, clk, logger, observer,
//                                          {.adaptive = true, .ceiling = ceiling});
//   watch->SetOffered(checks_per_second);
//   watch->RunLoop(ctx);

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "exec/pool.h"

namespace orvel::exec {

// What the checks need of the pool.
struct ConcurrencyNeed {
  double checks_per_second = 0;  // runs the configured intervals ask for
  absl::Duration mean_run;       // measured; zero while nothing has run
};

// The lowest limit SizeGlobalLimit gives (below the ceiling): short bursts,
// such as every check falling due at start, then do not queue at all.
inline constexpr int kConcurrencyFloor = 50;

// The most checks that may run at once with `open_files` descriptors (the
// soft RLIMIT_NOFILE; UINT64_MAX for none) and `cores` CPUs: each running
// check holds a few descriptors, and the rest of the process keeps a share
// of them; and beyond some dozens of checks per core, starting more only
// slows the machine. At least 1.
int ConcurrencyCeiling(uint64_t open_files, int cores);

// ConcurrencyCeiling for this process: its soft RLIMIT_NOFILE and the CPUs
// its affinity lets it run on (taskset counts).
int ConcurrencyCeilingHere();

// The global limit that lets every check start on time: enough slots for
// checks_per_second × mean_run running at once, with headroom for uneven
// intervals and retries, at least kConcurrencyFloor, at most ceiling
// (itself at least 1).
int SizeGlobalLimit(const ConcurrencyNeed& need, int ceiling);

// What a ConcurrencyWatch reports at each look.
struct SlotReport {
  int limit = 0;         // the global limit now
  size_t waiting = 0;    // checks waiting for a global slot now
  uint64_t delayed = 0;  // grants since the last look that had to wait
  absl::Duration delay;  // their waits, summed
};

// Where a ConcurrencyWatch reports; called on the watch's thread.
class ConcurrencyObserver {
 public:
  virtual ~ConcurrencyObserver() = default;
  virtual void ObserveSlots(const SlotReport& report) = 0;
};

struct ConcurrencySizing {
  // Whether the watch sets the limit; false when the operator fixed it.
  bool adaptive = false;
  // The most the watch sets (at most what the pool allows).
  int ceiling = kConcurrencyFloor;
  // The CPU time used so far by the process and its ended children
  // (ProcessCPUTime), and the CPUs they may use. With both, the watch does
  // not raise the limit after a look in which that time kept the CPUs
  // busy: checks then run long and start late because they wait for a
  // CPU, and running more of them at once only makes each one slower, at
  // a thread and its memory per slot. Null or 0: not watched.
  std::function<absl::Duration()> cpu_used;
  int cpus = 0;
};

// The CPU time, user and system, that this process and its children it has
// waited for have used so far.
absl::Duration ProcessCPUTime();

// The CPUs this process's affinity lets it run on (taskset counts); at
// least 1.
int CPUsHere();

// Looks at a pool every few seconds: reports its slots to the observer,
// fits the limit when adaptive, and logs a warning at most once a minute
// when checks waited for a slot that long that they started late.
// SetOffered may be called from any thread; RunLoop from one.
class ConcurrencyWatch {
 public:
  ConcurrencyWatch(const ConcurrencyWatch&) = delete;
  ConcurrencyWatch& operator=(const ConcurrencyWatch&) = delete;

  // The runs per second that the configuration asks for (after a reload,
  // the new one's).
  void SetOffered(double checks_per_second);

  // Looks until ctx ends; returns ctx.Err().
  base::Status RunLoop(const base::Context& ctx);

  // How often the watch looks, and how often at most it warns.
  static constexpr absl::Duration kLook = absl::Seconds(5);
  static constexpr absl::Duration kWarnEvery = absl::Minutes(1);
  // A check that waited this long for a slot started late.
  static constexpr absl::Duration kLate = absl::Milliseconds(100);
  // The share of the CPUs' time since the last look at which they count as
  // full (ConcurrencySizing::cpu_used).
  static constexpr double kFullCPUs = 0.9;

 private:
  friend std::unique_ptr<ConcurrencyWatch> NewConcurrencyWatch(
      Pool& pool, std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
      ConcurrencyObserver& observer, ConcurrencySizing sizing);
  ConcurrencyWatch(Pool& pool, std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
                   ConcurrencyObserver& observer, ConcurrencySizing sizing);
  void Look(const base::Time& now);
  // Whether the CPU time used since the last look kept the CPUs full; takes
  // the figures for the next look.
  bool CPUsFull(const base::Time& now);

  Pool& pool_;
  const std::shared_ptr<const clock::Clock> clk_;
  const base::log::Logger logger_;
  ConcurrencyObserver& observer_;
  const ConcurrencySizing sizing_;
  std::atomic<double> offered_{0};

  // Only RunLoop's thread touches these.
  Pool::Load last_;
  base::Time last_look_;
  absl::Duration last_cpu_;
  absl::Duration mean_run_;
  base::Time window_start_;        // of the current warning window
  uint64_t window_delayed_ = 0;    // late grants in it
  absl::Duration window_delay_;    // their waits
  absl::Duration window_longest_;  // the longest wait seen at a look
};

// A watch of pool, which must outlive it.
std::unique_ptr<ConcurrencyWatch> NewConcurrencyWatch(Pool& pool,
                                                      std::shared_ptr<const clock::Clock> clk,
                                                      base::log::Logger logger,
                                                      ConcurrencyObserver& observer,
                                                      ConcurrencySizing sizing);

}  // namespace orvel::exec
