// The engine loop deciding checks: 50 000 objects (1 000 hosts with 49
// services each) whose checks are always due, run by the real executor and
// pool with a runner that answers at once, for a fixed window of real time.
//   BM_Loop/memory_batched   memory log, batching committer (512, 2 ms)
//   BM_Loop/file_batched     embedded-store log, batching committer (512, 2 ms)
//   BM_Loop/file_sync        embedded-store log, synchronous committer
// decided_per_s is decided checks per second; loop_cpu_ms_per_1000 the loop
// thread's own CPU time (thread CPU clock) per 1 000 decided checks;
// cpu_us_per_check and switches_per_check the whole process's CPU time and
// context switches per decided check. The window starts once twice as many
// checks as objects were decided, when every object has its row.
//   BM_LoopState             resident growth of the loop's per-object state
//                            from 0 to 50 000 objects (every object decided
//                            once, over a log that keeps nothing), the
//                            configuration itself excluded; bytes_per_object.
//
// Measured (release, a shared 8-core VM at load 13 to 18, three runs):
// memory_batched 6 000 to 27 000 decided/s at 29 to 83 ms of loop CPU per
// 1 000; file_batched 7 400 to 10 700/s at 43 to 58 ms; file_sync 210 to
// 240/s at 460 to 810 ms (batched over sync: about 40 times); BM_LoopState
// 1.23 to 1.34 KiB per object.
// With results, decisions and due checks handed over in batches (steady
// window, memory_batched, interleaved with the previous code at load 35 to
// 75): 19 400 to 21 200 -> 24 600 to 28 700 decided/s, loop CPU 33 -> 19 to
// 23 ms per 1 000, process CPU 86 to 90 -> 52 to 59 us per check, 0.72 to
// 0.76 -> 0.81 to 0.84 context switches per check; at load 8: 23 900 ->
// 87 800 decided/s, loop CPU 28.9 -> 10.5 ms per 1 000, process CPU 93 -> 32
// us per check, 0.85 -> 0.64 switches per check.
// With heap nodes ordered by slot (no key look-up per move), facts folded
// without a copy, one due-time look-up per reschedule and a committer
// submission without a wait when its queue has room (old and new binaries
// alternated, load 34 to 45): memory_batched 12 800 to 21 000 -> 13 300 to
// 19 800 decided/s at 20 to 32 -> 20 to 25 ms of loop CPU per 1 000;
// file_batched 16 500 to 17 700 -> 17 100 to 18 700/s at 15.1 to 15.4 ->
// 13.3 to 13.4 ms; file_sync 169 -> 285/s at 644 -> 355 ms (one run each;
// batched over sync about 60 times); BM_LoopState 3.0 KiB per object in
// both. Still short of 200 000: in a steady-window profile of the
// loop thread, a third is malloc growing its heap for the facts the memory
// log keeps (a fact is a 344-byte payload, so about 370 bytes a check, most
// of it page faults), a fifth hash look-ups of the object id (registry, row,
// seen epoch, due time, heap index), and a tenth waking the committer and
// the pool.
// With a pass's decisions handed to the committer as one submission (one
// lock and one wake-up of its task, no queue node per decision), the memory
// log keeping a copy of each payload of its own (the loop's is freed once
// committed, so the loop reuses its memory instead of growing its heap) and
// the backlog of committed decisions in a vector (old and new binaries
// alternated, load 17 to 67): memory_batched 17 900 to 18 800 -> 43 100 to
// 44 500 decided/s at 23.6 to 24.0 -> 9.2 to 10.6 ms of loop CPU per 1 000;
// file_batched 16 000 to 19 000 -> 32 400 to 32 800/s at 11.3 to 13.4 -> 8.4
// to 9.7 ms; file_sync 138 to 178 -> 151 to 168/s at 700 to 775 -> 596 to
// 683 ms (batched over sync about 200 times at this load); at load 14 to
// 18: memory_batched 25 000 to 27 500 -> 52 100 to 56 200/s at 23.7 to 25.6
// -> 10.5 to 11.2 ms, file_batched 33 000 to 40 200 -> 44 300 to 48 700/s at
// 9.8 to 11.6 -> 7.7 to 10.3 ms. BM_LoopState 3.0 KiB per object in both
// when run alone at load 12 to 16 (far less after the other runs of the
// same process, whose freed memory it reuses). In a profile of
// the steady window the loop thread no longer faults in pages; what is left
// is hash look-ups that miss the cache (about 40%: the registry twice, the
// seen epoch three times, the row three times, the due time, the heap
// index, the executor's runner), malloc and free (about 15%: a fact per
// check, a queue node per result and per committed decision), copies of
// the id text (about 9%) and the heap's moves (about 10%).
// With one slot per object (the registry entry, the row, the seen epoch and
// the due time reached through one look-up of the id per result and per
// due check, those look-ups made together and prefetched), committed
// decisions drained in one trip, facts lists, submission room, pool tasks
// and pool host entries reused, and the clock's time zone looked up once
// (old and new binaries alternated, load 11 to 14): memory_batched 91 500
// to 110 200 -> 105 200 to 120 500 decided/s at 7.0 to 8.9 -> 5.8 to 6.7 ms
// of loop CPU per 1 000; at load 9 to 16 file_batched 60 400 to 75 200 ->
// 38 900 to 66 800/s at 7.5 to 8.6 -> 6.0 to 6.6 ms (the rate follows the
// load, the loop's CPU does not), file_sync 650 to 2 650 -> 1 380 to 2 480/s;
// BM_LoopState run alone 2.96 to 2.98 -> 2.82 KiB per object, after the
// other runs 1.74 to 1.76 -> 1.94 to 1.98 KiB (rows and epochs now live in
// nodes of their own, and each object has a slot). Left in a profile of the
// loop thread's steady window: the check schedule's heap (about 10%: a
// look-up of its key index per pop and per insert, and ties on one instant
// broken by comparing id texts), copies of ids and decisions (about 9%),
// malloc and free (about 12%: the fact payload per check, the submission's
// room when no spare is back yet), the runner look-up (about 3%) and the
// kernel waking the pool and the committer.
// With the heap's entries carrying the loop's slot (no key look-up per
// move), channels on one ring buffer, facts made in the memory of committed
// ones, pool threads taking brief checks up to 16 at a time (an idle thread
// looking every millisecond for any a held-up thread took) and handing
// their results over in one trip, decisions made where they are kept and no
// zero time made per decided check (old and new binaries alternated, load 2
// to 5): memory_batched 129 200 to 132 900 -> 258 500 to 318 600 decided/s
// at 6.4 to 6.6 -> 2.9 to 3.6 ms of loop CPU per 1 000, process CPU 28.6 to
// 29.3 -> 8.7 to 10.2 us per check, 0.69 to 0.72 -> 0.07 to 0.09 switches
// per check; file_batched 122 400 -> 135 600 to 147 200/s at 7.0 -> 3.5 ms;
// file_sync 3 730 -> 3 590 to 3 850/s at 98 -> 90 to 102 ms (batched over
// sync about 38 times). BM_LoopState now reads its baseline once the
// configuration is built, the pool started and the loop made (before, the
// second configuration and the pool's threads were counted too: 2.72 to
// 2.76 KiB per object run alone, in both): 1.87 KiB per object.
// With the embedded store keeping its flushed events in memory only while
// a stream follows (kept for none, they held the payloads the loop would
// reuse, so that every decision allocated afresh) and swapping its wake
// channel only then: in callgrind, between the 100 000th and 150 000th
// decided check of file_sync, the loop thread's instructions per check
// outside RocksDB's write (whose memtable inserts alone swing by 6 000
// from run to run) 23 550 at dcb7198, 23 100 before, 21 520 after, and
// its allocations per check 40.1, 41.2 -> 34.1; user-space counts never
// rose, and about three quarters of file_sync's loop CPU is the kernel's
// (fdatasync, the disk's notifications), whose cost follows the shared
// disk. Three rounds alternated with the tree at dcb7198 and the previous
// code (load 3.5 to 18): file_batched loop CPU 3.0 to 3.2 (dcb7198), 3.8 to
// 3.9 (before) -> 3.1 to 3.3 ms per 1 000; file_sync 3 730 to 5 540, 2 760
// to 6 060 -> 5 670 to 5 790 decided/s at 80 to 110, 70 to 133 -> 73 to 80
// ms of loop CPU per 1 000.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "clock/clock.h"
#include "commit/commit.h"
#include "engine/loop.h"
#include "engine/replay_seed.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "exec/executor.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "sched/sched.h"
#include "state/check.h"
#include "state/objects.h"
#include "testutil/testutil.h"

namespace orvel {
namespace {

constexpr int kHosts = 1000;
constexpr int kServicesPerHost = 49;

class InstantRunner final : public exec::Runner {
 public:
  explicit InstantRunner(std::shared_ptr<const clock::Clock> clk) : clk_(std::move(clk)) {}
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    return state::NewCheckResult(id, state::Status::kOk, "OK - fine", "t=1", clk_->Now(),
                                 absl::Microseconds(5));
  }

 private:
  std::shared_ptr<const clock::Clock> clk_;
};

class CountingObserver final : public engine::LoopObserver, public commit::Observer {
 public:
  void ObserveCheckDuration(std::string_view, absl::Duration) override {
    decided.fetch_add(1, std::memory_order_relaxed);
  }
  void ObserveCheckTimeout(std::string_view) override {}
  void ObserveEpochBehind() override {}
  void ObserveForwarded(std::string_view) override {}
  void ObserveGenerationMismatch(bool) override {}
  void ObserveMembership(int, uint64_t, int) override {}
  void ObserveNotOwned() override {}
  void ObserveQueueDepth(int) override {}
  void ObserveSchedulerDrift(absl::Duration) override {}
  void ObserveStaleEpoch() override {}
  void ObserveSuppressed(notify::Reason) override {}
  void ObserveCommitBatch(int) override {}
  void ObserveCommitQueueDepth(int) override {}
  std::atomic<uint64_t> decided{0};
};

// A log that accepts every write and keeps nothing.
class DiscardLog final : public eventlog::Log {
 public:
  base::Status Append(const base::Context&, const eventlog::Stamp&,
                      std::vector<eventlog::Payload>) override {
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<eventlog::WriteStream>> Writer(const base::Context&) override {
    return std::unique_ptr<eventlog::WriteStream>(std::make_unique<Stream>());
  }
  std::unique_ptr<eventlog::ReadStream> Read(const base::Context&,
                                             const eventlog::Position&) override {
    return nullptr;
  }
  base::Status Close() override { return base::OkStatus(); }
  eventlog::Durability Durability() const override { return {}; }
  base::Result<uint64_t> LastSeq(const base::Context&) override { return uint64_t{0}; }
  base::Result<eventlog::Snapshot> LoadSnapshot(const base::Context&) override {
    return eventlog::Snapshot{};
  }
  base::Status SaveSnapshot(const base::Context&, eventlog::Snapshot) override {
    return base::OkStatus();
  }

 private:
  struct Stream final : eventlog::WriteStream {
    base::Result<size_t> Write(const base::Context&, eventlog::Event) override { return size_t{1}; }
    base::Status Flush(const base::Context&) override { return base::OkStatus(); }
    base::Status Err() const override { return base::OkStatus(); }
    base::Status Close() override { return base::OkStatus(); }
  };
};

struct Config {
  std::vector<state::Host> hosts;
  std::vector<state::Service> services;
  std::shared_ptr<const state::Objects> objects;
  exec::Runners runners;
  std::shared_ptr<const graph::Graph> graph;
};

Config MakeConfig(std::shared_ptr<const clock::Clock> clk) {
  Config c;
  // Due every millisecond: the loop is never idle.
  const state::Check check =
      state::NewCheck(absl::Milliseconds(1), absl::Milliseconds(1), absl::Seconds(5), 3);
  absl::flat_hash_map<state::ObjectID, state::Check> checks;
  auto runner = std::make_shared<InstantRunner>(clk);
  for (int h = 0; h < kHosts; ++h) {
    const std::string host = "host" + std::to_string(h);
    c.hosts.push_back(state::NewHost(host, "", {}, check));
    checks.emplace(state::NewHostID(host), check);
    c.runners.emplace(state::NewHostID(host), runner);
    for (int s = 0; s < kServicesPerHost; ++s) {
      const std::string name = "svc" + std::to_string(s);
      c.services.push_back(state::NewService(host, name, check));
      checks.emplace(state::NewServiceID(host, name), check);
      c.runners.emplace(state::NewServiceID(host, name), runner);
    }
  }
  c.objects = std::make_shared<const state::Objects>(state::NewObjects(std::move(checks), {}));
  c.graph = std::make_shared<const graph::Graph>(graph::NewGraph(c.hosts, c.services).value());
  return c;
}

enum class Committer { kBatched, kSync };

struct Run {
  double decided_per_s = 0;
  double cpu_ms_per_1000 = 0;
  double process_cpu_us = 0;  // per decided check, every thread of the process
  double switches = 0;        // per decided check, voluntary or not
};

struct Usage {
  absl::Duration cpu;
  double switches = 0;
};

Usage ProcessUsage() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return {absl::DurationFromTimeval(ru.ru_utime) + absl::DurationFromTimeval(ru.ru_stime),
          static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw)};
}

// Runs one loop over log for window after a warm-up; until_decided > 0
// instead runs until that many checks were decided.
// at_start is called once everything is made, before the loop runs; at_end
// once it has stopped, before anything is freed.
Run RunLoop(eventlog::Log& log, Committer kind, absl::Duration window, uint64_t until_decided = 0,
            const std::function<void()>& at_start = nullptr,
            const std::function<void()>& at_end = nullptr) {
  auto clk = std::make_shared<clock::System>();
  Config cfg = MakeConfig(clk);
  auto observer = std::make_shared<CountingObserver>();
  auto pool = exec::NewPool(4, 50).value();  // the process defaults
  auto executor = engine::AdaptExecutor(exec::NewExecutor(*pool, cfg.runners, {}));
  std::shared_ptr<engine::Committer> committer;
  std::function<base::Status(const base::Context&)> commit_run;
  if (kind == Committer::kBatched) {
    auto c = std::shared_ptr<commit::Batched<engine::Decision>>(
        commit::NewBatched<engine::Decision>(log, *observer, clk, 512, absl::Milliseconds(2)));
    committer = engine::AdaptCommitter(c);
    commit_run = [c](const base::Context& ctx) { return c->RunLoop(ctx); };
  } else {
    auto c = std::shared_ptr<commit::Sync<engine::Decision>>(
        commit::NewSync<engine::Decision>(log, *observer));
    committer = engine::AdaptCommitter(c);
    commit_run = [c](const base::Context& ctx) { return c->RunLoop(ctx); };
  }
  auto reach = std::make_shared<graph::Reachability>(graph::NewReachability(cfg.graph));
  auto loop = engine::NewLoop({.clk = clk,
                               .sched = sched::NewHeap(),
                               .timers = sched::NewTimerQueue(),
                               .executor = executor,
                               .objects = cfg.objects,
                               .reach = reach,
                               .commit = committer,
                               .seed = engine::NewReplaySeed(),
                               .observer = observer});
  if (at_start) at_start();
  auto [commit_ctx, stop_commit] = base::WithCancel(base::Context::Background());
  std::thread commit_thread([&, ctx = commit_ctx] { (void)commit_run(ctx); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread loop_thread([&, ctx = ctx] {
    pthread_setname_np(pthread_self(), "loop");  // for profiles
    base::Status st = loop->Run(ctx);
    if (!st.ok()) fprintf(stderr, "loop: %s\n", st.ToString().c_str());
  });
  clockid_t cpu;
  pthread_getcpuclockid(loop_thread.native_handle(), &cpu);
  auto cpu_now = [&] {
    timespec ts;
    clock_gettime(cpu, &ts);
    return absl::DurationFromTimespec(ts);
  };
  Run out;
  if (until_decided > 0) {
    while (observer->decided.load() < until_decided) absl::SleepFor(absl::Milliseconds(5));
  } else {
    // Warm-up: seeding and the first rounds, in which every object gets its
    // row; on a busy machine that can take far longer than a second. Some
    // objects come round twice before the last one's first time.
    absl::SleepFor(absl::Seconds(1));
    const uint64_t objects = static_cast<uint64_t>(kHosts) * (kServicesPerHost + 1);
    const absl::Time give_up = absl::Now() + absl::Minutes(2);
    while (observer->decided.load() < 2 * objects && absl::Now() < give_up) {
      absl::SleepFor(absl::Milliseconds(20));
    }
    const uint64_t n0 = observer->decided.load();
    const absl::Duration c0 = cpu_now();
    const Usage u0 = ProcessUsage();
    const absl::Time t0 = absl::Now();
    absl::SleepFor(window);
    const uint64_t n = observer->decided.load() - n0;
    const absl::Duration c = cpu_now() - c0;
    const Usage u1 = ProcessUsage();
    const double secs = absl::ToDoubleSeconds(absl::Now() - t0);
    const double decided = static_cast<double>(n == 0 ? 1 : n);
    out.decided_per_s = static_cast<double>(n) / secs;
    out.cpu_ms_per_1000 = absl::ToDoubleMilliseconds(c) * 1000.0 / decided;
    out.process_cpu_us = absl::ToDoubleMicroseconds(u1.cpu - u0.cpu) / decided;
    out.switches = (u1.switches - u0.switches) / decided;
  }
  cancel();
  loop_thread.join();
  stop_commit();
  commit_thread.join();
  if (at_end) at_end();
  return out;
}

void BM_Loop(benchmark::State& state, bool file, Committer kind) {
  for (auto _ : state) {
    testutil::TempDir dir;
    std::unique_ptr<eventlog::Log> log;
    if (file) {
      log = eventlog::NewLog(eventlog::NewTransport("file://" + dir.Join("events"),
                                                    eventlog::NewCodec("json").value(), {}, {})
                                 .value());
    } else {
      log = eventlog::NewLog(eventlog::NewMemoryTransport());
    }
    Run r = RunLoop(*log, kind, absl::Seconds(3));
    (void)log->Close();
    state.counters["decided_per_s"] = r.decided_per_s;
    state.counters["loop_cpu_ms_per_1000"] = r.cpu_ms_per_1000;
    state.counters["cpu_us_per_check"] = r.process_cpu_us;
    state.counters["switches_per_check"] = r.switches;
  }
}
BENCHMARK_CAPTURE(BM_Loop, memory_batched, false, Committer::kBatched)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Loop, file_batched, true, Committer::kBatched)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Loop, file_sync, true, Committer::kSync)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_LoopState(benchmark::State& state) {
  for (auto _ : state) {
    DiscardLog log;
    const size_t objects = static_cast<size_t>(kHosts) * (kServicesPerHost + 1);
    size_t before = 0, after = 0;
    // The baseline is read with the configuration built, the pool started and
    // the loop made, so only what running the loop adds is counted.
    RunLoop(
        log, Committer::kSync, absl::ZeroDuration(), objects * 2, [&] { before = ResidentBytes(); },
        [&] { after = ResidentBytes(); });
    state.counters["bytes_per_object"] =
        static_cast<double>(after > before ? after - before : 0) / static_cast<double>(objects);
  }
}
BENCHMARK(BM_LoopState)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvel
