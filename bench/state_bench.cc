// Throughput of the check state machine on a mixed run of results: objects
// with different attempt limits (some without flap detection) whose statuses
// hold for a while and then change, so that soft and hard problems,
// recoveries and flapping all occur.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "state/transition.h"

namespace {

namespace base = orvel::base;
namespace state = orvel::state;

constexpr int kObjects = 256;
constexpr int kResults = 1 << 14;

struct Workload {
  std::vector<state::Check> checks;
  std::vector<state::CheckResult> results;  // result i is for object i % kObjects
};

Workload MakeWorkload() {
  Workload w;
  for (int i = 0; i < kObjects; ++i) {
    state::Check c =
        state::NewCheck(absl::Minutes(5), absl::Minutes(1), absl::Seconds(10), 1 + i % 4);
    if (i % 16 == 0) c.flap = state::FlapSettings{};
    w.checks.push_back(c);
  }
  constexpr std::array<state::Status, 8> kMix = {state::Status::kOk,       state::Status::kOk,
                                                 state::Status::kOk,       state::Status::kWarning,
                                                 state::Status::kCritical, state::Status::kCritical,
                                                 state::Status::kUnknown,  state::Status::kPending};
  std::vector<state::Status> current(kObjects, state::Status::kOk);
  uint64_t x = 0x9E3779B97F4A7C15u;  // fixed seed: the same run every time
  const base::Time start = base::Time::FromUnixSeconds(1700000000);
  for (int i = 0; i < kResults; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const int obj = i % kObjects;
    if (x % 4 == 0) current[obj] = kMix[(x >> 8) % kMix.size()];
    w.results.push_back(state::NewCheckResult(state::NewHostID("host"), current[obj], "", "",
                                              start + absl::Seconds(i), absl::ZeroDuration()));
  }
  return w;
}

void BM_Transition(benchmark::State& bs) {
  const Workload w = MakeWorkload();
  std::vector<state::State> states(kObjects);
  size_t i = 0;
  int64_t effects = 0;
  for (auto _ : bs) {
    const int obj = static_cast<int>(i % kObjects);
    state::TransitionOutcome out = state::Transition(states[obj], w.checks[obj], w.results[i]);
    effects += static_cast<int64_t>(out.effects.size());
    states[obj] = out.state;
    if (++i == w.results.size()) i = 0;
  }
  benchmark::DoNotOptimize(effects);
  bs.SetItemsProcessed(bs.iterations());
}
BENCHMARK(BM_Transition);

}  // namespace
