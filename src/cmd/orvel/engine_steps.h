#pragma once
// The steps of the engine composition that join the parts of the other
// wiring files: the command inputs, membership, the command bus, the loop's
// followers, the reload chain, the loop, the HTTP server, the storage
// upkeep and the stop. Each step registers what it starts with the
// supervisor it is given, in the order the README lists; the caller keeps
// what a step gives until that supervisor has stopped.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audit/log.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "cmd/orvel/command_merge.h"
#include "cmd/orvel/compaction.h"
#include "cmd/orvel/engine_role.h"
#include "cmd/orvel/eventhandler_wiring.h"
#include "cmd/orvel/livestatus_wiring.h"
#include "cmd/orvel/membership.h"
#include "cmd/orvel/notifier_wiring.h"
#include "cmd/orvel/reload_wiring.h"
#include "cmd/orvel/role_metrics.h"
#include "cmd/orvel/sinks.h"
#include "cmd/orvel/wiring.h"
#include "command/command.h"
#include "config/config.h"
#include "config/store.h"
#include "datasource/registry.h"
#include "engine/assembly.h"
#include "engine/loop.h"
#include "engine/ports.h"
#include "engine/reload_message.h"
#include "engine/replay_seed.h"
#include "engine/tail.h"
#include "eventlog/log.h"
#include "eventlog/store_watch.h"
#include "exec/concurrency.h"
#include "exec/legacy_runner.h"
#include "graph/graph.h"
#include "ident/ident.h"
#include "internal/appconfig/appconfig.h"
#include "internal/extcmd/intake.h"
#include "internal/lifecycle/supervisor.h"
#include "internal/reload/reload.h"
#include "platform/http/http.h"
#include "projection/projection.h"
#include "state/check_result.h"

namespace orvel::cmd {

// The ways commands and passive results take to the loop.
struct CommandInputs {
  // The API's and Livestatus's commands, unbuffered: each call waits until
  // the loop takes its command.
  base::Chan<command::Request> api{0};
  // The command pipe's passive results, straight to the loop, in batches.
  base::Chan<std::vector<state::CheckResult>> passive{0};
  // What the loop reads: api itself, or with a pipe the merge of api and
  // the pipe's other commands.
  base::Chan<command::Request> loop{0};
  std::unique_ptr<ident::Random> pipe_ids;
  std::unique_ptr<extcmd::PassiveIngestService> ingest;
  std::unique_ptr<lifecycle::Service> ingest_service;  // "passive-ingest"
  std::unique_ptr<CommandMerge> merge;                 // "command-merge"
};

// Without -command-file the loop reads the API's channel. With it, runs
// under sup "passive-ingest", which reads the pipe (answering to audit,
// which must outlive it), then "command-merge".
std::unique_ptr<CommandInputs> NewCommandInputs(lifecycle::Supervisor& sup,
                                                std::shared_ptr<const clock::Clock> clk,
                                                const base::log::Logger& logger, audit::Log& audit,
                                                const appconfig::Config& cfg);

// NewMembershipWiring for -engine-id with the engine's membership
// ownership, uninterrupted; then runs under sup "membership-watch" and
// "membership", so that the heartbeat stops before the watch. Errors: those
// of NewMembershipWiring, unchanged, with nothing registered.
base::Result<std::unique_ptr<MembershipWiring>> StartMembership(
    lifecycle::Supervisor& sup, std::shared_ptr<const clock::Clock> clk,
    std::shared_ptr<coordination::HeartbeatObserver> heartbeats, base::log::Logger logger,
    const appconfig::Config& cfg, uint64_t above_epoch);

// The command bus and what the loop needs of it.
struct EngineBus {
  CmdbusWiring wiring;
  std::vector<std::unique_ptr<lifecycle::Service>> services;
  // The loop's forwarder and the bus's two command channels; none without
  // a bus.
  std::vector<engine::Option> loop_options;
};

// NewCmdbusWiring; with a bus runs under sup "cmdbus-answers", "cmdbus" and
// "cmdbus-ingress", so that the answers stop after the two whose commands
// they answer. Errors: those of NewCmdbusWiring, unchanged, with nothing
// registered.
base::Result<std::unique_ptr<EngineBus>> StartCommandBus(lifecycle::Supervisor& sup,
                                                         base::log::Logger logger,
                                                         std::shared_ptr<cmdbus::Observer> observer,
                                                         const appconfig::Config& cfg);

struct LoopFollowersParts {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<const clock::Clock> clk;
  std::shared_ptr<exec::Diagnostics> diag;
  eventlog::Log* log = nullptr;
  base::log::Logger logger;
  std::shared_ptr<const RoleMetrics> metrics;
  const appconfig::Config* settings = nullptr;
  const engine::ReplaySeed* seed = nullptr;
  uint64_t seed_seq = 0;
  // The loop's ownership as the notifier and the handlers ask it.
  std::shared_ptr<EngineOwnership> ownership;
};

// What follows the log beside the loop and acts on its decisions.
struct LoopFollowers {
  std::unique_ptr<engine::Tail> tail;
  std::unique_ptr<FollowerService> tail_follower;  // "engine-tail"
  std::unique_ptr<Notifications> notifications;    // null without policies
  EventHandlers handlers;
  // The notifier consumer of this process, or null.
  NotifierConsumer* Embedded() const {
    return notifications ? notifications->consumer.get() : nullptr;
  }
};

// Runs under sup "engine-tail" from the seed's seq (no drainer: its one
// reader, the loop, has returned before the drain), then NewNotifications
// with the notifier's services when it delivers here, then NewEventHandlers
// with "eventhandler" and "eventhandler-follower"; the followers are the
// lag collector's "notifier" and "eventhandler". Errors: those of
// NewNotifications, unchanged, with nothing registered.
base::Result<std::unique_ptr<LoopFollowers>> StartLoopFollowers(lifecycle::Supervisor& sup,
                                                                const Metrics& m,
                                                                const LoopFollowersParts& parts);

struct ReloadChainParts {
  const appconfig::Config* settings = nullptr;
  std::shared_ptr<const config::Config> config;  // of the start
  base::Chan<reload::HangUp> hangups{1};
  // The runner factory and the concurrency watch of the process: a reload
  // assembles with the first and tells the second its new rate.
  std::shared_ptr<engine::RunnerFactory> factory;
  std::shared_ptr<exec::ConcurrencyWatch> concurrency;
  std::shared_ptr<eventlog::Log> log;
  std::shared_ptr<const clock::Clock> clk;
  base::log::Logger logger;
  std::shared_ptr<const RoleMetrics> metrics;
  // Livestatus's read model starts from the seed and takes its commands
  // to the loop with the API's.
  const engine::ReplaySeed* seed = nullptr;
  base::Chan<command::Request> commands{0};
  audit::Log* audit = nullptr;
  // The stages of this process; null where there is none.
  NotifierConsumer* notifier = nullptr;
  eventhandler::Consumer* handlers = nullptr;
  std::map<std::string, config::SinkSpec> sinks;  // the selection of the start
  std::shared_ptr<EngineOwnership> ownership;
};

// The chain that carries each reload from the hang-up to the loop.
struct ReloadChain {
  std::shared_ptr<reload::Service> service;  // "config-reload"
  std::shared_ptr<config::Store> store;      // the API's
  std::unique_ptr<StoreReloadSink> store_sink;
  std::unique_ptr<ident::Random> livestatus_ids;
  std::unique_ptr<LivestatusWiring> livestatus;  // with a Livestatus address
  std::unique_ptr<NotifierConfigSink> notifier_sink;
  std::unique_ptr<EventHandlerReloadSink> handler_sink;
  std::vector<std::unique_ptr<ReloadTee>> tees;
  std::unique_ptr<SinkWiring> sinks;
  // The last link, which the loop reads; unbuffered.
  base::Chan<engine::Reload> loop{0};
};

// Runs under sup, each stage taking a reload only from the one before:
// "config-reload", "api-config-tee", with -livestatus-listen or
// -livestatus-socket Livestatus's four services, "notifier-config-tee" and
// "eventhandler-config-tee" where those stages exist, "sink-config-tee";
// then the loop. The lag collector is m's.
std::unique_ptr<ReloadChain> NewReloadChain(lifecycle::Supervisor& sup, const Metrics& m,
                                            ReloadChainParts parts);

struct EngineLoopParts {
  std::shared_ptr<const clock::Clock> clk;
  std::shared_ptr<const config::Config> config;
  engine::Assembly* assembly = nullptr;  // its check kinds move into the loop
  std::shared_ptr<engine::Executor> executor;
  std::shared_ptr<graph::Reachability> reach;
  engine::ReplaySeed seed;
  std::string generation;
  base::log::Logger logger;
  std::shared_ptr<metrics::EngineMetrics> observer;
  const MembershipWiring* membership = nullptr;
  const CommandInputs* inputs = nullptr;
  const EngineBus* bus = nullptr;
  const LoopFollowers* followers = nullptr;
  base::Chan<engine::Reload> reloads{0};
};

struct EngineLoop {
  std::unique_ptr<engine::Loop> loop;
  std::unique_ptr<lifecycle::Drainer> drainer;  // the lag collector's "engine"
};

// The loop over every part, committing through commit; registers it with
// the lag collector as "engine" and runs commit.service under sup as
// "commit". Under a watchdog the loop's own turns notify it, at most every
// quarter of its interval.
std::unique_ptr<EngineLoop> NewEngineLoop(lifecycle::Supervisor& sup, const Metrics& m,
                                          const EngineCommitter& commit, EngineLoopParts parts);

struct EngineHTTPParts {
  const appconfig::Config* settings = nullptr;
  // Null without a status projection: then no API is served.
  std::shared_ptr<projection::Projection> status;
  std::shared_ptr<config::Store> store;
  std::shared_ptr<reload::Service> reload;
  std::shared_ptr<audit::Log> audit;
  base::Chan<command::Request> commands{0};
  std::shared_ptr<const clock::Clock> clk;
  base::log::Logger logger;
  // What "/healthz" asks; either may be null.
  eventlog::StorageWatch* storage = nullptr;
  std::shared_ptr<const sink::Health> sinks;
};

struct EngineHTTP {
  // Closed by the role after its supervisor stopped.
  std::shared_ptr<datasource::Registry> datasources;
  std::shared_ptr<platform::http::Handler> root;
  std::unique_ptr<lifecycle::Service> server;  // "ui-server"; null without -listen
};

// The root handler of "/metrics" (m's registry), "/healthz" (failing while
// the storage changed under the log or a sink is refused, one problem per
// line) and, with a status projection, the API; served on -listen under sup
// as "ui-server". Warns of an open listener and of the profiling pages.
// Errors: those of the API and root handlers, unchanged, with nothing
// registered.
base::Result<std::unique_ptr<EngineHTTP>> ServeEngine(lifecycle::Supervisor& sup, const Metrics& m,
                                                      EngineHTTPParts parts);

// The embedded store's upkeep.
struct StorageUpkeep {
  std::unique_ptr<eventlog::StorageWatchService> watch;
  std::unique_ptr<lifecycle::Service> watch_service;  // "store-watch"
  std::unique_ptr<CompactionService> compaction;      // "compaction"
};

// "store-watch" when the log's storage is watched, then "compaction" when
// it compacts in passes, every -compaction-interval with -retain's
// retention; nothing for a log that does neither.
std::unique_ptr<StorageUpkeep> StartStorageUpkeep(lifecycle::Supervisor& sup,
                                                  const EventLog& opened,
                                                  const std::shared_ptr<const clock::Clock>& clk,
                                                  const base::log::Logger& logger,
                                                  const appconfig::Config& cfg);

// Stops sup within -shutdown-drain-timeout against log's tip (a failure is
// logged, "supervisor stop"); a service that did not stop ends the process
// at once with code 1, since closing what it uses under it would be worse.
// Then takes the engine's followers off m's lag collector and, with
// -snapshot-out, writes status's table there (a failure is logged).
void StopEngine(lifecycle::Supervisor& sup, eventlog::Log& log, const Metrics& m,
                const StatusProjection* status, const base::Status& result,
                const base::log::Logger& logger, const appconfig::Config& cfg);

}  // namespace orvel::cmd
