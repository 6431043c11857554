// Runs per second of the WebAssembly check runner: every run instantiates
// the compiled module afresh, runs "_start" and releases the instance.
//
// BM_WASMRunnerTrivial runs a hand-written module that writes one OK line
// and exits; BM_WASMRunnerLibC a C plugin on the WASI C library that prints
// its status line with printf. The "runs/s" counter is the figure to read;
// the /threads:N variants run N runs at once on one runner.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "clock/clock.h"
#include "exec/wasm_runner.h"
#include "state/object_id.h"

namespace {

namespace exec = orvel::exec;
namespace state = orvel::state;

std::unique_ptr<exec::WASMRunner> NewRunner(const std::string& name,
                                            std::vector<std::string> args) {
  std::ifstream in(std::string(ORVEL_WASM_TESTDATA) + "/" + name, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto runner = exec::NewWASMRunner(std::make_shared<orvel::clock::System>(), bytes,
                                    std::move(args), absl::Seconds(10));
  return runner.ok() ? std::move(*runner) : nullptr;
}

void RunChecks(benchmark::State& state, exec::WASMRunner* runner) {
  if (runner == nullptr) {
    state.SkipWithError("cannot build the runner");
    return;
  }
  const state::ObjectID id = state::NewServiceID("web1", "wasm");
  const orvel::base::Context ctx;
  for (auto _ : state) {
    state::CheckResult r = runner->Run(ctx, id);
    if (r.status != state::Status::kOk) {
      state.SkipWithError(r.output.c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["runs/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WASMRunnerTrivial(benchmark::State& state) {
  static const auto runner = NewRunner("wasi_ok.wasm", {});
  RunChecks(state, runner.get());
}
BENCHMARK(BM_WASMRunnerTrivial)->UseRealTime()->ThreadRange(1, 4);

void BM_WASMRunnerLibC(benchmark::State& state) {
  static const auto runner = NewRunner("wasi_plugin_c.wasm", {"exit", "0", "OK - fine | t=1"});
  RunChecks(state, runner.get());
}
BENCHMARK(BM_WASMRunnerLibC)->UseRealTime()->ThreadRange(1, 4);

}  // namespace
