// Loading 10 000 hosts with 4 services each (50 000 checks) against the
// schema: load, build, unify with #Schema, validate and export the JSON the
// configuration is built from.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "base/file.h"
#include "cue_load_common.h"

namespace {

void BM_LoadHosts(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  auto schema = orvel::base::ReadFile(ORVEL_CUE_SCHEMA);
  if (!schema.ok()) {
    state.SkipWithError(schema.error().Text().c_str());
    return;
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("cue_load_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "hosts.cue").string();
  if (auto st = orvel::base::WriteFileAtomic(file, orvel::bench::HostsConfig(hosts, 4));
      !st.ok()) {
    state.SkipWithError(st.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto json = orvel::bench::LoadAgainstSchema(*schema, {file});
    if (!json.ok()) {
      state.SkipWithError(json.error().Text().substr(0, 2000).c_str());
      break;
    }
    benchmark::DoNotOptimize(json->data());
  }
  std::filesystem::remove_all(dir);
  state.counters["checks"] = hosts * 5;
}
BENCHMARK(BM_LoadHosts)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
