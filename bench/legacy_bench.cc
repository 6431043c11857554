// Cost of running real plugins (`check_dummy 0 ok`) with K of them in flight
// all the time, no batches: a bare posix_spawn + waitpid(-1) loop, which is
// what the system allows at best; the legacy runner alone (K threads running
// it back to back); and the runner through the pool with a global limit of K,
// fed as the engine loop feeds it (one new check per result read).
//
// Bare, Runner and Pool each measure one window of steady state (kWarmUp
// after the start, kWindow long) and report plugins_per_s and CPU per plugin
// in ms: self_ms (this process), child_ms (the reaped plugins) and cpu_ms
// (both), and this process's context switches per plugin (switches).
// Interleaved runs all three in alternating short slices and compares each
// with the bare loop of the same round, which is what resolves differences
// in this process's own CPU far smaller than the drift of a shared machine's
// load over a whole run:
//   bench_legacy --benchmark_filter=Interleaved
//
// StartPaths sets base::proc's own clone start against posix_spawn plus
// pidfd_open doing the same for the child (own group, default signals,
// null stdio, descriptors above 2 closed), in alternating slices:
//   taskset -c 5 bench_legacy --benchmark_filter=StartPaths
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/proc.h"
#include "clock/clock.h"
#include "exec/legacy_runner.h"
#include "exec/pool.h"
#include "state/check_result.h"
#include "state/object_id.h"

extern char** environ;

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;

constexpr const char* kCheckDummy = "/usr/lib/nagios/plugins/check_dummy";
constexpr absl::Duration kWarmUp = absl::Milliseconds(300);
constexpr absl::Duration kWindow = absl::Seconds(2);

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

struct Sample {
  absl::Time at;
  int64_t plugins = 0;
  double self_s = 0;
  double child_s = 0;
  double switches = 0;  // this process's context switches, voluntary or not
};

// Read together, so that the plugins counted are the ones whose CPU
// RUSAGE_CHILDREN holds (a plugin is counted right after it is reaped).
Sample Take(const std::atomic<int64_t>& plugins) {
  Sample s;
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  s.plugins = plugins.load(std::memory_order_acquire);
  getrusage(RUSAGE_CHILDREN, &children);
  s.at = absl::Now();
  s.self_s = Seconds(self.ru_utime) + Seconds(self.ru_stime);
  s.child_s = Seconds(children.ru_utime) + Seconds(children.ru_stime);
  s.switches = static_cast<double>(self.ru_nvcsw + self.ru_nivcsw);
  return s;
}

// One window of a workload's steady state: plugins/s, CPU per plugin in ms
// (this process's and the reaped plugins') and this process's context
// switches per plugin.
struct Slice {
  double plugins_per_s = 0;
  double self_ms = 0;
  double child_ms = 0;
  double switches = 0;
};

// Lets a started workload settle for warm_up and measures the next window
// of it; nullopt when no plugin finished in it.
std::optional<Slice> MeasureSlice(const std::atomic<int64_t>& plugins, absl::Duration warm_up,
                                  absl::Duration window) {
  absl::SleepFor(warm_up);
  const Sample a = Take(plugins);
  absl::SleepFor(window);
  const Sample b = Take(plugins);
  const double n = static_cast<double>(b.plugins - a.plugins);
  if (n <= 0) return std::nullopt;
  return Slice{
      .plugins_per_s = n / absl::ToDoubleSeconds(b.at - a.at),
      .self_ms = (b.self_s - a.self_s) * 1e3 / n,
      .child_ms = (b.child_s - a.child_s) * 1e3 / n,
      .switches = (b.switches - a.switches) / n,
  };
}

bool HavePlugin(benchmark::State& state) {
  if (access(kCheckDummy, X_OK) == 0) return true;
  state.SkipWithError("monitoring-plugins-basic is not installed");
  return false;
}

pid_t SpawnDummy() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>(kCheckDummy), const_cast<char*>("0"),
                        const_cast<char*>("ok"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kCheckDummy, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A workload that runs until Stop: it keeps K plugins in flight, counts
// each finished one in `plugins` and notes any failure.
class Workload {
 public:
  virtual ~Workload() = default;
  // Waits until every thread of the workload has ended; false when a
  // plugin failed.
  virtual bool Stop() = 0;

  std::atomic<int64_t> plugins{0};

 protected:
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
};

// One thread keeps K children alive: each reap is followed by one spawn.
class BareLoop final : public Workload {
 public:
  explicit BareLoop(int k) {
    loop_ = std::thread([this, k] {
      int running = 0;
      for (; running < k; ++running) {
        if (SpawnDummy() < 0) failed_ = true;
      }
      while (running > 0) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
          if (errno == EINTR) continue;
          failed_ = true;
          break;
        }
        --running;
        plugins.fetch_add(1, std::memory_order_release);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed_ = true;
        if (!stop_.load(std::memory_order_relaxed) && SpawnDummy() > 0) ++running;
      }
    });
  }
  bool Stop() override {
    stop_ = true;
    loop_.join();
    return !failed_;
  }

 private:
  std::thread loop_;
};

std::shared_ptr<exec::LegacyRunner> NewDummyRunner() {
  return exec::NewLegacyRunner(std::make_shared<clock::System>(), absl::Seconds(10), kCheckDummy,
                               {"0", "ok"}, nullptr);
}

// K threads, each running the runner back to back.
class RunnerThreads final : public Workload {
 public:
  explicit RunnerThreads(int k) : runner_(NewDummyRunner()) {
    for (int t = 0; t < k; ++t) {
      threads_.emplace_back([this] {
        const state::ObjectID id = state::NewServiceID("h", "dummy");
        while (!stop_.load(std::memory_order_relaxed)) {
          const state::CheckResult r = runner_->Run(base::Context(), id);
          plugins.fetch_add(1, std::memory_order_release);
          if (r.status != state::Status::kOk) failed_ = true;
        }
      });
    }
  }
  bool Stop() override {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    return !failed_;
  }

 private:
  const std::shared_ptr<exec::LegacyRunner> runner_;
  std::vector<std::thread> threads_;
};

// The pool with a global limit of K (one host per check), fed by one thread
// that submits a new check for every result it reads, as the engine loop.
class PoolFeed final : public Workload {
 public:
  explicit PoolFeed(int k) : runner_(NewDummyRunner()), pool_(*exec::NewPool(4, k)) {
    std::vector<state::ObjectID> ids;
    for (int i = 0; i < k; ++i) ids.push_back(state::NewServiceID("h" + std::to_string(i), "d"));
    loop_ = std::thread([this, k, ids = std::move(ids)] {
      const base::Context ctx;
      for (const state::ObjectID& id : ids) pool_->Submit(ctx, id, runner_);
      for (int running = k; running > 0; --running) {
        auto r = pool_->Results().Recv(ctx);
        plugins.fetch_add(1, std::memory_order_release);
        if (!r.ok() || r->status != state::Status::kOk) failed_ = true;
        if (r.ok() && !stop_.load(std::memory_order_relaxed)) {
          pool_->Submit(ctx, r->object_id, runner_);
          ++running;
        }
      }
    });
  }
  bool Stop() override {
    stop_ = true;
    loop_.join();
    pool_->Close();
    return !failed_;
  }

 private:
  const std::shared_ptr<exec::LegacyRunner> runner_;
  const std::unique_ptr<exec::Pool> pool_;
  std::thread loop_;
};

enum class Kind { kBare, kRunner, kPool };
constexpr Kind kKinds[] = {Kind::kBare, Kind::kRunner, Kind::kPool};
constexpr const char* kKindNames[] = {"bare", "runner", "pool"};

std::unique_ptr<Workload> Start(Kind kind, int k) {
  switch (kind) {
    case Kind::kBare:
      return std::make_unique<BareLoop>(k);
    case Kind::kRunner:
      return std::make_unique<RunnerThreads>(k);
    case Kind::kPool:
      return std::make_unique<PoolFeed>(k);
  }
  return nullptr;
}

void RunOne(benchmark::State& state, Kind kind) {
  if (!HavePlugin(state)) return;
  const int k = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<Workload> w = Start(kind, k);
    const std::optional<Slice> slice = MeasureSlice(w->plugins, kWarmUp, kWindow);
    const bool ok = w->Stop();
    if (!slice) {
      state.SkipWithError("no plugin finished");
      return;
    }
    if (!ok) {
      state.SkipWithError("plugin failed");
      return;
    }
    state.counters["plugins_per_s"] = slice->plugins_per_s;
    state.counters["self_ms"] = slice->self_ms;
    state.counters["child_ms"] = slice->child_ms;
    state.counters["cpu_ms"] = slice->self_ms + slice->child_ms;
    state.counters["switches"] = slice->switches;
  }
}

void BM_Bare(benchmark::State& state) { RunOne(state, Kind::kBare); }
void BM_Runner(benchmark::State& state) { RunOne(state, Kind::kRunner); }
void BM_Pool(benchmark::State& state) { RunOne(state, Kind::kPool); }

// The median of values and an interval that holds the true median with
// about 95 % confidence, from order statistics alone (nothing is assumed of
// the distribution): from the (j+1)-th smallest to the (j+1)-th largest
// value, j the largest count with P(Binomial(n, 1/2) < j) <= 2.5 %.
struct Spread {
  double median = 0;
  double lo = 0;
  double hi = 0;
};

Spread MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  Spread s;
  if (n == 0) return s;
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  // P(Binomial(n, 1/2) < j), summed until it would pass 2.5 %.
  size_t j = 0;
  double tail = 0;
  double term = std::ldexp(1.0, -static_cast<int>(n));  // C(n, 0) / 2^n
  while (j < n / 2 && tail + term <= 0.025) {
    tail += term;
    term = term * static_cast<double>(n - j) / static_cast<double>(j + 1);
    ++j;
  }
  s.lo = values[j];
  s.hi = values[n - 1 - j];
  return s;
}

std::string Show(const Spread& s, int precision) {
  return absl::StrFormat("%.*f [%.*f, %.*f]", precision, s.median, precision, s.lo, precision,
                         s.hi);
}

// All three side by side with K in flight: `rounds` rounds, each running
// the bare loop, the runner and the pool for one short slice apiece, in an
// order shuffled per round (fixed seed). The machine's load drifts far more
// over a whole run than within one round, so each round's figures are
// compared with the same round's bare loop, and the medians over the rounds
// of those differences and ratios are what the counters report; a table on
// standard error adds each figure's median with its 95 % interval and the
// load average before and after.
//   bench_legacy --benchmark_filter=Interleaved
void BM_Interleaved(benchmark::State& state) {
  if (!HavePlugin(state)) return;
  const int k = static_cast<int>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  const absl::Duration window = absl::Milliseconds(state.range(2));
  const absl::Duration warm_up = window / 2;
  for (auto _ : state) {
    double load_before[3] = {0, 0, 0}, load_after[3] = {0, 0, 0};
    getloadavg(load_before, 3);
    std::mt19937 shuffle(45);
    std::vector<std::array<Slice, 3>> got;
    for (int r = 0; r < rounds; ++r) {
      std::array<Kind, 3> order = {Kind::kBare, Kind::kRunner, Kind::kPool};
      std::shuffle(order.begin(), order.end(), shuffle);
      std::array<Slice, 3> round;
      for (Kind kind : order) {
        std::unique_ptr<Workload> w = Start(kind, k);
        const std::optional<Slice> slice = MeasureSlice(w->plugins, warm_up, window);
        if (!w->Stop()) {
          state.SkipWithError("plugin failed");
          return;
        }
        if (!slice) {
          state.SkipWithError("no plugin finished");
          return;
        }
        round[static_cast<size_t>(kind)] = *slice;
      }
      got.push_back(round);
    }
    getloadavg(load_after, 3);

    // Per kind: absolute figures; per kind but the bare loop: against the
    // same round's bare loop.
    auto column = [&](auto&& f) {
      std::vector<double> v;
      for (const auto& round : got) v.push_back(f(round));
      return MedianOf(std::move(v));
    };
    std::string table = absl::StrFormat(
        "K=%d, %d rounds of %s slices, load %.2f %.2f %.2f -> %.2f %.2f %.2f\n"
        "%-7s %-26s %-26s %-26s %-26s %-26s %-26s\n",
        k, rounds, absl::FormatDuration(window), load_before[0], load_before[1], load_before[2],
        load_after[0], load_after[1], load_after[2], "", "plugins/s", "own ms", "children ms",
        "switches", "own - bare ms", "rate/bare cpu/bare");
    for (Kind kind : kKinds) {
      const size_t i = static_cast<size_t>(kind);
      const size_t bare = static_cast<size_t>(Kind::kBare);
      const Spread rate = column([&](const auto& r) { return r[i].plugins_per_s; });
      const Spread own = column([&](const auto& r) { return r[i].self_ms; });
      const Spread child = column([&](const auto& r) { return r[i].child_ms; });
      const Spread switches = column([&](const auto& r) { return r[i].switches; });
      const Spread d_own = column([&](const auto& r) { return r[i].self_ms - r[bare].self_ms; });
      const Spread rate_ratio =
          column([&](const auto& r) { return r[i].plugins_per_s / r[bare].plugins_per_s; });
      const Spread cpu_ratio = column([&](const auto& r) {
        return (r[i].self_ms + r[i].child_ms) / (r[bare].self_ms + r[bare].child_ms);
      });
      table += absl::StrFormat("%-7s %-26s %-26s %-26s %-26s %-26s %s  %s\n", kKindNames[i],
                               Show(rate, 1), Show(own, 3), Show(child, 2), Show(switches, 2),
                               kind == Kind::kBare ? "" : Show(d_own, 3),
                               kind == Kind::kBare ? "" : Show(rate_ratio, 3),
                               kind == Kind::kBare ? "" : Show(cpu_ratio, 3));
      const std::string name = kKindNames[i];
      state.counters[name + "_per_s"] = rate.median;
      state.counters[name + "_self_ms"] = own.median;
      if (kind != Kind::kBare) {
        state.counters[name + "_d_self_ms"] = d_own.median;
        state.counters[name + "_rate"] = rate_ratio.median;
        state.counters[name + "_cpu"] = cpu_ratio.median;
      }
    }
    // What the pool adds to the runner it runs: the hand-offs between its
    // threads and the result channel.
    const size_t runner = static_cast<size_t>(Kind::kRunner);
    const size_t pool = static_cast<size_t>(Kind::kPool);
    const Spread added_own =
        column([&](const auto& r) { return r[pool].self_ms - r[runner].self_ms; });
    const Spread added_switches =
        column([&](const auto& r) { return r[pool].switches - r[runner].switches; });
    table += absl::StrFormat("pool - runner: own ms %s, switches %s\n", Show(added_own, 3),
                             Show(added_switches, 2));
    state.counters["pool_over_runner_ms"] = added_own.median;
    fputs(table.c_str(), stderr);
  }
}

// A child started the posix_spawn way, as base::proc would have to start
// it without its own clone: the same steps in the child, then a pidfd.
struct Spawned {
  pid_t pid = -1;
  int pidfd = -1;
};

Spawned SpawnWithPidfd(const char* path, char* const argv[]) {
  static const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  static const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_in, 0);
  posix_spawn_file_actions_adddup2(&actions, null_out, 1);
  posix_spawn_file_actions_adddup2(&actions, null_out, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_USEVFORK);
  Spawned s;
  const int rc = posix_spawn(&s.pid, path, &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  s.pidfd = static_cast<int>(syscall(SYS_pidfd_open, s.pid, 0));
  return s;
}

// Waits as Process::Wait does without output: poll the pidfd, then reap.
bool ReapSpawned(const Spawned& s) {
  pollfd fd{s.pidfd, POLLIN, 0};
  while (poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
  close(s.pidfd);
  int status = 0;
  while (waitpid(s.pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const char* StartTarget() { return access(kCheckDummy, X_OK) == 0 ? kCheckDummy : "/bin/true"; }

enum class StartPath { kClone, kSpawn };

// One slice of n children started and waited for one after the other on
// one path: mean ms per start (until the start call returned) and per
// child (start to reaped). False when a child failed.
bool StartSlice(StartPath path, int n, double& start_ms, double& total_ms) {
  const char* target = StartTarget();
  const bool dummy = target == kCheckDummy;
  char* const argv[] = {const_cast<char*>(target), const_cast<char*>(dummy ? "0" : nullptr),
                        const_cast<char*>(dummy ? "ok" : nullptr), nullptr};
  const base::Context ctx;
  absl::Duration starting, whole;
  for (int i = 0; i < n; ++i) {
    const absl::Time t0 = absl::Now();
    if (path == StartPath::kClone) {
      base::proc::Command cmd;
      cmd.path = target;
      if (dummy) cmd.args = {"0", "ok"};
      auto p = base::proc::Process::Start(std::move(cmd));
      const absl::Time t1 = absl::Now();
      if (!p.ok()) return false;
      auto exit = (*p)->Wait(ctx);
      if (!exit.ok() || exit->exit_code != 0) return false;
      starting += t1 - t0;
    } else {
      const Spawned s = SpawnWithPidfd(target, argv);
      const absl::Time t1 = absl::Now();
      if (s.pid < 0 || s.pidfd < 0 || !ReapSpawned(s)) return false;
      starting += t1 - t0;
    }
    whole += absl::Now() - t0;
  }
  start_ms = absl::ToDoubleMilliseconds(starting) / n;
  total_ms = absl::ToDoubleMilliseconds(whole) / n;
  return true;
}

// base::proc's clone start against posix_spawn + pidfd_open: `rounds`
// rounds, each one slice of `n` children per path in an order shuffled per
// round; the counters are the medians over the rounds of each round's
// spawn/clone ratios, and a table on standard error gives them with their
// 95 % intervals and the load average before and after.
void BM_StartPaths(benchmark::State& state) {
  const int rounds = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  for (auto _ : state) {
    double load_before[3] = {0, 0, 0}, load_after[3] = {0, 0, 0};
    getloadavg(load_before, 3);
    std::mt19937 shuffle(45);
    std::vector<double> clone_start, clone_total, spawn_start, spawn_total, start_ratio,
        total_ratio;
    for (int r = 0; r < rounds; ++r) {
      std::array<StartPath, 2> order = {StartPath::kClone, StartPath::kSpawn};
      std::shuffle(order.begin(), order.end(), shuffle);
      double start[2] = {0, 0}, total[2] = {0, 0};
      for (StartPath path : order) {
        const size_t i = static_cast<size_t>(path);
        if (!StartSlice(path, n, start[i], total[i])) {
          state.SkipWithError("a child failed");
          return;
        }
      }
      clone_start.push_back(start[0]);
      clone_total.push_back(total[0]);
      spawn_start.push_back(start[1]);
      spawn_total.push_back(total[1]);
      start_ratio.push_back(start[1] / start[0]);
      total_ratio.push_back(total[1] / total[0]);
    }
    getloadavg(load_after, 3);
    const Spread sr = MedianOf(start_ratio);
    const Spread tr = MedianOf(total_ratio);
    fputs(
        absl::StrFormat("%s, %d rounds of %d children a path, load %.2f %.2f %.2f -> "
                        "%.2f %.2f %.2f\n"
                        "clone  start ms %s  child ms %s\n"
                        "spawn  start ms %s  child ms %s\n"
                        "spawn/clone  start %s  child %s\n",
                        StartTarget(), rounds, n, load_before[0], load_before[1], load_before[2],
                        load_after[0], load_after[1], load_after[2], Show(MedianOf(clone_start), 4),
                        Show(MedianOf(clone_total), 4), Show(MedianOf(spawn_start), 4),
                        Show(MedianOf(spawn_total), 4), Show(sr, 3), Show(tr, 3))
            .c_str(),
        stderr);
    state.counters["clone_start_ms"] = MedianOf(clone_start).median;
    state.counters["spawn_start_ms"] = MedianOf(spawn_start).median;
    state.counters["spawn_over_clone_start"] = sr.median;
    state.counters["spawn_over_clone_child"] = tr.median;
  }
}

BENCHMARK(BM_Bare)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Runner)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pool)->Arg(1)->Arg(8)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);
// {K, rounds, window in ms}: a window several times a plugin's latency at K.
BENCHMARK(BM_Interleaved)
    ->Args({1, 15, 500})
    ->Args({8, 15, 600})
    ->Args({64, 9, 2000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
// {rounds, children per slice}.
BENCHMARK(BM_StartPaths)->Args({31, 200})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
