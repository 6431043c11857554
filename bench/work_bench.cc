// Remote check round trips: an engine's dispatcher sends checks through a
// worker whose runner does nothing, 1000 (and, as the executor's default
// global limit allows, 50) dispatches in flight at once, over the memory
// queue and over a local nats-server (skipped when none is installed).
// items_per_second is round trips per second; p50_ms the median time of one
// dispatch; failed counts dispatches that did not come back OK (over memory,
// results beyond the 64 a subscription buffers are dropped, and their
// dispatches time out after 15 s).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "clock/clock.h"
#include "exec/pool.h"
#include "platform/nats/test_server.h"
#include "queue/queue.h"
#include "state/check_result.h"
#include "work/dispatcher.h"
#include "work/wire.h"
#include "work/worker.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace nats = orvel::nats;
namespace queue = orvel::queue;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
namespace work = orvel::work;

constexpr int kHosts = 250;

class NoopRunner final : public exec::Runner {
 public:
  state::CheckResult Run(const base::Context&, const state::ObjectID& id) override {
    return state::NewCheckResult(id, state::Status::kOk, "OK", "", base::Time(),
                                 absl::ZeroDuration());
  }
};

class NoopFactory final : public work::RunnerFactory {
 public:
  base::Result<std::shared_ptr<exec::Runner>> NewRunner(const work::Request&) override {
    return runner_;
  }

 private:
  const std::shared_ptr<exec::Runner> runner_ = std::make_shared<NoopRunner>();
};

// An engine and a worker, each with its own queue when the backend has
// connections, running until the rig goes away.
class Rig {
 public:
  // Empty text on success, else why the rig cannot run.
  std::string Start(bool over_nats) {
    if (over_nats) {
      const std::optional<std::string> program = testutil::FindProgram("nats-server");
      if (!program) return "nats-server is not installed";
      auto server = nats::TestServer::Start(*program);
      if (!server.ok()) return server.error().Text();
      server_ = std::move(server).value();
      auto engine_q = queue::NewQueue(server_->url(), {});
      auto worker_q = queue::NewQueue(server_->url(), {});
      if (!engine_q.ok() || !worker_q.ok()) return "cannot open the NATS queues";
      engine_q_ = std::move(engine_q).value();
      worker_q_ = std::move(worker_q).value();
    } else {
      engine_q_ = queue::NewMemoryQueue();
      worker_q_ = engine_q_;
    }
    auto pool = exec::NewPool(4, 50);
    if (!pool.ok()) return pool.error().Text();
    auto clk = std::make_shared<clock::System>();
    dispatcher_ =
        work::NewDispatcher(engine_q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(),
                            "bench", absl::Seconds(5), clk, nullptr, {});
    worker_ = work::NewWorker(worker_q_, work::NewJSONRequestCodec(), work::NewJSONResultCodec(),
                              std::move(pool).value(), std::make_shared<NoopFactory>(), {"bench"},
                              clk, {}, nullptr);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    threads_.emplace_back([this] { dispatcher_->RunLoop(ctx_).IgnoreError(); });
    threads_.emplace_back([this] { worker_->RunLoop(ctx_).IgnoreError(); });
    return "";
  }

  ~Rig() {
    cancel_();
    for (std::thread& t : threads_) t.join();
    if (engine_q_) engine_q_->Close().IgnoreError();
    if (worker_q_ && worker_q_ != engine_q_) worker_q_->Close().IgnoreError();
  }

  work::Dispatcher& dispatcher() { return *dispatcher_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  std::unique_ptr<nats::TestServer> server_;
  std::shared_ptr<queue::Queue> engine_q_;
  std::shared_ptr<queue::Queue> worker_q_;
  std::shared_ptr<work::Dispatcher> dispatcher_;
  std::unique_ptr<work::Worker> worker_;
  base::Context ctx_;
  base::Canceler cancel_;
  std::vector<std::thread> threads_;
};

void BM_RemoteCheckRoundTrip(benchmark::State& state, bool over_nats) {
  Rig rig;
  if (std::string why = rig.Start(over_nats); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  const int in_flight = static_cast<int>(state.range(0));
  // One caller thread per dispatch in flight, each sending its own check.
  std::barrier start(in_flight + 1);
  std::barrier finish(in_flight + 1);
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::vector<double>> latencies_ms(in_flight);
  std::vector<std::thread> callers;
  callers.reserve(in_flight);
  for (int i = 0; i < in_flight; ++i) {
    callers.emplace_back([&, i] {
      const work::Request req{.object_id = state::NewServiceID(absl::StrCat("host", i % kHosts),
                                                               absl::StrCat("svc", i)),
                              .type = "noop",
                              .params = "{}",
                              .timeout = absl::Seconds(10),
                              .zone = "bench",
                              .reply_to = work::ResultsSubject("bench")};
      for (;;) {
        start.arrive_and_wait();
        if (stop.load()) return;
        const absl::Time t0 = absl::Now();
        const state::CheckResult r = rig.dispatcher().Dispatch(rig.ctx(), req);
        latencies_ms[i].push_back(absl::ToDoubleMilliseconds(absl::Now() - t0));
        if (r.status != state::Status::kOk) failed.fetch_add(1);
        finish.arrive_and_wait();
      }
    });
  }
  for (auto _ : state) {
    start.arrive_and_wait();
    finish.arrive_and_wait();
  }
  stop.store(true);
  start.arrive_and_wait();
  for (std::thread& t : callers) t.join();

  std::vector<double> all;
  for (const auto& v : latencies_ms) all.insert(all.end(), v.begin(), v.end());
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2),
                   all.end());
  state.SetItemsProcessed(state.iterations() * in_flight);
  state.counters["p50_ms"] = all.empty() ? 0 : all[all.size() / 2];
  state.counters["failed"] = failed.load();
}

BENCHMARK_CAPTURE(BM_RemoteCheckRoundTrip, memory, false)
    ->Arg(1000)
    ->Arg(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RemoteCheckRoundTrip, nats, true)
    ->Arg(1000)
    ->Arg(50)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
