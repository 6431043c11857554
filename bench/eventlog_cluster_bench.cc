// The event log on a three-server nats-server cluster (skipped when
// nats-server is not installed), its stream and snapshot bucket at replicas
// 1 and at replicas 3: two clusters of the same shape side by side, one per
// replica count, so that both are measured in the same run. One iteration
// is kBurst appends by kWriters threads, each append one event whose
// publish waits for the stream's acknowledgement, which at replicas 3 comes
// once a majority of the servers has stored it. items_per_second is appends
// per second; p50_us and p99_us the latency of one append (its commit).
// Interleave the two with --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/time.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/nats_transport.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"
#include "testutil/nats_cluster.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;
namespace testutil = orvel::testutil;

constexpr int kWriters = 8;
constexpr int kBurst = 400;
const eventlog::Stamp kStamp{7, "engine-a"};

eventlog::Payload Sample(int64_t i) {
  const base::Time at = base::Time::FromUnixNanos(1772366400000000000 + i * 1000);
  return eventlog::NewCheckExecuted(state::NewCheckResult(
      state::NewServiceID("web-01.example.com", "HTTP"), state::Status::kOk,
      "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time",
      "time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0", at, absl::Microseconds(850)));
}

// A cluster of its own with the log opened on it at some replica count.
struct Rig {
  std::unique_ptr<testutil::NATSCluster> cluster;
  std::unique_ptr<eventlog::Log> log;
  std::string why;  // empty when the rig runs

  explicit Rig(int replicas) {
    const std::optional<std::string> program = testutil::FindProgram("nats-server");
    if (!program) {
      why = "nats-server is not installed";
      return;
    }
    auto c = testutil::NATSCluster::Start(*program);
    if (!c.ok()) {
      why = c.error().Text();
      return;
    }
    cluster = std::move(c).value();
    auto t = eventlog::NewNATSTransport(cluster->URLs(), eventlog::NewCodec("json").value(), {}, {},
                                        replicas);
    if (!t.ok()) {
      why = t.error().Text();
      return;
    }
    log = eventlog::NewLog(std::move(t).value());
  }
  ~Rig() {
    if (log) log->Close().IgnoreError();
  }
};

Rig& RigFor(int replicas) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Rig>> rigs;
  std::lock_guard lock(mu);
  std::unique_ptr<Rig>& rig = rigs[replicas];
  if (!rig) rig = std::make_unique<Rig>(replicas);
  return *rig;
}

double Quantile(std::vector<absl::Duration>& v, double q) {
  if (v.empty()) return 0;
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(at), v.end());
  return absl::ToDoubleMicroseconds(v[at]);
}

void BM_ClusterAppend(benchmark::State& state) {
  const int replicas = static_cast<int>(state.range(0));
  Rig& rig = RigFor(replicas);
  if (!rig.why.empty()) {
    state.SkipWithError(rig.why.c_str());
    return;
  }
  const base::Context ctx;
  std::vector<absl::Duration> latencies;
  std::mutex mu;
  std::string failure;
  int64_t next = 0;
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        std::vector<absl::Duration> mine;
        mine.reserve(kBurst / kWriters);
        for (int i = w; i < kBurst; i += kWriters) {
          const absl::Time t0 = absl::Now();
          base::Status st = rig.log->Append(ctx, kStamp, {Sample(next + i)});
          mine.push_back(absl::Now() - t0);
          if (!st.ok()) {
            std::lock_guard lock(mu);
            failure = st.ToString();
            return;
          }
        }
        std::lock_guard lock(mu);
        latencies.insert(latencies.end(), mine.begin(), mine.end());
      });
    }
    for (std::thread& t : writers) t.join();
    next += kBurst;
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  state.counters["p50_us"] = Quantile(latencies, 0.50);
  state.counters["p99_us"] = Quantile(latencies, 0.99);
}
BENCHMARK(BM_ClusterAppend)
    ->ArgName("replicas")
    ->Arg(1)
    ->Arg(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);

}  // namespace
