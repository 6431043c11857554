#include "exec/concurrency.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <thread>
#include <utility>

#include "base/chan.h"

namespace orvel::exec {

namespace {

// A plugin holds its stdout and stderr pipes, both ends while it starts; a
// network check one socket.
constexpr uint64_t kFilesPerCheck = 4;
// What the rest of the process keeps: listeners, clients, the event log's
// files, Livestatus connections.
constexpr uint64_t kFilesKept = 256;
// Checks mostly wait for their peer, so a core serves many; past this, the
// processes they start take turns on the cores and every check runs late.
constexpr int kChecksPerCore = 64;
// Intervals do not fall evenly, retries come sooner than the interval, and
// run times vary: half again of the mean need keeps checks from queueing.
constexpr double kHeadroom = 1.5;

}  // namespace

int ConcurrencyCeiling(uint64_t open_files, int cores) {
  const uint64_t kept = std::max(kFilesKept, open_files / 4);
  const uint64_t by_files = open_files > kept ? (open_files - kept) / kFilesPerCheck : 0;
  const uint64_t by_cores = static_cast<uint64_t>(std::max(cores, 1)) * kChecksPerCore;
  return static_cast<int>(std::max<uint64_t>(std::min(by_files, by_cores), 1));
}

int CPUsHere() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = 0;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(cores, 1);
}

int ConcurrencyCeilingHere() {
  uint64_t files = UINT64_MAX;
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) files = lim.rlim_cur;
  return ConcurrencyCeiling(files, CPUsHere());
}

absl::Duration ProcessCPUTime() {
  absl::Duration total;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage u{};
    if (getrusage(who, &u) != 0) continue;
    total += absl::DurationFromTimeval(u.ru_utime) + absl::DurationFromTimeval(u.ru_stime);
  }
  return total;
}

int SizeGlobalLimit(const ConcurrencyNeed& need, int ceiling) {
  ceiling = std::max(ceiling, 1);
  const double running = std::max(need.checks_per_second, 0.0) *
                         std::max(absl::ToDoubleSeconds(need.mean_run), 0.0) * kHeadroom;
  // Compared as doubles: a huge need must not overflow the int.
  const double wanted = std::max(std::ceil(running), static_cast<double>(kConcurrencyFloor));
  return wanted >= ceiling ? ceiling : static_cast<int>(wanted);
}

ConcurrencyWatch::ConcurrencyWatch(Pool& pool, std::shared_ptr<const clock::Clock> clk,
                                   base::log::Logger logger, ConcurrencyObserver& observer,
                                   ConcurrencySizing sizing)
    : pool_(pool),
      clk_(std::move(clk)),
      logger_(std::move(logger)),
      observer_(observer),
      sizing_(sizing) {}

std::unique_ptr<ConcurrencyWatch> NewConcurrencyWatch(Pool& pool,
                                                      std::shared_ptr<const clock::Clock> clk,
                                                      base::log::Logger logger,
                                                      ConcurrencyObserver& observer,
                                                      ConcurrencySizing sizing) {
  return std::unique_ptr<ConcurrencyWatch>(
      new ConcurrencyWatch(pool, std::move(clk), std::move(logger), observer, sizing));
}

void ConcurrencyWatch::SetOffered(double checks_per_second) {
  offered_.store(checks_per_second, std::memory_order_relaxed);
}

bool ConcurrencyWatch::CPUsFull(const base::Time& now) {
  if (!sizing_.cpu_used || sizing_.cpus <= 0) return false;
  const absl::Duration used = sizing_.cpu_used();
  const absl::Duration span = now - last_look_;
  const bool full =
      span > absl::ZeroDuration() && used - last_cpu_ >= span * (kFullCPUs * sizing_.cpus);
  last_cpu_ = used;
  last_look_ = now;
  return full;
}

base::Status ConcurrencyWatch::RunLoop(const base::Context& ctx) {
  last_ = pool_.Measure();
  window_start_ = clk_->Now();
  last_look_ = window_start_;
  if (sizing_.cpu_used) last_cpu_ = sizing_.cpu_used();
  for (;;) {
    const base::Chan<base::Time> timer = clk_->After(kLook);
    base::Result<int> which =
        base::Select(ctx, base::OnRecv(timer, [](std::optional<base::Time>) {}));
    if (!which.ok() || ctx.Done()) return ctx.Err();
    Look(clk_->Now());
  }
}

void ConcurrencyWatch::Look(const base::Time& now) {
  const Pool::Load load = pool_.Measure();
  const uint64_t delayed = load.delayed - last_.delayed;
  const absl::Duration delay = load.delay - last_.delay;
  const uint64_t ran = load.ran - last_.ran;
  const absl::Duration run_time = load.run_time - last_.run_time;
  last_ = load;
  observer_.ObserveSlots(
      {.limit = load.limit, .waiting = load.waiting, .delayed = delayed, .delay = delay});

  window_delayed_ += delayed;
  window_delay_ += delay;
  window_longest_ = std::max(window_longest_, load.oldest_wait);
  const bool late_now =
      load.oldest_wait >= kLate || (delayed > 0 && delay / static_cast<double>(delayed) >= kLate);
  const bool cpus_full = CPUsFull(now);

  if (sizing_.adaptive) {
    if (ran > 0) {
      const absl::Duration mean = run_time / static_cast<double>(ran);
      // Half the last look's figure: one look of unusual checks moves the
      // limit only half way.
      mean_run_ = mean_run_ == absl::ZeroDuration() ? mean : (mean_run_ + mean) / 2;
    }
    int target = SizeGlobalLimit(
        {.checks_per_second = offered_.load(std::memory_order_relaxed), .mean_run = mean_run_},
        sizing_.ceiling);
    // The configuration's rate misses checks it does not know of (a worker
    // knows none): checks that started late ask for room themselves, up
    // to twice the limit at a time.
    if (late_now) {
      const size_t asked = static_cast<size_t>(load.held) + load.waiting;
      const size_t most = std::min<size_t>(2 * static_cast<size_t>(load.limit), sizing_.ceiling);
      target = std::max(target, static_cast<int>(std::min(asked, most)));
    }
    if (cpus_full) target = std::min(target, load.limit);
    // Shrinking by a quarter at most per look keeps a limit that one quiet
    // look would undo from swinging.
    if (target < load.limit) target = std::max(target, load.limit - load.limit / 4);
    if (target != load.limit) {
      pool_.SetGlobalLimit(target);
      logger_.Debug("global concurrency limit set",
                    {{"limit", target},
                     {"was", load.limit},
                     {"mean_run", mean_run_},
                     {"checks_per_second", offered_.load(std::memory_order_relaxed)}});
    }
  }

  if (now - window_start_ < kWarnEvery) return;
  const absl::Duration mean_delay = window_delayed_ > 0
                                        ? window_delay_ / static_cast<double>(window_delayed_)
                                        : absl::ZeroDuration();
  if (mean_delay >= kLate || window_longest_ >= kLate) {
    logger_.Warn("checks held back by the global concurrency limit",
                 {{"waiting", load.waiting},
                  {"delayed", window_delayed_},
                  {"mean_delay", mean_delay},
                  {"longest_wait", window_longest_},
                  {"limit", load.limit},
                  {"ceiling", sizing_.adaptive ? sizing_.ceiling : load.limit},
                  {"adaptive", sizing_.adaptive}});
  }
  window_start_ = now;
  window_delayed_ = 0;
  window_delay_ = absl::ZeroDuration();
  window_longest_ = absl::ZeroDuration();
}

}  // namespace orvel::exec
