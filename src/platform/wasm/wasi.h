#pragma once
// WASI preview 1 for command modules. RunCommand makes a fresh instance of a
// compiled module, runs its "_start" and releases the instance before it
// returns:
//
//   wasm::CommandOptions opts;
//   opts.args = {"plugin", "-w", "5"};
//   opts.stdout_sink = [&](std::string_view b) { out.append(b); };
//   opts.ctx = run_ctx;
//   ORVEL_ASSIGN_OR_RETURN(uint32_t code, wasm::RunCommand(module, opts));
//
// A command sees its arguments, an empty environment, standard input at its
// end, standard output and error (each to a sink of the caller, or dropped),
// the host's clocks and random source, and no files: there are no preopened
// directories. Every other preview 1 function answers ENOSYS. Any number of
// threads may run commands at once, also of one module.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/wasm/wasm.h"

namespace orvel::wasm {

// The import module name of every preview 1 function.
inline constexpr std::string_view kWasiModuleName = "wasi_snapshot_preview1";

// Receives a command's output, one buffer of an fd_write call at a time, in
// order, on the thread running the command.
using OutputSink = std::function<void(std::string_view bytes)>;

struct CommandOptions {
  // The argument list, program name first.
  std::vector<std::string> args;
  // Standard output and standard error; empty ones drop what is written (the
  // command is told that everything was written).
  OutputSink stdout_sink;
  OutputSink stderr_sink;
  // Memory limit of the instance in 64 KiB pages.
  uint32_t max_pages = 65536;
  // When ctx ends, the command's code stops soon after, and so does a wait
  // in poll_oneoff.
  base::Context ctx;
  // The clocks (nanoseconds since the Unix epoch, and since an arbitrary
  // start) and the random source; null means the host's: its real-time
  // clock to the microsecond, its monotonic clock and the system's
  // cryptographic random source. A random source returns false on failure.
  int64_t (*wall_clock_ns)() = nullptr;
  int64_t (*monotonic_clock_ns)() = nullptr;
  bool (*random)(std::span<uint8_t> out) = nullptr;
};

// True when module exports a function "_start" that takes and returns nothing.
bool IsCommand(const Module& module);

// Runs the command module `module` once in a new instance and returns its
// exit code: the code passed to proc_exit, or 0 when "_start" returns. The
// instance is released before RunCommand returns. Errors:
//   "wasm: module does not export _start" when !IsCommand(module);
//   "wasm: instantiate: %w" for an import that is not a preview 1 function
//     or a mismatched one, a memory minimum above options.max_pages, or a
//     trap in the module's start function;
//   "wasm: trap: %w" for a trap in "_start" (base::Is with kErrUnreachable ...);
//   base::Is(err, kErrInterrupted) when options.ctx ended first.
base::Result<uint32_t> RunCommand(std::shared_ptr<const Module> module,
                                  const CommandOptions& options);

}  // namespace orvel::wasm
