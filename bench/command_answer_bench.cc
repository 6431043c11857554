// What waiting for a command's commit adds to its latency: one command at a
// time (a notification switch on one of 100 objects, one fact each) through
// the engine loop on the file event log with the batching committer (512, 2
// ms linger), as the API hands it over.
//   taken     until the loop takes the command: where the answer used to be
//             given
//   answered  until the loop answers it, its fact committed and synced
//   commit    the baseline: one fact submitted to a batching committer of
//             its own (same batch size, linger and kind of log, its own
//             folder) until it comes back committed
// The three are taken in turn, sample after sample, so that the machine's
// moods fall on all of them alike. Counters give each one's p50 and p99 in
// microseconds, and the ratios that matter: answered over taken, and what
// answering adds (answered minus taken) over the bare commit, which the goal
// bounds at about 1 (one linger plus one flush).
//
//   taskset -c 4-6 build/release/bench/bench_command_answer
//
// Measured (release, a shared 8-core VM, cores 4-6, 1 500 samples, three
// runs at load 5.1 to 5.9): taken p50 117-137 us, p99 0.8-2.6 ms; answered
// p50 4.1-4.6 ms, p99 13.7-17.9 ms; the bare commit p50 3.9-4.4 ms, p99
// 13.4-19.3 ms. Answering adds 0.99-1.01 bare commits at p50 and 0.90-0.99
// at p99: one linger and one flush, nothing beyond.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "clock/clock.h"
#include "clock/fake.h"
#include "command/command.h"
#include "command/reply.h"
#include "commit/commit.h"
#include "engine/loop.h"
#include "engine/replay_seed.h"
#include "engine_bench_common.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "exec/executor.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "sched/sched.h"
#include "state/check.h"
#include "state/objects.h"

namespace orvel {
namespace {

constexpr int kHosts = 100;
constexpr size_t kBatch = 512;
constexpr absl::Duration kLinger = absl::Milliseconds(2);
constexpr int kSamples = 1500;

const base::Time kT0 = base::Time::FromUnixSeconds(1'772'359'200);

class OKRunner final : public exec::Runner {
 public:
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    return state::NewCheckResult(id, state::Status::kOk, "OK", "", kT0, absl::Microseconds(5));
  }
};

std::string Host(int h) { return "host" + std::to_string(h); }

std::unique_ptr<eventlog::Log> OpenFileLog(const std::string& dir) {
  auto transport =
      eventlog::NewTransport("file://" + dir, eventlog::NewCodec("json").value(), {}, {});
  if (!transport.ok()) {
    std::fprintf(stderr, "%s\n", transport.error().Text().c_str());
    std::abort();
  }
  return eventlog::NewLog(*std::move(transport));
}

// A batching committer on the real clock, running on its own thread.
template <class T>
class Committer {
 public:
  Committer(eventlog::Log& log, commit::Observer& observer)
      : c_(commit::NewBatched<T>(log, observer, std::make_shared<clock::System>(), kBatch,
                                 kLinger)) {
    std::tie(ctx_, stop_) = base::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { (void)c_->RunLoop(ctx_); });
  }
  ~Committer() {
    c_->Close();
    stop_();
    thread_.join();
  }
  std::shared_ptr<commit::Batched<T>> get() const { return c_; }

 private:
  std::shared_ptr<commit::Batched<T>> c_;
  base::Context ctx_;
  base::Canceler stop_;
  std::thread thread_;
};

// The engine loop over kHosts hosts whose checks never come due (its own
// clock stands still), committing to a file log in dir.
class Engine {
 public:
  explicit Engine(const std::string& dir) : log_(OpenFileLog(dir)), committer_(*log_, *observer_) {
    const state::Check check = state::NewCheck(absl::Hours(1), absl::Hours(1), absl::Seconds(5), 3);
    std::vector<state::Host> hosts;
    absl::flat_hash_map<state::ObjectID, state::Check> checks;
    exec::Runners runners;
    auto runner = std::make_shared<OKRunner>();
    for (int h = 0; h < kHosts; ++h) {
      hosts.push_back(state::NewHost(Host(h), "", {}, check));
      checks.emplace(state::NewHostID(Host(h)), check);
      runners.emplace(state::NewHostID(Host(h)), runner);
    }
    auto graph = std::make_shared<const graph::Graph>(graph::NewGraph(hosts, {}).value());
    pool_ = exec::NewPool(4, 50).value();
    loop_ = engine::NewLoop({
        .clk = std::make_shared<clock::Fake>(kT0),
        .sched = sched::NewHeap(),
        .timers = sched::NewTimerQueue(),
        .executor = engine::AdaptExecutor(exec::NewExecutor(*pool_, runners, {})),
        .objects = std::make_shared<const state::Objects>(state::NewObjects(std::move(checks), {})),
        .reach = std::make_shared<graph::Reachability>(graph::NewReachability(graph)),
        .commit = engine::AdaptCommitter(committer_.get()),
        .seed = engine::NewReplaySeed(),
        .commands = commands_,
        .topology = engine::NewTopology(graph),
        .observer = observer_,
    });
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { (void)loop_->Run(ctx_); });
  }
  ~Engine() {
    cancel_();
    thread_.join();
    (void)log_->Close();
  }
  const base::Chan<command::Request>& commands() const { return commands_; }

 private:
  std::shared_ptr<bench::NoObserver> observer_ = std::make_shared<bench::NoObserver>();
  std::unique_ptr<eventlog::Log> log_;
  Committer<engine::Decision> committer_;
  std::unique_ptr<exec::Pool> pool_;
  base::Chan<command::Request> commands_;
  std::unique_ptr<engine::Loop> loop_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::thread thread_;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_CommandAnswer(benchmark::State& state) {
  const std::string root = std::filesystem::temp_directory_path() /
                           ("command-answer-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  std::vector<double> taken, answered, added, bare;
  {
    Engine engine(root + "/engine");
    bench::NoObserver observer;
    std::unique_ptr<eventlog::Log> bare_log = OpenFileLog(root + "/bare");
    Committer<int> bare_committer(*bare_log, observer);
    const std::shared_ptr<commit::Batched<int>> c = bare_committer.get();
    const base::Context bg = base::Context::Background();
    int k = 0;
    for (auto _ : state) {
      for (int i = 0; i < kSamples; ++i, ++k) {
        const state::ObjectID id = state::NewHostID(Host(k % kHosts));
        auto [req, reply] = command::NewRequest(command::NewSetObjectNotifications(
            command::NewObjectTarget(id), (k / kHosts) % 2 == 0, "bench"));
        const absl::Time t0 = absl::Now();
        (void)engine.commands().Send(bg, std::move(req));
        const absl::Time t1 = absl::Now();
        const base::Status outcome = reply->Wait(bg);
        const absl::Time t2 = absl::Now();
        if (!outcome.ok()) {
          state.SkipWithError(outcome.ToString().c_str());
          return;
        }
        taken.push_back(absl::ToDoubleMicroseconds(t1 - t0));
        answered.push_back(absl::ToDoubleMicroseconds(t2 - t0));
        added.push_back(absl::ToDoubleMicroseconds(t2 - t1));

        commit::Decision<int> d{{0, ""},
                                {std::make_shared<const eventlog::Payload>(
                                    eventlog::NewObjectNotificationsSet(id, true, "bench", kT0))},
                                k};
        const absl::Time b0 = absl::Now();
        (void)c->Submit(bg, std::move(d));
        (void)c->Committed().Recv(bg);
        bare.push_back(absl::ToDoubleMicroseconds(absl::Now() - b0));
      }
    }
    (void)bare_log->Close();
  }
  std::filesystem::remove_all(root);
  for (auto [name, v] : {std::pair{"taken", &taken}, std::pair{"answered", &answered},
                         std::pair{"added", &added}, std::pair{"commit", &bare}}) {
    state.counters[std::string(name) + "_p50_us"] = Percentile(*v, 0.5);
    state.counters[std::string(name) + "_p99_us"] = Percentile(*v, 0.99);
  }
  state.counters["answered_over_taken_p50"] = Percentile(answered, 0.5) / Percentile(taken, 0.5);
  state.counters["answered_over_taken_p99"] = Percentile(answered, 0.99) / Percentile(taken, 0.99);
  state.counters["added_over_commit_p50"] = Percentile(added, 0.5) / Percentile(bare, 0.5);
  state.counters["added_over_commit_p99"] = Percentile(added, 0.99) / Percentile(bare, 0.99);
  state.counters["samples"] = static_cast<double>(taken.size());
}
BENCHMARK(BM_CommandAnswer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvel
