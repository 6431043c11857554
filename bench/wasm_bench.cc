// The WebAssembly engine on CPU loops, against the same C compiled natively.
//
// BM_WasmChecksumWat runs a hand-written loop of exactly 19 instructions per
// iteration, so its "instr/s" counter is the engine's instruction rate.
// BM_WasmChecksumC and BM_WasmPrimesC run clang's output for testdata/checksum.c;
// BM_Native* run the same C compiled into this binary.

#include <benchmark/benchmark.h>
#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/wasm/wasm.h"

namespace native {
#include "platform/wasm/testdata/checksum.c"
}  // namespace native

namespace {

using orvel::wasm::Value;

// Passed to both the WebAssembly and the native checksum, so their times compare the same amount
// of work.
constexpr uint32_t kIterations = 10'000'000;
constexpr uint32_t kPrimesBelow = 1 << 20;
// Must match the loop body in checksum.wasm. If that loop changes and this doesn't, instr/s is
// wrong though the checksum may still agree.
constexpr double kInstructionsPerIteration = 19;

// Returns null when the module doesn't compile or instantiate. A file that can't be opened reads
// as zero bytes, which is not a valid module.
std::unique_ptr<orvel::wasm::Instance> Load(const std::string& name) {
  std::ifstream in(std::string(ORVEL_WASM_TESTDATA) + "/" + name, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  auto module = orvel::wasm::Compile(bytes);
  if (!module.ok()) return nullptr;
  auto inst = orvel::wasm::Instantiate(*module, {});
  if (!inst.ok()) return nullptr;
  return std::move(*inst);
}

// Calls fn on one instance for the whole run, so loading is not timed and any state the module
// keeps carries over between calls. Passing 0 for instructions leaves out the instr/s counter.
void RunWasm(benchmark::State& state, const std::string& file, const char* fn, uint32_t arg,
             uint32_t want, double instructions) {
  auto inst = Load(file);
  if (inst == nullptr) {
    state.SkipWithError("cannot load module");
    return;
  }
  for (auto _ : state) {
    // A WebAssembly i32 has no sign of its own: the argument goes in through a signed cast and the
    // result is read back as unsigned.
    auto r = inst->Call(fn, {Value::I32(static_cast<int32_t>(arg))});
    // Checked on every pass, so a wrong answer ends the benchmark instead of being reported as a
    // speed.
    if (!r.ok() || (*r)[0].u32() != want) {
      state.SkipWithError("wrong result");
      return;
    }
  }
  if (instructions > 0) {
    state.counters["instr/s"] = benchmark::Counter(
        instructions * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  }
}

// The expected value comes from one native run before timing starts. Each call counts as 19 *
// 10,000,000 = 190,000,000 instructions.
void BM_WasmChecksumWat(benchmark::State& state) {
  RunWasm(state, "checksum.wasm", "checksum", kIterations, native::checksum(kIterations),
          kInstructionsPerIteration * kIterations);
}
BENCHMARK(BM_WasmChecksumWat)->Unit(benchmark::kMillisecond);

void BM_WasmChecksumC(benchmark::State& state) {
  RunWasm(state, "checksum_c.wasm", "checksum", kIterations, native::checksum(kIterations), 0);
}
BENCHMARK(BM_WasmChecksumC)->Unit(benchmark::kMillisecond);

void BM_NativeChecksum(benchmark::State& state) {
  uint32_t n = kIterations;
  for (auto _ : state) {
    // Makes the compiler assume n may have changed, so it can't compute the checksum once and
    // reuse it for every pass.
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(native::checksum(n));
  }
}
BENCHMARK(BM_NativeChecksum)->Unit(benchmark::kMillisecond);

void BM_WasmPrimesC(benchmark::State& state) {
  RunWasm(state, "checksum_c.wasm", "primes", kPrimesBelow, native::primes(kPrimesBelow), 0);
}
BENCHMARK(BM_WasmPrimesC)->Unit(benchmark::kMillisecond);

void BM_NativePrimes(benchmark::State& state) {
  uint32_t n = kPrimesBelow;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(native::primes(n));
  }
}
BENCHMARK(BM_NativePrimes)->Unit(benchmark::kMillisecond);

// What a run costs before the module's code starts: a fresh instance.
void BM_Instantiate(benchmark::State& state) {
  std::ifstream in(std::string(ORVEL_WASM_TESTDATA) + "/checksum_c.wasm", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  // Compiled once, outside the loop; each pass then times creating an instance from it and
  // destroying that instance.
  auto module = orvel::wasm::Compile(bytes);
  if (!module.ok()) {
    state.SkipWithError("cannot compile module");
    return;
  }
  for (auto _ : state) {
    auto inst = orvel::wasm::Instantiate(*module, {});
    benchmark::DoNotOptimize(inst);
  }
}
BENCHMARK(BM_Instantiate);

}  // namespace
