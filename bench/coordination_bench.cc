// Owner choice for a whole configuration: every object's owner among the
// members of a view, as an engine recomputes it when its view changes.
// items_per_second is keys per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "coordination/owner.h"

namespace {

namespace coordination = orvel::coordination;

void BM_OwnerOfEveryObject(benchmark::State& state) {
  const int members = static_cast<int>(state.range(0));
  std::vector<std::string> ids;
  for (int i = 1; i <= members; ++i) ids.push_back(absl::StrCat("engine-", i, ".example.org"));
  std::vector<std::string> keys;
  for (int h = 0; h < 5000; ++h) {
    keys.push_back(absl::StrCat("host-", h, ".example.org"));
    for (int s = 0; s < 9; ++s) keys.push_back(absl::StrCat("host-", h, ".example.org/svc-", s));
  }
  const std::string& self = ids.front();
  int64_t owned = 0;
  for (auto _ : state) {
    for (const std::string& key : keys) owned += coordination::Owner(key, ids) == self;
  }
  benchmark::DoNotOptimize(owned);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(BM_OwnerOfEveryObject)->Arg(1)->Arg(3)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
