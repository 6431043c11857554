// Cost of running real plugins: `check_dummy 0` back to back through the
// legacy runner (alone, and under the pool with a global limit of 8), beside
// a plain fork+exec+wait loop of the same program, which is what the system
// allows at best. Counters: plugins per second, and CPU time (this process
// and its children, user and system) per plugin.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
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
constexpr int kConcurrency = 8;
constexpr int kBatch = 64;  // plugins per iteration of the concurrent cases

double CPUSeconds() {
  double total = 0;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage ru{};
    getrusage(who, &ru);
    for (const timeval& tv : {ru.ru_utime, ru.ru_stime}) total += tv.tv_sec + tv.tv_usec / 1e6;
  }
  return total;
}

// Measures around the benchmark loop and sets the two counters.
class CPUMeter {
 public:
  CPUMeter() : start_(CPUSeconds()) {}
  void Report(benchmark::State& state, int64_t plugins) {
    const double cpu = CPUSeconds() - start_;
    state.SetItemsProcessed(plugins);
    state.counters["plugins_per_s"] =
        benchmark::Counter(static_cast<double>(plugins), benchmark::Counter::kIsRate);
    state.counters["cpu_us_per_plugin"] = cpu * 1e6 / static_cast<double>(plugins);
  }

 private:
  double start_;
};

bool HavePlugin(benchmark::State& state) {
  if (access(kCheckDummy, X_OK) == 0) return true;
  state.SkipWithError("monitoring-plugins-basic is not installed");
  return false;
}

std::shared_ptr<exec::LegacyRunner> NewDummyRunner() {
  return exec::NewLegacyRunner(std::make_shared<clock::System>(), absl::Seconds(10), kCheckDummy,
                               {"0", "fine"}, nullptr);
}

void BM_LegacyRunnerSerial(benchmark::State& state) {
  if (!HavePlugin(state)) return;
  auto runner = NewDummyRunner();
  const state::ObjectID id = state::NewServiceID("h", "dummy");
  CPUMeter meter;
  for (auto _ : state) {
    state::CheckResult r = runner->Run(base::Context(), id);
    if (r.status != state::Status::kOk) state.SkipWithError(r.output.c_str());
    benchmark::DoNotOptimize(r);
  }
  meter.Report(state, state.iterations());
}
BENCHMARK(BM_LegacyRunnerSerial)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Submitted to the pool (global limit 8, one host per check) and read back
// as the engine loop does.
void BM_LegacyRunnerPool8(benchmark::State& state) {
  if (!HavePlugin(state)) return;
  auto runner = NewDummyRunner();
  std::vector<state::ObjectID> ids;
  for (int i = 0; i < kBatch; ++i) ids.push_back(state::NewServiceID("h" + std::to_string(i), "d"));
  auto pool = *exec::NewPool(4, kConcurrency);
  const base::Context ctx;
  CPUMeter meter;
  for (auto _ : state) {
    for (const state::ObjectID& id : ids) pool->Submit(ctx, id, runner);
    for (int i = 0; i < kBatch; ++i) {
      auto r = pool->Results().Recv(ctx);
      if (!r.ok() || r->status != state::Status::kOk) state.SkipWithError("plugin failed");
    }
  }
  meter.Report(state, state.iterations() * kBatch);
  pool->Close();
}
BENCHMARK(BM_LegacyRunnerPool8)->Unit(benchmark::kMillisecond)->UseRealTime();

bool ForkExecWait() {
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    char* const argv[] = {const_cast<char*>(kCheckDummy), const_cast<char*>("0"),
                          const_cast<char*>("fine"), nullptr};
    execv(kCheckDummy, argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The same with posix_spawn, which creates the child without copying this
// process's page tables (as the runner's process layer does).
bool SpawnWait() {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* const argv[] = {const_cast<char*>(kCheckDummy), const_cast<char*>("0"),
                        const_cast<char*>("fine"), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kCheckDummy, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <bool (*kLaunch)()>
void BM_PlainSerial(benchmark::State& state) {
  if (!HavePlugin(state)) return;
  CPUMeter meter;
  for (auto _ : state) {
    if (!kLaunch()) state.SkipWithError("plugin failed");
  }
  meter.Report(state, state.iterations());
}

// Eight threads, each running its share of the batch one after another.
template <bool (*kLaunch)()>
void BM_Plain8(benchmark::State& state) {
  if (!HavePlugin(state)) return;
  CPUMeter meter;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    bool failed[kConcurrency] = {};
    for (int t = 0; t < kConcurrency; ++t) {
      threads.emplace_back([&failed, t] {
        for (int i = 0; i < kBatch / kConcurrency; ++i) failed[t] |= !kLaunch();
      });
    }
    for (std::thread& th : threads) th.join();
    for (const bool f : failed) {
      if (f) state.SkipWithError("plugin failed");
    }
  }
  meter.Report(state, state.iterations() * kBatch);
}

BENCHMARK(BM_PlainSerial<ForkExecWait>)
    ->Name("BM_ForkExecWaitSerial")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Plain8<ForkExecWait>)
    ->Name("BM_ForkExecWait8")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PlainSerial<SpawnWait>)
    ->Name("BM_SpawnWaitSerial")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Plain8<SpawnWait>)
    ->Name("BM_SpawnWait8")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
