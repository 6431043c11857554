#pragma once
// The engine process (-target all and -target engine): opens the stores,
// builds every component, registers the long-running ones with a supervisor
// in a fixed order, runs the engine loop on the calling thread, and stops
// and closes everything in a fixed order when the loop ends. "all" runs
// every check in the process; "engine" hands them to workers over the work
// queue.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audit/log.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "cmd/orvel/role_metrics.h"
#include "cmd/orvel/wiring.h"
#include "config/config.h"
#include "config/store.h"
#include "coordination/kv.h"
#include "datasource/registry.h"
#include "engine/assembly.h"
#include "engine/loop.h"
#include "engine/ports.h"
#include "engine/reload_message.h"
#include "engine/replay_seed.h"
#include "engine/snapshotter.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "exec/concurrency.h"
#include "exec/http_probe.h"
#include "exec/legacy_runner.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "internal/appconfig/appconfig.h"
#include "internal/eventdump/eventdump.h"
#include "internal/lifecycle/supervisor.h"
#include "projection/object.h"
#include "projection/projection.h"
#include "projection/table.h"
#include "queue/queue.h"
#include "state/objects.h"
#include "work/dispatcher.h"

namespace orvel::cmd {

// Runs the engine composition until ctx is cancelled (then ok after an
// orderly stop) or a service dies ("main: service died: <name>: <error>",
// joined after the loop's own error). A failing step ends it at once with
// that step's error.
base::Status RunEngine(const base::Context& ctx, const base::log::Logger& logger,
                       const appconfig::Config& cfg);

struct ExecutionWiring {
  std::shared_ptr<engine::RunnerFactory> factory;
  std::shared_ptr<work::Dispatcher> dispatcher;  // "engine" only
  std::shared_ptr<queue::Queue> queue;           // "engine" only
};

// "all": the local runner factory. "engine": the work queue of -queue, the
// dispatcher over it (JSON codecs, -engine-id, a grace of 5 s) and the
// remote runner factory. Logs "execution wired" (target; queue and engine_id
// for "engine"). Errors: "main: execution wiring: <cause>" when the queue
// cannot be opened, "main: execution wiring: unsupported target "ui"".
base::Result<ExecutionWiring> NewExecutionWiring(std::shared_ptr<const clock::Clock> clk,
                                                 std::shared_ptr<const exec::HTTPClient> http,
                                                 std::shared_ptr<exec::Diagnostics> diag,
                                                 std::shared_ptr<work::Observer> observer,
                                                 const base::log::Logger& logger,
                                                 const appconfig::Config& cfg);

// The checks' runtime: the pool, the watch that sizes its global limit and
// the loop's executor over both. The executor and the watch use the pool:
// it outlives them, and is closed after the loop has stopped.
struct EngineRuntime {
  std::unique_ptr<exec::Pool> pool;
  std::shared_ptr<exec::ConcurrencyWatch> concurrency;  // the service "concurrency-watch"
  std::shared_ptr<engine::Executor> executor;
  exec::ConcurrencySizing sizing;
  double offered = 0;  // checks per second the configuration asks for
  int global_limit = 0;
};

// With -global-concurrency the global limit is that; without it the limit
// follows the work (sizing.adaptive), starting from what assembly's rate
// asks for, never above the ceiling of this process. Logs "runtime wired".
// Error: "main: runtime: <cause>" when the pool refuses its limits.
base::Result<EngineRuntime> NewEngineRuntime(const engine::Assembly& assembly,
                                             std::shared_ptr<const clock::Clock> clk,
                                             const base::log::Logger& logger,
                                             metrics::ExecMetrics& exec_obs,
                                             const appconfig::Config& cfg);

// Where the loop's decisions go, and the service ("commit") that writes
// them.
struct EngineCommitter {
  std::shared_ptr<engine::Committer> committer;
  std::shared_ptr<lifecycle::Service> service;
};

// -commit batched: a commit::Batched of -commit-batch and -commit-linger,
// which writes through an outage of at most -nats-outage-limit on a shared
// log only; its service writes. -commit sync: a commit::Sync, which writes
// on the loop's thread as it submits; its service only waits.
EngineCommitter NewEngineCommitter(eventlog::Log& log, metrics::CommitMetrics& commit_obs,
                                   std::shared_ptr<const clock::Clock> clk,
                                   const appconfig::Config& cfg);

// When the check_executed retention is positive and shorter than the
// longest freshness threshold of the passive objects (the first in passive
// order on a tie), warns "check_executed retention is shorter than the
// longest freshness_threshold; ..." with retention, freshness_threshold and
// object.
void WarnRetentionShorterThanFreshness(const eventlog::Retention& retention,
                                       const state::Objects& objects,
                                       const base::log::Logger& logger);

// Appends one config_reloaded event (added objects, nothing removed,
// changed or unchanged, at, generation) stamped with epoch and writer.
// Error: "record boot generation: <cause>".
base::Status RecordBootGeneration(const base::Context& ctx, eventlog::Log& log, int64_t added,
                                  const std::string& generation, uint64_t epoch,
                                  const std::string& writer, base::Time at);

// A component whose RunLoop takes a const context, as a service; t must
// outlive it unless shared.
template <class T>
class ServiceOf final : public lifecycle::Service {
 public:
  explicit ServiceOf(T& t) : t_(t) {}
  // Shares t for as long as the service lives.
  explicit ServiceOf(std::shared_ptr<T> t) : owned_(std::move(t)), t_(*owned_) {}
  base::Status RunLoop(base::Context ctx) override { return t_.RunLoop(ctx); }

 private:
  const std::shared_ptr<T> owned_;
  T& t_;
};

// A follower of the log run as a service; a drainer for the barrier
// exactly when drains is set.
class FollowerService : public lifecycle::Service {
 public:
  explicit FollowerService(std::unique_ptr<eventlog::Follower> f) : f_(std::move(f)) {}
  base::Status RunLoop(base::Context ctx) override { return f_->RunLoop(ctx); }
  uint64_t Applied() const { return f_->AppliedSeq(); }

 private:
  const std::unique_ptr<eventlog::Follower> f_;
};

class DrainingFollower final : public FollowerService, public lifecycle::Drainer {
 public:
  using FollowerService::FollowerService;
  uint64_t AppliedSeq() const override { return Applied(); }
};

struct EventDump {
  std::unique_ptr<eventdump::File> file;
  std::unique_ptr<eventdump::Dumper> dumper;
  std::unique_ptr<eventlog::FollowerObserver> observer;
  std::unique_ptr<DrainingFollower> follower;
};

// With an empty path logs "event dump disabled" and gives null. Otherwise
// opens (truncates) path and logs "event dump writing" (path); the follower
// reads the log from its first event and waits at its end. Error: "main:
// events-out: <cause>".
base::Result<std::unique_ptr<EventDump>> NewEventDump(
    const std::string& path, eventlog::Log& log,
    std::shared_ptr<metrics::EventlogMetrics> followers, const base::log::Logger& logger);

// The replay seed and the snapshotter that keeps the next snapshot.
struct EngineReplay {
  engine::ReplaySeed seed;
  uint64_t seed_seq = 0;  // the last event the seed holds
  std::unique_ptr<engine::Snapshotter> snapshotter;
  std::unique_ptr<lifecycle::Service> service;  // the service "snapshotter"
  std::unique_ptr<eventlog::FollowerObserver> observer;
  std::unique_ptr<DrainingFollower> follower;  // the service "snapshot-follower"
};

// Replays log (its snapshot, then the events after it) into the seed,
// uninterrupted; logs "event log replayed" (objects, max_epoch). Then runs
// under sup the snapshotter, which saves a snapshot every 50 000 events or
// five minutes and once more when it stops, and its follower from the
// seed's seq, the lag collector's "snapshot". The caller keeps the result
// until sup has stopped. Errors: those of engine::Replay.
base::Result<std::unique_ptr<EngineReplay>> ReplayAndSnapshot(
    lifecycle::Supervisor& sup, const Metrics& m, eventlog::Log& log, graph::Reachability& reach,
    std::shared_ptr<const clock::Clock> clk, const base::log::Logger& logger,
    const std::shared_ptr<metrics::EngineMetrics>& engine_obs,
    std::shared_ptr<metrics::EventlogMetrics> followers);

// The status projection that the listener and the snapshot at stop read,
// and the follower that feeds it from the log.
struct StatusProjection {
  std::shared_ptr<projection::Table> table;
  std::shared_ptr<projection::Projection> projection;
  std::unique_ptr<eventlog::FollowerObserver> observer;
  std::unique_ptr<DrainingFollower> follower;  // the service "ui-projection"
};

// Null without -listen and -snapshot-out, which are its only readers.
// Otherwise the table holds rows and program (the replay seed's), its
// objects collector is registered with m.registry, and the follower reads
// log after seed_seq; it runs under sup as "ui-projection" and is the lag
// collector's "ui". The caller keeps the result until sup has stopped.
std::unique_ptr<StatusProjection> NewStatusProjection(
    lifecycle::Supervisor& sup, const Metrics& m, eventlog::Log& log,
    std::vector<projection::Object> rows, const projection::Program& program, uint64_t seed_seq,
    std::shared_ptr<metrics::EventlogMetrics> followers, const appconfig::Config& cfg);

// Runs loop on the calling thread under a child of ctx, while another
// thread waits in WaitUntilStopped: a service of sup that dies cancels the
// loop as ctx's end does. Logs "loop starting" and "loop stopped". Returns
// once both have ended: the loop's result joined with the death, if any
// ("main: service died: <name>: <error>").
base::Status RunLoopUntilStopped(const base::Context& ctx, engine::Loop& loop,
                                 lifecycle::Supervisor& sup, const base::log::Logger& logger);

// What the engine closes once its supervisor has stopped, in this order;
// a null member was never opened.
struct EngineStores {
  eventlog::Log* log = nullptr;
  audit::Log* audit = nullptr;
  coordination::KV* coordination = nullptr;
  datasource::Registry* datasources = nullptr;
  queue::Queue* work = nullptr;    // "engine" only
  queue::Queue* cmdbus = nullptr;  // with a command bus
  eventdump::File* events_file = nullptr;
  exec::Pool* pool = nullptr;
};

// Closes stores in order; a close that fails is logged, and only the event
// log's decides the result: result itself when it closed, else "main:
// close: <cause>", or "main: run: <result>; close: <cause>" (wrapping
// result) when the run failed too. log, audit, coordination, datasources
// and pool are needed.
base::Status CloseEngine(const base::Status& result, const base::log::Logger& logger,
                         const EngineStores& stores);

}  // namespace orvel::cmd
