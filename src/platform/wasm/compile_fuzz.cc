// Fuzz target of module decoding and instantiation (libFuzzer): any bytes
// as a module. One that compiles is instantiated without imports under a
// small memory limit, and each exported function is called once with zero
// arguments; code that runs too long is interrupted, as operators' modules
// are by their time-out.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/wasm/wasm.h"

namespace {

namespace wasm = orvel::wasm;

using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupt{false};
// Clock ticks after which the running input is interrupted.
std::atomic<int64_t> deadline{INT64_MAX};

// Runs for the life of the process, which exits under it.
void Watch() {
  static const bool started = [] {
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (Clock::now().time_since_epoch().count() > deadline.load()) interrupt.store(true);
      }
    }).detach();
    return true;
  }();
  (void)started;
}

wasm::Value Zero(wasm::ValType t) { return wasm::Value::FromBits(t, 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Watch();
  orvel::base::Result<std::shared_ptr<const wasm::Module>> module =
      wasm::Compile(std::span<const uint8_t>(data, size));
  if (!module.ok()) return 0;
  interrupt.store(false);
  deadline.store((Clock::now() + std::chrono::milliseconds(100)).time_since_epoch().count());
  const wasm::Imports imports;
  orvel::base::Result<std::unique_ptr<wasm::Instance>> inst =
      wasm::Instantiate(*module, imports, {.max_pages = 16, .interrupt = &interrupt});
  if (inst.ok()) {
    for (const std::string& name : (*module)->ExportedFunctions()) {
      const wasm::FuncType* type = (*module)->ExportedFunctionType(name);
      if (type == nullptr) continue;
      std::vector<wasm::Value> args;
      for (wasm::ValType t : type->params) args.push_back(Zero(t));
      (void)(*inst)->Call(name, args);
    }
  }
  deadline.store(INT64_MAX);
  return 0;
}
