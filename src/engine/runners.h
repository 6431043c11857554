#pragma once
// The check runners of check specifications, and the runner factories of
// the engine's two ways of running checks: in its own process (role "all")
// or on check workers over the work queue (role "engine"). The worker's own
// factory is in worker_runner_factory.h.
//
//   auto factory = engine::NewLocalRunnerFactory(clk, exec::NewHTTPClient(), diag);
//   ORVEL_ASSIGN_OR_RETURN(engine::Assembly a, engine::NewAssembly(*factory, *cfg));

#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/result.h"
#include "clock/clock.h"
#include "config/check_spec.h"
#include "engine/assembly.h"
#include "exec/http_probe.h"
#include "exec/legacy_runner.h"
#include "exec/runner.h"
#include "state/object_id.h"
#include "work/dispatcher.h"
#include "work/wire.h"

namespace orvel::engine {

// The runner of spec with clk and timeout as its probe settings: a TCP,
// HTTP (over http_client), DNS, ICMP, TLS, SNMP, plugin (reporting to diag,
// which may be null) or WebAssembly runner. A wasm check's module file is
// read and compiled here, on every call. Errors:
//   wasm module "/opt/p.wasm": open "/opt/p.wasm": no such file or directory
//   wasm module "/opt/p.wasm": ...          (unreadable file)
//   compile wasm module: ...                 (and the other errors of
//                                             exec::NewWASMRunner, unchanged)
//   snmp warn threshold: threshold spec "x": ...   (tested before crit)
//   snmp crit threshold: threshold spec "x": ...
//   engine: unhandled check spec type PassiveSpec
base::Result<std::shared_ptr<exec::Runner>> NewRunner(
    std::shared_ptr<const clock::Clock> clk, std::shared_ptr<const exec::HTTPClient> http_client,
    std::shared_ptr<exec::Diagnostics> diag, const config::CheckSpec& spec, absl::Duration timeout);

// A factory that builds every runner with NewRunner over its clock, client
// and diagnostics; the object and the zone are not used.
std::unique_ptr<RunnerFactory> NewLocalRunnerFactory(
    std::shared_ptr<const clock::Clock> clk, std::shared_ptr<const exec::HTTPClient> http_client,
    std::shared_ptr<exec::Diagnostics> diag);

// The work request that a remote runner dispatches for one object: the
// spec's wire form (config::EncodeSpec) as type and params, the time-out,
// the zone, reply_to "orvel.results." + engine_id and an empty id, which
// the dispatcher fills on every dispatch. Error (a PassiveSpec, which runs
// nowhere):
//   engine: remote runner factory: object web1/x: config: encode spec: ...
base::Result<work::Request> RemoteRequest(const state::ObjectID& id, const config::CheckSpec& spec,
                                          absl::Duration timeout, std::string_view zone,
                                          std::string_view engine_id);

// A factory whose runners dispatch RemoteRequest through d (work::NewRunner)
// and wait for the worker's result.
std::unique_ptr<RunnerFactory> NewRemoteRunnerFactory(std::shared_ptr<work::Dispatcher> d,
                                                      std::string engine_id);

}  // namespace orvel::engine
