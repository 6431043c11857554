#pragma once
// The check worker's runner factory: it rebuilds the runner of each received
// work request. Compiled WebAssembly modules are kept for reuse, keyed by
// the module's path and the SHA-256 of the file's bytes; every request still
// gets a runner of its own with its own arguments and time-out. A module
// file is looked at (device, inode, size, modification time) on every
// request and read and hashed again only when one of these changed, so a
// replaced file runs as the new code from the next request on.
//
// NewRunner may be called from any number of threads at once.

#include <cstddef>
#include <memory>

#include "clock/clock.h"
#include "exec/http_probe.h"
#include "exec/legacy_runner.h"
#include "work/worker.h"

namespace orvel::engine {

// Compiled modules a worker keeps; the least recently used goes first. A
// module dropped from the cache lives on while runners still hold it.
inline constexpr size_t kWorkerWASMModules = 32;

// The factory over engine::NewRunner with clk, http_client and diag (which
// may be null). NewRunner(request) errors:
//   engine: worker runner factory: config: decode spec: ...   (request.type, request.params)
//   wasm module "/opt/p.wasm": open "/opt/p.wasm": ...        (the path leaves the cache)
//   compile wasm module: ...                                  (nothing is kept)
// and the other errors of engine::NewRunner. A module is compiled at most
// once while it stays cached, also for requests that ask for it together.
std::unique_ptr<work::RunnerFactory> NewWorkerRunnerFactory(
    std::shared_ptr<const clock::Clock> clk, std::shared_ptr<const exec::HTTPClient> http_client,
    std::shared_ptr<exec::Diagnostics> diag);

}  // namespace orvel::engine
