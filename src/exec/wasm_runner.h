#pragma once
// WASMRunner: the runner of a WebAssembly check, a plugin compiled to a
// WASI command module. The module is compiled once, when the runner is
// built; every run starts a fresh instance, runs "_start" with "plugin" as
// the program name, and releases the instance when the run ends. The
// plugin protocol is the legacy plugins' (exit code, standard output with
// performance data after "|", the same output limits), except that the
// output text is not cleaned of control characters.
//
//   ORVEL_ASSIGN_OR_RETURN(auto runner, exec::NewWASMRunner(clk, bytes, {"-w", "5"},
//   absl::Seconds(10))); state::CheckResult r = runner->Run(ctx, id);
//   ... more runs, also from several threads at once ...
//   runner->Close().IgnoreError();  // once the runs are over
//
// Compiling is the expensive part: CompileWASMModule gives a module that
// any number of runners (each with its own arguments and time-out) share.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"
#include "clock/clock.h"
#include "exec/probe.h"
#include "exec/runner.h"
#include "platform/wasm/wasm.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

// Memory limit of one instance in 64 KiB pages (128 MiB).
inline constexpr uint32_t kWASMMemoryPages = 2048;

class WASMRunner;

// A compiled WASI command module. Immutable; any number of runners and
// threads may share it, and it lives as long as the last of them holds it.
class WASMModule {
 public:
  WASMModule(const WASMModule&) = delete;
  WASMModule& operator=(const WASMModule&) = delete;

 private:
  friend base::Result<std::shared_ptr<const WASMModule>> CompileWASMModule(
      std::span<const uint8_t>);
  friend std::unique_ptr<WASMRunner> NewWASMRunner(std::shared_ptr<const clock::Clock>,
                                                   std::shared_ptr<const WASMModule>,
                                                   std::vector<std::string>, absl::Duration);
  explicit WASMModule(std::shared_ptr<const wasm::Module> module) : module_(std::move(module)) {}

  const std::shared_ptr<const wasm::Module> module_;
};

class WASMRunner final : public Runner {
 public:
  WASMRunner(const WASMRunner&) = delete;
  WASMRunner& operator=(const WASMRunner&) = delete;

  // exec::Runner. One run in a fresh instance under ctx limited by the
  // time-out: the exit code gives the status (0 OK, 1 WARNING, 2 CRITICAL,
  // any other UNKNOWN); a trap or an import the host lacks gives UNKNOWN
  // "PLUGIN UNKNOWN - " and the error; the end of the run's context gives
  // UNKNOWN "PLUGIN UNKNOWN - timed out after %s" or "... - cancelled: %s".
  // After Close, every run gives UNKNOWN "PLUGIN UNKNOWN - wasm runner closed".
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override;

  // Drops this runner's hold on the compiled module, once; every call
  // returns the result of that one release. Call it when no run is in
  // progress.
  base::Status Close();

 private:
  friend std::unique_ptr<WASMRunner> NewWASMRunner(std::shared_ptr<const clock::Clock>,
                                                   std::shared_ptr<const WASMModule>,
                                                   std::vector<std::string>, absl::Duration);
  WASMRunner(Probe probe, std::shared_ptr<const wasm::Module> module,
             std::vector<std::string> argv);

  const Probe probe_;
  const std::vector<std::string> argv_;  // "plugin" and the arguments
  base::Mutex mu_;
  std::shared_ptr<const wasm::Module> module_ ABSL_GUARDED_BY(mu_);  // null once closed
  std::once_flag closed_;
  base::Status close_err_;
};

// Compiles module (the module file's bytes). Errors:
// "compile wasm module: %w" with the compiler's error, and
// "wasm module does not export _start: not a WASI command module".
base::Result<std::shared_ptr<const WASMModule>> CompileWASMModule(std::span<const uint8_t> module);

// A runner over the compiled module (not null) whose runs pass args after
// the program name and end after timeout. Cheap: nothing is compiled.
std::unique_ptr<WASMRunner> NewWASMRunner(std::shared_ptr<const clock::Clock> clk,
                                          std::shared_ptr<const WASMModule> module,
                                          std::vector<std::string> args, absl::Duration timeout);

// CompileWASMModule, then a runner over the result; its errors unchanged.
base::Result<std::unique_ptr<WASMRunner>> NewWASMRunner(std::shared_ptr<const clock::Clock> clk,
                                                        std::span<const uint8_t> module,
                                                        std::vector<std::string> args,
                                                        absl::Duration timeout);

}  // namespace orvel::exec
