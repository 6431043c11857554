// Appending to a memory log while 8 followers follow it, as in a process
// whose projections, notifier, sinks and dump all read the one log.
// items_per_second counts appended events; delivered_per_second counts
// events per second until every follower has applied the last one.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/time.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

namespace base = orvel::base;
namespace eventlog = orvel::eventlog;
namespace state = orvel::state;

// Counts events and wakes a waiter when the target is reached.
class Counter : public eventlog::Applier {
 public:
  base::Status Apply(const base::Context&, const eventlog::Event& e) override {
    last_.store(e.seq, std::memory_order_release);
    if (e.seq == target_.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
    return base::OkStatus();
  }
  void WaitFor(uint64_t seq) {
    target_.store(seq, std::memory_order_release);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return last_.load(std::memory_order_acquire) >= seq; });
  }

 private:
  std::atomic<uint64_t> last_{0};
  std::atomic<uint64_t> target_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

eventlog::Payload Sample(int64_t i) {
  return eventlog::NewCheckExecuted(state::NewCheckResult(
      state::NewServiceID("web-01.example.com", "HTTP"), state::Status::kOk,
      "HTTP OK: HTTP/1.1 200 OK - 5123 bytes in 0.012 second response time",
      "time=0.012345s;1.000000;2.000000;0.000000 size=5123B;;;0",
      base::Time(absl::FromUnixNanos(1772366400'000000000 + i)), absl::Microseconds(1843)));
}

// Arguments: events per batch, followers.
void BM_AppendWithFollowers(benchmark::State& state) {
  const auto batch = static_cast<size_t>(state.range(0));
  const auto follower_count = static_cast<int>(state.range(1));
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(eventlog::NewMemoryTransport());
  const base::Context background;
  auto [ctx, cancel] = base::WithCancel(background);
  std::vector<std::unique_ptr<Counter>> counters;
  std::vector<std::unique_ptr<eventlog::Follower>> followers;
  std::vector<std::jthread> threads;
  for (int i = 0; i < follower_count; ++i) {
    counters.push_back(std::make_unique<Counter>());
    followers.push_back(eventlog::NewFollower(*log, {.follow = true}, *counters.back()));
    threads.emplace_back([&f = *followers.back(), ctx = ctx] { f.RunLoop(ctx).IgnoreError(); });
  }
  const eventlog::Stamp stamp{1, "engine-1"};
  // Built ahead, so that the loop measures the log and not the payloads.
  std::vector<eventlog::Payload> payloads;
  for (size_t i = 0; i < batch; ++i) payloads.push_back(Sample(static_cast<int64_t>(i)));

  const absl::Time start = absl::Now();
  for (auto _ : state) {
    if (!log->Append(ctx, stamp, payloads).ok()) state.SkipWithError("append failed");
  }
  const uint64_t last = log->LastSeq(ctx).value();
  for (auto& c : counters) c->WaitFor(last);
  const double seconds = absl::ToDoubleSeconds(absl::Now() - start);

  cancel();
  threads.clear();
  state.SetItemsProcessed(static_cast<int64_t>(last));
  state.counters["delivered_per_second"] = static_cast<double>(last) / seconds;
  log->Close().IgnoreError();
}
// A bounded number of events per run: the memory log keeps every one. The
// runs without followers show what the followers cost the writer.
BENCHMARK(BM_AppendWithFollowers)->Args({1, 8})->Iterations(200'000)->UseRealTime();
BENCHMARK(BM_AppendWithFollowers)->Args({16, 8})->Iterations(25'000)->UseRealTime();
BENCHMARK(BM_AppendWithFollowers)->Args({512, 8})->Iterations(800)->UseRealTime();
BENCHMARK(BM_AppendWithFollowers)->Args({1, 0})->Iterations(200'000)->UseRealTime();
BENCHMARK(BM_AppendWithFollowers)->Args({16, 0})->Iterations(25'000)->UseRealTime();
BENCHMARK(BM_AppendWithFollowers)->Args({512, 0})->Iterations(800)->UseRealTime();

}  // namespace
