// engine_snapshot_encode: the engine's state document of 5 000 objects (500
// hosts with 9 services each, as engine::testing::LargeSeed folds them)
// encoded again into a kept snapshot, as the snapshotter does. A fixed,
// short run, so that it can be counted under callgrind:
//
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/enc.out
//     build/release/bench/bench_engine_snapshot_encode   (one line)
//
// The counters give the document's size and its FNV-1a hash, so that two
// builds are seen to write the same bytes.
//
// Measured (release, 3 encodings of a 3.87 MB document, pinned to
// cores 6,7, load 13 to 17): the document written as it is (a cursor over
// a buffer sized ahead, the plain-string check 16 bytes at a time, the day
// of a UTC time kept) took 214.6 M instructions in EncodeSnapshot under
// callgrind; the same bytes written value by value through base's
// appenders, as base::JSONWriter writes them, 246.6 M (1.15 times), and
// 48 ms of CPU per encoding against 34 ms (medians of 5, interleaved). So
// the fast path stays, and its plain-string check is base::JSONPlain, which
// AppendJSONString uses too: 214.6 M again, the same bytes.

#include <benchmark/benchmark.h>

#include "base/hash.h"
#include "engine/large_seed_testing.h"
#include "engine/snapshot_format.h"
#include "eventlog/log.h"

namespace {

namespace engine = orvel::engine;

void BM_EncodeSnapshot(benchmark::State& st) {
  const engine::ReplaySeed seed = engine::testing::LargeSeed(500, 9);
  orvel::eventlog::Snapshot snap;
  for (auto _ : st) {
    if (orvel::base::Status s = engine::EncodeSnapshot(seed, snap); !s.ok()) {
      return st.SkipWithError(s.error().Text().c_str());
    }
    benchmark::DoNotOptimize(snap.state.data());
  }
  st.counters["bytes"] = static_cast<double>(snap.state.size());
  st.counters["fnv"] = static_cast<double>(orvel::base::FNV1a64(snap.state) >> 12);
}
BENCHMARK(BM_EncodeSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
