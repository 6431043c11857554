// Importing a generated Nagios configuration of 10 000 hosts and 50 000
// services (three levels of host templates, service templates, 20 host
// groups, contact groups, a few escalations and dependencies), and loading
// the emitted text in the full profile. One iteration each, so that the
// peak resident size of a run (/usr/bin/time -v) belongs to one call:
//
//   /usr/bin/time -v build/release/bench/bench_import_nagios --benchmark_filter=BM_Import/
//   /usr/bin/time -v build/release/bench/bench_import_nagios --benchmark_filter=BM_LoadImported/
//
// The *Site pair does the same for 2 000 hosts and 20 000 services, whose
// files nagios4 -v checks as a baseline (the folder is printed to stderr).
//
// BM_LoadImported imports once before it is timed; its peak RSS includes
// that import.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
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
// A site of 2 000 hosts and about 20 000 services: the 286 hosts that join
// a group from their own side also carry a passive service.
constexpr nagios::testing::GeneratedSizes kSiteSizes{
    .hosts = 2000, .hostgroups = 20, .host_services = 8, .spread_services = 2};

// A folder with the generated files, written once per size; it outlives
// the run and is printed to stderr, so that nagios4 -v can check the same
// files.
std::string WriteConfig(const nagios::testing::GeneratedSizes& sizes) {
  char tmpl[] = "/tmp/orvel-import-nagios-bench-XXXXXX";
  const std::string d = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  std::string main = "interval_length=60\nresource_file=resource.cfg\n";
  for (const char* file : nagios::testing::kGeneratedObjectFiles) {
    main += std::string("cfg_file=") + file + "\n";
  }
  std::ofstream(d + "/nagios.cfg", std::ios::binary) << main;
  for (const auto& [name, text] : nagios::testing::GenerateNagiosObjects(sizes)) {
    std::ofstream(d + "/" + name, std::ios::binary) << text;
  }
  std::fprintf(stderr, "generated %d hosts in %s\n", sizes.hosts, d.c_str());
  return d;
}

const std::string& ConfigDir() {
  static const std::string dir = WriteConfig(kSizes);
  return dir;
}

const std::string& SiteDir() {
  static const std::string dir = WriteConfig(kSiteSizes);
  return dir;
}

void Import(benchmark::State& state, const std::string& dir) {
  const std::string main = dir + "/nagios.cfg";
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
void BM_Import(benchmark::State& state) { Import(state, ConfigDir()); }
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_ImportSite(benchmark::State& state) { Import(state, SiteDir()); }
BENCHMARK(BM_ImportSite)->Unit(benchmark::kMillisecond)->Iterations(1);

void LoadImported(benchmark::State& state, const std::string& dir) {
  const std::string path = dir + "/imported.cue";
  {
    nagios::ImportOutcome out = nagios::Import(dir + "/nagios.cfg", nagios::WithTimezone("UTC"));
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
void BM_LoadImported(benchmark::State& state) { LoadImported(state, ConfigDir()); }
BENCHMARK(BM_LoadImported)->Unit(benchmark::kMillisecond)->Iterations(1);
void BM_LoadImportedSite(benchmark::State& state) { LoadImported(state, SiteDir()); }
BENCHMARK(BM_LoadImportedSite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
