// Importing a generated Nagios configuration of 10 000 hosts and 50 000
// services (three levels of host templates, service templates, 20 host
// groups, contact groups, a few escalations and dependencies), and loading
// the emitted text in the full profile. One iteration each, so that the
// peak resident size of a run (/usr/bin/time -v) belongs to one call:
//
//   /usr/bin/time -v build/release/bench/bench_import_nagios --benchmark_filter=BM_Import
//   /usr/bin/time -v build/release/bench/bench_import_nagios --benchmark_filter=BM_LoadImported
//
// BM_LoadImported imports once before it is timed; its peak RSS includes
// that import.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "importer/nagios/generate_testing.h"
#include "importer/nagios/import.h"

namespace {

namespace nagios = orvel::importer::nagios;
namespace config = orvel::config;

constexpr nagios::testing::GeneratedSizes kSizes{
    .hosts = 10000, .hostgroups = 20, .host_services = 2, .spread_services = 3};

// The folder with the generated files, written once; it outlives the run.
const std::string& ConfigDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/orvel-import-nagios-bench-XXXXXX";
    const std::string d = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    std::string main = "interval_length=60\nresource_file=resource.cfg\n";
    for (const char* file : nagios::testing::kGeneratedObjectFiles) {
      main += std::string("cfg_file=") + file + "\n";
    }
    std::ofstream(d + "/nagios.cfg", std::ios::binary) << main;
    for (const auto& [name, text] : nagios::testing::GenerateNagiosObjects(kSizes)) {
      std::ofstream(d + "/" + name, std::ios::binary) << text;
    }
    return d;
  }();
  return dir;
}

void BM_Import(benchmark::State& state) {
  const std::string main = ConfigDir() + "/nagios.cfg";
  for (auto _ : state) {
    nagios::ImportOutcome out = nagios::Import(main, nagios::WithTimezone("UTC"));
    if (!out.err.ok()) {
      state.SkipWithError(out.err.ToString().substr(0, 400).c_str());
      break;
    }
    benchmark::DoNotOptimize(out.result.cue.data());
    state.counters["emitted"] = static_cast<double>(out.result.report.emitted_objects);
    state.counters["cue_bytes"] = static_cast<double>(out.result.cue.size());
  }
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadImported(benchmark::State& state) {
  const std::string path = ConfigDir() + "/imported.cue";
  {
    nagios::ImportOutcome out =
        nagios::Import(ConfigDir() + "/nagios.cfg", nagios::WithTimezone("UTC"));
    std::ofstream(path, std::ios::binary) << out.result.cue;
  }
  const std::vector<std::string> paths{path};
  for (auto _ : state) {
    auto c = config::NewConfig("full", paths);
    if (!c.ok()) {
      state.SkipWithError(c.error().Text().substr(0, 400).c_str());
      break;
    }
    benchmark::DoNotOptimize(c->get());
    state.counters["services"] = static_cast<double>((*c)->services.size());
  }
}
BENCHMARK(BM_LoadImported)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
