// A perfdata forwarder reading 1 000 000 check_executed events (3 items
// each) from a memory log into a sink that discards the rows.
// items_per_second counts rows. allocs_per_event counts every heap
// allocation of the run; BM_ParsePerfdata gives the share of the plugin
// perfdata parser alone. buffer_moves counts batches whose rows did not
// sit in the storage of the first batch (0: the buffer is reused).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "base/context.h"
#include "base/time.h"
#include "clock/clock.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "exec/perfdata.h"
#include "sink/forwarder.h"
#include "sink/sink.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  std::abort();
}
// GCC cannot see that these deletes pair with the malloc in the new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace eventlog = orvel::eventlog;
namespace sink = orvel::sink;
namespace state = orvel::state;

constexpr uint64_t kEvents = 1'000'000;
constexpr const char* kPerfdata = "time=0.012345s;1;2;0 size=5123B;;;0 hits=42c";

eventlog::Log& FilledLog() {
  static eventlog::Log* log = [] {
    auto* l = eventlog::NewLog(eventlog::NewMemoryTransport()).release();
    const base::Time at = base::Time::FromUnixSeconds(1772366400);
    std::vector<eventlog::Payload> batch;
    for (uint64_t i = 0; i < kEvents; ++i) {
      batch.push_back(eventlog::NewCheckExecuted(state::NewCheckResult(
          state::NewServiceID("web-01.example.com", "HTTP"), state::Status::kOk, "HTTP OK",
          kPerfdata, at, absl::Milliseconds(12))));
      if (batch.size() == 10'000) {
        if (!l->Append(base::Context(), {}, std::move(batch)).ok()) std::abort();
        batch.clear();
      }
    }
    return l;
  }();
  return *log;
}

class Discard final : public sink::Sink {
 public:
  base::Status Close() override { return base::OkStatus(); }
  base::Result<uint64_t> LastSeq(const base::Context&) override { return uint64_t{0}; }
  base::Status Write(const base::Context&, std::span<const sink::Row> rows) override {
    if (first_ == nullptr) first_ = rows.data();
    if (rows.data() != first_) ++moves_;
    rows_ += rows.size();
    benchmark::DoNotOptimize(rows.back().value);
    return base::OkStatus();
  }
  uint64_t rows() const { return rows_; }
  uint64_t moves() const { return moves_; }

 private:
  const sink::Row* first_ = nullptr;
  uint64_t rows_ = 0;
  uint64_t moves_ = 0;
};

void BM_PerfdataForwarder(benchmark::State& state) {
  eventlog::Log& log = FilledLog();
  sink::LogSource src(log);
  auto clk = std::make_shared<clock::System>();
  uint64_t rows = 0;
  uint64_t moves = 0;
  uint64_t allocs = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto out = std::make_shared<Discard>();
    auto f = sink::NewForwarder(src, out, clk);
    // The forwarder follows the log; it is stopped once it has read the
    // last event, and its final flush writes the rest.
    std::thread stopper([&f, cancel = cancel] {
      while (f->AppliedSeq() < kEvents) absl::SleepFor(absl::Microseconds(200));
      cancel();
    });
    const uint64_t before = g_allocs.load(std::memory_order_relaxed);
    base::Status st = f->RunLoop(ctx);
    stopper.join();
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    if (!base::Is(st, base::kErrCanceled)) state.SkipWithError(st.ToString().c_str());
    rows += out->rows();
    moves += out->moves();
  }
  state.SetItemsProcessed(static_cast<int64_t>(rows));
  state.counters["allocs_per_event"] =
      static_cast<double>(allocs) / static_cast<double>(kEvents * state.iterations());
  state.counters["buffer_moves"] = static_cast<double>(moves);
}
BENCHMARK(BM_PerfdataForwarder)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParsePerfdata(benchmark::State& state) {
  uint64_t allocs = 0;
  uint64_t n = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocs.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(orvel::exec::ParsePerfdata(kPerfdata));
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    ++n;
  }
  state.counters["allocs_per_event"] = static_cast<double>(allocs) / static_cast<double>(n);
}
BENCHMARK(BM_ParsePerfdata);

}  // namespace
