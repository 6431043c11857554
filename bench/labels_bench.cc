// Selections from a label index of 100 000 objects (hosts and services) with
// five labels each: an equality, a set and a negated selector. Each
// iteration is one whole Select, so items_per_second is selections per
// second; "matches" is the size of each answer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>

#include "absl/strings/str_cat.h"
#include "labels/index.h"

namespace {

namespace labels = orvel::labels;
namespace state = orvel::state;

constexpr int kObjects = 100000;
constexpr int kServicesPerHost = 9;  // each host and its 9 services: 10 objects

const labels::Index& TheIndex() {
  static const labels::Index* const kIndex = [] {
    const char* const kEnvs[] = {"prod", "staging", "dev"};
    const char* const kRegions[] = {"eu-west",  "eu-north", "us-east", "us-west",
                                    "ap-south", "ap-east",  "sa-east", "af-south"};
    absl::flat_hash_map<state::ObjectID, labels::Set> sets;
    uint64_t x = 0x9E3779B97F4A7C15u;  // fixed seed: the same index every run
    for (int i = 0; i < kObjects; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const int host = i / (kServicesPerHost + 1);
      const int service = i % (kServicesPerHost + 1);
      const std::string host_name = absl::StrCat("host-", host);
      state::ObjectID id = service == 0
                               ? state::NewHostID(host_name)
                               : state::NewServiceID(host_name, absl::StrCat("svc-", service));
      auto set = labels::NewSet({
          {"env", kEnvs[x % 3]},
          {"region", kRegions[(x >> 8) % 8]},
          {"team", absl::StrCat("team-", (x >> 16) % 25)},
          {"tier", absl::StrCat("tier-", (x >> 24) % 5)},
          {"rack", absl::StrCat("r", (x >> 32) % 200)},
      });
      sets.emplace(std::move(id), std::move(set).value());
    }
    return new labels::Index(labels::NewIndex(sets));
  }();
  return *kIndex;
}

void BM_Select(benchmark::State& bs, const char* text) {
  const labels::Index& index = TheIndex();
  const labels::Selector sel = labels::NewSelector(text).value();
  size_t matches = 0;
  for (auto _ : bs) {
    std::vector<state::ObjectID> ids = index.Select(sel);
    matches = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  bs.SetItemsProcessed(static_cast<int64_t>(bs.iterations()));
  bs.counters["matches"] = static_cast<double>(matches);
}

BENCHMARK_CAPTURE(BM_Select, equality, "team=team-7")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Select, set, "region in (eu-west, us-east)")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Select, negated, "env!=prod")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Select, equality_and_negated, "team=team-7, env!=prod")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
