/*
 * Runs a compiled WASI module as a check plugin and maps its exit code and standard output to a
 * check result. CompileWASMModule accepts only command modules, and NewWASMRunner ties the
 * compiled module to an argument list and a time-out. Each Run takes its own reference to the
 * module, collects output in its own buffer and starts a separate instance, so runs share nothing
 * they write to. Close drops the runner's reference, after which Run reports a closed runner.
 */
#include "exec/wasm_runner.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/time.h"
#include "exec/plugin_output.h"
#include "platform/wasm/wasi.h"

namespace orvel::exec {

WASMRunner::WASMRunner(Probe probe, std::shared_ptr<const wasm::Module> module,
                       std::vector<std::string> argv)
    : probe_(std::move(probe)), argv_(std::move(argv)), module_(std::move(module)) {}

state::CheckResult WASMRunner::Run(const base::Context& ctx, const state::ObjectID& id) {
  const base::Time start = probe_.clk->Now();
  auto [run_ctx, cancel] = probe_.RunContext(ctx);
  std::shared_ptr<const wasm::Module> module;
  {
    // The lock covers only the copy of the pointer. Holding it through the run would make
    // overlapping runs wait for each other.
    base::MutexLock lock(mu_);
    module = module_;
  }

  state::Status status = state::Status::kUnknown;
  std::string output;
  std::string perfdata;
  if (module == nullptr) {
    output = "PLUGIN UNKNOWN - wasm runner closed";
  } else {
    TruncatingBuffer out;
    wasm::CommandOptions opts;
    opts.args = argv_;
    opts.stdout_sink = out.Writer();
    opts.max_pages = kWASMMemoryPages;
    opts.ctx = run_ctx;
    // The instance lives only inside RunCommand, so nothing of a run
    // outlasts it.
    const base::Result<uint32_t> code = wasm::RunCommand(std::move(module), opts);
    // The context is asked before the exit code: once it has ended, the run counts as timed out or
    // cancelled, and whatever code or output the module produced is dropped.
    if (run_ctx.Done()) {
      const base::Status why = run_ctx.Err();
      output = base::Is(why, base::kErrDeadlineExceeded)
                   ? absl::StrCat("PLUGIN UNKNOWN - timed out after ",
                                  base::FormatDuration(probe_.timeout))
                   : absl::StrCat("PLUGIN UNKNOWN - cancelled: ", why.ToString());
    } else if (!code.ok()) {
      output = absl::StrCat("PLUGIN UNKNOWN - ", code.error().Text());
    } else {
      // The code is compared as a full unsigned 32-bit value before the cast, so 256 gives UNKNOWN
      // and does not wrap round to 0, which is OK.
      status = *code <= 3 ? state::NewStatus(static_cast<int>(*code)) : state::Status::kUnknown;
      // The text stays as the module wrote it, control characters included.
      PluginOutput split = SplitPluginOutput(out.String());
      output = split.output.empty() ? absl::StrCat("PLUGIN ", base::ToAbsl(state::String(status)),
                                                   " - no output on stdout")
                                    : std::move(split.output);
      perfdata = std::move(split.perfdata);
    }
  }
  // Built before cancel(), so that Result sees run_ctx as the run left it.
  state::CheckResult result =
      probe_.Result(run_ctx, start, id, status, std::move(output), std::move(perfdata));
  cancel();
  return result;
}

base::Status WASMRunner::Close() {
  // Concurrent callers wait here until the first has finished, so close_err_ is set before any of
  // them reads it.
  std::call_once(closed_, [this] {
    std::shared_ptr<const wasm::Module> module;
    {
      base::MutexLock lock(mu_);
      // The swap leaves module_ null for later runs. The old reference is dropped at the end of
      // the lambda, after the lock is gone, so compiled code is not freed under mu_.
      module.swap(module_);
    }
    // Dropping the last reference frees the compiled code; the instances
    // went with their runs, so there is nothing that can fail. A module
    // shared with other runners lives on for them.
    close_err_ = base::OkStatus();
  });
  return close_err_;
}

base::Result<std::shared_ptr<const WASMModule>> CompileWASMModule(std::span<const uint8_t> module) {
  base::Result<std::shared_ptr<const wasm::Module>> compiled = wasm::Compile(module);
  if (!compiled.ok()) return base::Wrap(compiled.error(), "compile wasm module");
  if (!wasm::IsCommand(**compiled)) {
    return base::Error("wasm module does not export _start: not a WASI command module");
  }
  return std::shared_ptr<const WASMModule>(new WASMModule(*std::move(compiled)));
}

std::unique_ptr<WASMRunner> NewWASMRunner(std::shared_ptr<const clock::Clock> clk,
                                          std::shared_ptr<const WASMModule> module,
                                          std::vector<std::string> args, absl::Duration timeout) {
  // The program name takes position 0, so {"-w", "5"} becomes {"plugin", "-w", "5"}.
  args.insert(args.begin(), "plugin");
  // The runner copies the inner pointer, not the WASMModule, so the caller may drop its handle
  // straight away.
  return std::unique_ptr<WASMRunner>(
      new WASMRunner(Probe{std::move(clk), timeout}, module->module_, std::move(args)));
}

base::Result<std::unique_ptr<WASMRunner>> NewWASMRunner(std::shared_ptr<const clock::Clock> clk,
                                                        std::span<const uint8_t> module,
                                                        std::vector<std::string> args,
                                                        absl::Duration timeout) {
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const WASMModule> compiled, CompileWASMModule(module));
  return NewWASMRunner(std::move(clk), std::move(compiled), std::move(args), timeout);
}

}  // namespace orvel::exec
