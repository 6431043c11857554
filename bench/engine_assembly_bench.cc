// The engine's assembly and the worker's WebAssembly requests.
//
// BM_NewAssembly builds the assembly of 50 000 objects (10 000 hosts with a
// tcp check, each with two http and two plugin services) through the local
// factory; the goal is at most 250 ms. BM_WorkerWASMRequest is one request
// on the worker's factory for a WebAssembly check: /cached asks for one
// module again and again, /uncached cycles through twice as many module
// files as the worker keeps, so every request reads, hashes and compiles.
// The second argument is 0 for building the runner only, 1 for building it
// and running the check once.
//
// Measured (release, a shared 8-core VM at load 12 to 30): BM_NewAssembly
// 105 to 125 ms (one run of 333 ms wall, 235 ms CPU, at a load peak); a
// worker wasm request 4 us cached against 0.8 to 0.9 ms uncached to build
// the runner (about 200 times), 17 to 26 us against 0.7 to 1.1 ms with the
// run (about 40 times).

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/file.h"
#include "clock/clock.h"
#include "config/check_spec.h"
#include "config/config.h"
#include "config/spec_wire.h"
#include "engine/assembly.h"
#include "engine/runners.h"
#include "engine/worker_runner_factory.h"
#include "exec/http_probe.h"
#include "state/check.h"
#include "state/object_id.h"
#include "state/objects.h"
#include "work/wire.h"

namespace {

namespace config = orvel::config;
namespace engine = orvel::engine;
namespace exec = orvel::exec;
namespace state = orvel::state;

constexpr int kHosts = 10000;

const config::Config& FiftyThousandObjects() {
  static const config::Config* cfg = [] {
    auto* c = new config::Config;
    const state::Check check =
        state::NewCheck(absl::Minutes(1), absl::Seconds(20), absl::Seconds(10), 3);
    for (int h = 0; h < kHosts; ++h) {
      const std::string host = absl::StrCat("host", h);
      c->hosts.push_back(
          state::NewHost(host, absl::StrCat("10.0.", h / 250, ".", h % 250), {}, check));
      c->specs.emplace(state::NewHostID(host), config::TCPSpec{.address = host + ":22"});
      c->zones.emplace(state::NewHostID(host), "eu");
      for (int s = 0; s < 4; ++s) {
        const std::string name = absl::StrCat("svc", s);
        const state::ObjectID id = state::NewServiceID(host, name);
        c->services.push_back(state::NewService(host, name, check));
        if (s < 2) {
          c->specs.emplace(id, config::HTTPSpec{.url = absl::StrCat("http://", host, "/", name)});
        } else {
          c->specs.emplace(id, config::LegacySpec{.path = "/usr/lib/nagios/plugins/check_disk",
                                                  .args = {"-w", "10%", "-c", "5%", "-p", "/"}});
        }
        c->zones.emplace(id, "eu");
      }
    }
    return c;
  }();
  return *cfg;
}

void BM_NewAssembly(benchmark::State& state) {
  const config::Config& cfg = FiftyThousandObjects();
  auto factory = engine::NewLocalRunnerFactory(std::make_shared<orvel::clock::System>(),
                                               exec::NewHTTPClient(), nullptr);
  for (auto _ : state) {
    auto assembly = engine::NewAssembly(*factory, cfg);
    if (!assembly.ok()) {
      state.SkipWithError(assembly.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(assembly);
    state.PauseTiming();
    { auto drop = std::move(assembly); }
    state.ResumeTiming();
  }
  state.counters["objects"] = static_cast<double>(cfg.specs.size());
}
BENCHMARK(BM_NewAssembly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Module files for the worker, in a folder of their own.
class ModuleFiles {
 public:
  explicit ModuleFiles(size_t n) {
    char tmpl[] = "/tmp/orvel-bench-wasm-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    auto bytes = orvel::base::ReadFile(std::string(ORVEL_WASM_TESTDATA) + "/wasi_plugin_c.wasm");
    if (!bytes.ok()) return;
    for (size_t i = 0; i < n; ++i) {
      const std::string path = absl::StrCat(dir_, "/m", i, ".wasm");
      if (!orvel::base::WriteFileAtomic(path, *bytes).ok()) return;
      paths_.push_back(path);
    }
  }
  ~ModuleFiles() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  std::string dir_;
  std::vector<std::string> paths_;
};

void BM_WorkerWASMRequest(benchmark::State& state) {
  const bool cached = state.range(0) == 1;
  const bool run = state.range(1) == 1;
  const ModuleFiles files(cached ? 1 : 2 * engine::kWorkerWASMModules);
  if (files.paths().empty()) {
    state.SkipWithError("cannot write the module files");
    return;
  }
  std::vector<orvel::work::Request> requests;
  for (const std::string& path : files.paths()) {
    auto spec = config::EncodeSpec(config::WASMSpec{.module = path, .args = {"exit", "0", "OK"}});
    requests.push_back({.object_id = state::NewServiceID("app", "probe"),
                        .type = spec->type,
                        .params = spec->body,
                        .timeout = absl::Seconds(10),
                        .zone = "eu",
                        .reply_to = "orvel.results.e1"});
  }
  auto factory = engine::NewWorkerRunnerFactory(std::make_shared<orvel::clock::System>(),
                                                exec::NewHTTPClient(), nullptr);
  // The cached case starts warm.
  if (cached && !factory->NewRunner(requests[0]).ok()) {
    state.SkipWithError("cannot build the runner");
    return;
  }
  const orvel::base::Context ctx;
  size_t next = 0;
  for (auto _ : state) {
    const orvel::work::Request& request = requests[next];
    next = (next + 1) % requests.size();
    auto runner = factory->NewRunner(request);
    if (!runner.ok()) {
      state.SkipWithError(runner.error().Text().c_str());
      return;
    }
    if (run) {
      const state::CheckResult r = (*runner)->Run(ctx, request.object_id);
      if (r.status != state::Status::kOk) {
        state.SkipWithError(r.output.c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(runner);
  }
}
BENCHMARK(BM_WorkerWASMRequest)
    ->ArgNames({"cached", "run"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
