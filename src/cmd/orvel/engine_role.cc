#include "cmd/orvel/engine_role.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"
#include "cmd/orvel/api_wiring.h"
#include "cmd/orvel/command_merge.h"
#include "cmd/orvel/compaction.h"
#include "cmd/orvel/datasource_builder.h"
#include "cmd/orvel/entry.h"
#include "cmd/orvel/eventhandler_wiring.h"
#include "cmd/orvel/livestatus_wiring.h"
#include "cmd/orvel/membership.h"
#include "cmd/orvel/migrate.h"
#include "cmd/orvel/notifier_wiring.h"
#include "cmd/orvel/reload_wiring.h"
#include "cmd/orvel/root_handler.h"
#include "cmd/orvel/serve.h"
#include "cmd/orvel/service_notify.h"
#include "cmd/orvel/signals.h"
#include "cmd/orvel/sinks.h"
#include "cmd/orvel/status_snapshot.h"
#include "cmd/orvel/wiring.h"
#include "commit/commit.h"
#include "config/generation.h"
#include "datasource/registry.h"
#include "engine/assembly.h"
#include "engine/loop.h"
#include "engine/ownership.h"
#include "engine/replay.h"
#include "engine/runners.h"
#include "engine/snapshotter.h"
#include "engine/tail.h"
#include "exec/concurrency.h"
#include "exec/executor.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "ident/ident.h"
#include "internal/extcmd/intake.h"
#include "internal/extcmd/reader.h"
#include "internal/metrics/collectors.h"
#include "internal/metrics/registry.h"
#include "platform/nats/location.h"
#include "projection/projection.h"
#include "projection/table.h"
#include "sched/sched.h"
#include "work/wire.h"

namespace orvel::cmd {
namespace {

using SelectedSinks = std::map<std::string, config::SinkSpec>;

constexpr absl::Duration kDispatchGrace = absl::Seconds(5);
constexpr uint64_t kSnapshotEvery = 50'000;
constexpr absl::Duration kSnapshotInterval = absl::Minutes(5);

// A component whose RunLoop takes a const context, as a service.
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

class SnapshotterService final : public lifecycle::Service, public lifecycle::Drainer {
 public:
  explicit SnapshotterService(engine::Snapshotter& s) : s_(s) {}
  base::Status RunLoop(base::Context ctx) override { return s_.RunLoop(ctx); }
  uint64_t AppliedSeq() const override { return s_.AppliedSeq(); }

 private:
  engine::Snapshotter& s_;
};

// The loop as a lag-collector follower.
class LoopDrainer final : public lifecycle::Drainer {
 public:
  explicit LoopDrainer(const engine::Loop& loop) : loop_(loop) {}
  uint64_t AppliedSeq() const override { return loop_.AppliedSeq(); }

 private:
  const engine::Loop& loop_;
};

// "/healthz" fails once the log's storage has changed under it, and while a
// sink is misconfigured or unreachable; the answer lists every problem, one
// per line.
std::function<base::Status()> EngineHealth(eventlog::StorageWatch* watch,
                                           std::shared_ptr<const sink::Health> sinks) {
  return [watch, sinks = std::move(sinks)]() -> base::Status {
    std::vector<std::string> problems;
    if (watch != nullptr) {
      if (base::Status st = watch->CheckStorage(); !st.ok()) problems.push_back(st.error().Text());
    }
    if (sinks != nullptr) {
      for (std::string& p : SinkHealthProblems(*sinks)) problems.push_back(std::move(p));
    }
    if (problems.empty()) return base::OkStatus();
    return base::Error(absl::StrJoin(problems, "\n"));
  };
}

// A close at the end fails only into the log.
void LogFailure(base::log::Logger& logger, std::string_view failure, const base::Status& st) {
  if (!st.ok()) logger.Error(failure, {{"error", st}});
}

}  // namespace

base::Result<ExecutionWiring> NewExecutionWiring(std::shared_ptr<const clock::Clock> clk,
                                                 std::shared_ptr<const exec::HTTPClient> http,
                                                 std::shared_ptr<exec::Diagnostics> diag,
                                                 std::shared_ptr<work::Observer> observer,
                                                 base::log::Logger logger,
                                                 const appconfig::Config& cfg) {
  ExecutionWiring w;
  const std::string target(appconfig::TargetName(cfg.target));
  if (cfg.target == appconfig::Target::kAll) {
    w.factory = engine::NewLocalRunnerFactory(std::move(clk), std::move(http), std::move(diag));
    logger.Info("execution wired", {{"target", target}});
    return w;
  }
  if (cfg.target != appconfig::Target::kEngine) {
    return base::Error(
        absl::StrFormat("main: execution wiring: unsupported target %s", base::Quote(target)));
  }
  base::Result<std::unique_ptr<queue::Queue>> q =
      queue::NewQueue(cfg.queue_url, logger, cfg.nats_replicas);
  if (!q.ok()) return base::Wrap(q.error(), "main: execution wiring");
  w.queue = std::move(q).value();
  w.dispatcher = work::NewDispatcher(w.queue, work::NewJSONRequestCodec(),
                                     work::NewJSONResultCodec(), cfg.engine_id, kDispatchGrace,
                                     std::move(clk), std::move(observer), logger);
  w.factory = engine::NewRemoteRunnerFactory(w.dispatcher, cfg.engine_id);
  logger.Info("execution wired", {{"target", target},
                                  {"queue", nats::MaskLocation(cfg.queue_url)},
                                  {"engine_id", cfg.engine_id}});
  return w;
}

void WarnRetentionShorterThanFreshness(const eventlog::Retention& retention,
                                       const state::Objects& objects, base::log::Logger logger) {
  if (retention.check_executed <= absl::ZeroDuration()) return;
  std::optional<state::ObjectID> longest;
  absl::Duration threshold;
  for (const state::ObjectID& id : objects.PassiveIDs()) {
    std::optional<state::Freshness> f = objects.Freshness(id);
    if (!f) continue;
    if (!longest || f->threshold > threshold) {
      longest = id;
      threshold = f->threshold;
    }
  }
  if (!longest || retention.check_executed >= threshold) return;
  logger.Warn(
      "check_executed retention is shorter than the longest freshness_threshold; after a restart "
      "a passive object with no retained result falls back to measuring freshness from process "
      "start",
      {{"retention", base::FormatDuration(retention.check_executed)},
       {"freshness_threshold", base::FormatDuration(threshold)},
       {"object", longest->String()}});
}

base::Status RecordBootGeneration(const base::Context& ctx, eventlog::Log& log, int64_t added,
                                  const std::string& generation, uint64_t epoch,
                                  const std::string& writer, base::Time at) {
  base::Status st = log.Append(ctx, eventlog::Stamp{.epoch = epoch, .writer = writer},
                               {eventlog::NewConfigReloaded(added, 0, 0, 0, at, generation)});
  if (!st.ok()) return base::Wrap(st, "record boot generation");
  return base::OkStatus();
}

base::Result<std::unique_ptr<EventDump>> NewEventDump(
    const std::string& path, eventlog::Log& log,
    std::shared_ptr<metrics::EventlogMetrics> followers, base::log::Logger logger) {
  if (path.empty()) {
    logger.Debug("event dump disabled");
    return std::unique_ptr<EventDump>();
  }
  base::Result<std::unique_ptr<eventdump::File>> file = eventdump::OpenFile(path);
  if (!file.ok()) return base::Wrap(file.error(), "main: events-out");
  logger.Info("event dump writing", {{"path", path}});
  auto d = std::make_unique<EventDump>();
  d->file = std::move(file).value();
  d->dumper = eventdump::NewDumper(*d->file);
  d->observer = metrics::NewFollowerObserver("eventdump", std::move(followers));
  d->follower = std::make_unique<DrainingFollower>(eventlog::NewFollower(
      log, {.seq = 0, .follow = true}, *d->dumper, {eventlog::WithFollowerObserver(*d->observer)}));
  return d;
}

base::Result<EngineRuntime> NewEngineRuntime(const engine::Assembly& assembly,
                                             std::shared_ptr<const clock::Clock> clk,
                                             base::log::Logger logger,
                                             metrics::ExecMetrics& exec_obs,
                                             const appconfig::Config& cfg) {
  EngineRuntime r;
  r.sizing = {.adaptive = cfg.global_concurrency == 0, .ceiling = exec::ConcurrencyCeilingHere()};
  r.offered = engine::ChecksPerSecond(assembly);
  r.global_limit = r.sizing.adaptive
                       ? exec::SizeGlobalLimit({.checks_per_second = r.offered}, r.sizing.ceiling)
                       : cfg.global_concurrency;
  base::Result<std::unique_ptr<exec::Pool>> pool =
      exec::NewPool(cfg.host_concurrency, r.global_limit,
                    r.sizing.adaptive ? std::max(r.sizing.ceiling, r.global_limit) : 0);
  if (!pool.ok()) return base::Wrap(pool.error(), "main: runtime");
  r.pool = std::move(pool).value();
  r.concurrency = exec::NewConcurrencyWatch(*r.pool, std::move(clk), logger, exec_obs, r.sizing);
  r.concurrency->SetOffered(r.offered);
  r.executor = engine::AdaptExecutor(exec::NewExecutor(*r.pool, assembly.runners, logger));
  logger.Debug("runtime wired", {{"global_concurrency", r.global_limit},
                                 {"adaptive", r.sizing.adaptive},
                                 {"ceiling", r.sizing.ceiling},
                                 {"checks_per_second", r.offered},
                                 {"host_concurrency", cfg.host_concurrency}});
  return r;
}

EngineCommitter NewEngineCommitter(eventlog::Log& log, metrics::CommitMetrics& commit_obs,
                                   std::shared_ptr<const clock::Clock> clk,
                                   const appconfig::Config& cfg) {
  if (cfg.commit == appconfig::Commit::kBatched) {
    // Only a shared log's writes are idempotent, so only there is a failed
    // batch written again through an outage.
    commit::Outage outage;
    if (log.Durability().shared) outage.limit = cfg.nats_outage_limit;
    std::shared_ptr<commit::Batched<engine::Decision>> c = commit::NewBatched<engine::Decision>(
        log, commit_obs, std::move(clk), static_cast<size_t>(cfg.commit_batch), cfg.commit_linger,
        outage);
    return {.committer = engine::AdaptCommitter(c),
            .service = std::make_shared<ServiceOf<commit::Batched<engine::Decision>>>(c)};
  }
  std::shared_ptr<commit::Sync<engine::Decision>> c =
      commit::NewSync<engine::Decision>(log, commit_obs);
  return {.committer = engine::AdaptCommitter(c),
          .service = std::make_shared<ServiceOf<commit::Sync<engine::Decision>>>(c)};
}

std::unique_ptr<StatusProjection> NewStatusProjection(
    lifecycle::Supervisor& sup, const Metrics& m, eventlog::Log& log,
    std::vector<projection::Object> rows, const projection::Program& program, uint64_t seed_seq,
    std::shared_ptr<metrics::EventlogMetrics> followers, const appconfig::Config& cfg) {
  if (cfg.listen_addr.empty() && cfg.snapshot_out.empty()) return nullptr;
  auto p = std::make_unique<StatusProjection>();
  p->table = projection::NewTable();
  p->table->Restore(std::move(rows));
  p->table->RestoreProgram(program);
  p->projection = projection::NewProjection(p->table);
  m.registry->MustRegister(metrics::NewObjectsCollector(p->table));
  p->observer = metrics::NewFollowerObserver("ui", std::move(followers));
  p->follower = std::make_unique<DrainingFollower>(
      eventlog::NewFollower(log, {.seq = seed_seq, .follow = true}, *p->projection,
                            {eventlog::WithFollowerObserver(*p->observer)}));
  sup.Add("ui-projection", *p->follower);
  m.lag->RegisterFollower("ui", *p->follower);
  return p;
}

base::Status CloseEngine(const base::Status& result, base::log::Logger logger,
                         const EngineStores& stores) {
  logger.Info("closing event log");
  base::Status log_closed = stores.log->Close();
  if (!log_closed.ok()) logger.Error("event log close", {{"error", log_closed}});
  logger.Info("closing audit log");
  LogFailure(logger, "audit log close", stores.audit->Close());
  logger.Info("closing coordination store");
  LogFailure(logger, "coordination store close", stores.coordination->Close());
  LogFailure(logger, "datasource registry close", stores.datasources->Close());
  if (stores.work != nullptr) {
    logger.Info("closing work queue");
    LogFailure(logger, "work queue close", stores.work->Close());
  }
  if (stores.cmdbus != nullptr) {
    logger.Info("closing cmdbus queue");
    LogFailure(logger, "cmdbus queue close", stores.cmdbus->Close());
  }
  if (stores.events_file != nullptr) {
    logger.Info("closing events file");
    LogFailure(logger, "events file close", stores.events_file->Close());
  }
  stores.pool->Close();

  if (!log_closed.ok()) {
    if (!result.ok()) {
      return base::Error::Wrapping(absl::StrCat("main: run: ", result.error().Text(),
                                                "; close: ", log_closed.error().Text()),
                                   {result.error()});
    }
    return base::Wrap(log_closed, "main: close");
  }
  return result;
}

base::Status RunLoopUntilStopped(const base::Context& ctx, engine::Loop& loop,
                                 lifecycle::Supervisor& sup, base::log::Logger logger) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  base::Chan<base::Status> waited(1);
  std::thread waiter([&, run_ctx = run_ctx, cancel = cancel] {
    waited.TrySend(WaitUntilStopped(run_ctx, sup));
    cancel();
  });
  logger.Info("loop starting");
  base::Status loop_result = loop.Run(run_ctx);
  logger.Info("loop stopped", {{"error", loop_result}});
  cancel();
  waiter.join();
  return base::Join(loop_result, waited.TryRecv().value_or(base::OkStatus()));
}

base::Result<std::unique_ptr<EngineReplay>> ReplayAndSnapshot(
    lifecycle::Supervisor& sup, const Metrics& m, eventlog::Log& log, graph::Reachability& reach,
    std::shared_ptr<const clock::Clock> clk, base::log::Logger logger,
    std::shared_ptr<metrics::EngineMetrics> engine_obs,
    std::shared_ptr<metrics::EventlogMetrics> followers) {
  logger.Debug("replaying event log");
  // Not cut short by an interrupt: a half replay would be no seed.
  ORVEL_ASSIGN_OR_RETURN(engine::ReplaySeed seed, engine::Replay(base::Context::Background(), log,
                                                                 reach, logger, *engine_obs));
  logger.Info("event log replayed",
              {{"objects", seed.StateCount()}, {"max_epoch", seed.MaxEpoch()}});
  auto r = std::make_unique<EngineReplay>();
  r->seed_seq = seed.LastSeq();
  r->snapshotter =
      engine::NewSnapshotter(std::make_unique<engine::LogSnapshotStore>(log), clk, kSnapshotEvery,
                             kSnapshotInterval, logger, seed, *engine_obs);
  r->seed = std::move(seed);
  r->service = std::make_unique<SnapshotterService>(*r->snapshotter);
  sup.Add("snapshotter", *r->service);
  r->observer = metrics::NewFollowerObserver("snapshot", std::move(followers));
  r->follower = std::make_unique<DrainingFollower>(
      eventlog::NewFollower(log, {.seq = r->seed_seq, .follow = true}, *r->snapshotter,
                            {eventlog::WithFollowerObserver(*r->observer)}));
  sup.Add("snapshot-follower", *r->follower);
  m.lag->RegisterFollower("snapshot", *r->follower);
  return r;
}

base::Status RunEngine(const base::Context& ctx, base::log::Logger logger,
                       const appconfig::Config& cfg) {
  // Steps that must not be cut short by an interrupt during composition.
  const base::Context never = base::Context::Background();
  std::shared_ptr<const clock::Clock> clk = std::make_shared<clock::System>();

  // Event log and configuration.
  ORVEL_ASSIGN_OR_RETURN(EventLog opened, OpenEventLog(logger, cfg));
  const std::shared_ptr<eventlog::Log> shared_log(std::move(opened.log));
  eventlog::Log& log = *shared_log;
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const config::Config> conf,
                         LoadConfig(cfg.config_path, cfg.config_profile, logger));
  ORVEL_ASSIGN_OR_RETURN(SelectedSinks selected_sinks, NewSelectedSinks(conf->sinks, logger, cfg));

  // Shared values.
  std::shared_ptr<const exec::HTTPClient> http = exec::NewHTTPClient();
  std::shared_ptr<exec::Diagnostics> diag = exec::NewLogDiagnostics(logger, cfg.log_level);
  Metrics m = NewMetrics(log);
  std::shared_ptr<const RoleMetrics> obs = NewRoleMetrics(*m.registry);

  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<audit::Log> audit_made,
                         NewAuditLog(clk, logger, obs->audit, cfg));
  const std::shared_ptr<audit::Log> audit_log(std::move(audit_made));
  ORVEL_ASSIGN_OR_RETURN(ExecutionWiring execution,
                         NewExecutionWiring(clk, http, diag, obs->work, logger, cfg));

  ORVEL_ASSIGN_OR_RETURN(engine::Assembly assembly, engine::NewAssembly(*execution.factory, *conf));
  logger.Debug("runners built", {{"count", assembly.runners.size()},
                                 {"passive", assembly.objects->PassiveIDs().size()}});
  ORVEL_RETURN_IF_ERROR(CheckIngestionFeasible(*assembly.objects, cfg));
  WarnRetentionShorterThanFreshness(cfg.retention, *assembly.objects, logger);

  ORVEL_ASSIGN_OR_RETURN(EngineRuntime runtime,
                         NewEngineRuntime(assembly, clk, logger, *obs->exec, cfg));
  const std::shared_ptr<exec::ConcurrencyWatch> concurrency = runtime.concurrency;
  // The executor has its own copy of the runners.
  exec::Runners().swap(assembly.runners);
  auto reach = std::make_shared<graph::Reachability>(graph::NewReachability(conf->graph));
  // Hang-ups reach the reload service from here on.
  const base::Chan<reload::HangUp> hangups(1);
  HangUpSubscription hangup_subscription(hangups);
  // What the services use outlives the supervisor, whose end waits for
  // every service still running when a later step fails.
  std::vector<std::shared_ptr<void>> kept;
  auto keep = [&kept]<class T>(std::shared_ptr<T> p) -> T& {
    kept.push_back(p);
    return *p;
  };
  std::unique_ptr<lifecycle::Supervisor> sup = lifecycle::NewSupervisor(clk, logger);
  sup->Add("concurrency-watch",
           keep(std::make_shared<ServiceOf<exec::ConcurrencyWatch>>(keep(concurrency))));
  if (execution.dispatcher) {
    sup->Add("work-dispatcher",
             keep(std::make_shared<ServiceOf<work::Dispatcher>>(*execution.dispatcher)));
  }

  // Commands of the API (and Livestatus), unbuffered: each call waits until
  // the loop takes its command. With a command pipe, its passive results go
  // straight to the loop and its other commands join the API's through the
  // merge.
  const base::Chan<command::Request> api_commands(0);
  const base::Chan<state::CheckResult> passive(0);
  base::Chan<command::Request> local_commands = api_commands;
  if (!cfg.command_file.empty()) {
    ident::Random& pipe_ids = keep(std::make_shared<ident::Random>());
    const base::Chan<command::Request> pipe_commands(0);
    extcmd::PassiveIngestService& ingest = keep(std::shared_ptr<extcmd::PassiveIngestService>(
        extcmd::NewPassiveIngestService(extcmd::NewReader(cfg.command_file, pipe_ids, logger),
                                        passive, pipe_commands, clk, logger, *audit_log)));
    sup->Add("passive-ingest",
             keep(std::make_shared<ServiceOf<extcmd::PassiveIngestService>>(ingest)));
    local_commands = base::Chan<command::Request>(0);
    sup->Add("command-merge",
             keep(std::make_shared<CommandMerge>(pipe_commands, api_commands, local_commands)));
  }

  // Replay and snapshots.
  ORVEL_ASSIGN_OR_RETURN(
      std::shared_ptr<EngineReplay> replay,
      ReplayAndSnapshot(*sup, m, log, *reach, clk, logger, obs->engine, obs->eventlog));
  kept.push_back(replay);
  engine::ReplaySeed& seed = replay->seed;
  const uint64_t seed_seq = replay->seed_seq;

  // The engine joins the members and owns the objects rendezvous hashing
  // gives it among them, with an epoch above every one its log holds.
  ORVEL_ASSIGN_OR_RETURN(
      MembershipWiring membership_made,
      NewMembershipWiring(never, clk, obs->coordination, logger, cfg,
                          engine::NewMembershipOwnership(cfg.engine_id), seed.MaxEpoch()));
  MembershipWiring& membership =
      keep(std::make_shared<MembershipWiring>(std::move(membership_made)));
  sup->Add("membership-watch", *membership.forwarder);
  sup->Add("membership", *membership.heartbeat);
  const std::shared_ptr<engine::Ownership> ownership = membership.ownership;

  const std::string generation = config::Generation(conf.get());
  ORVEL_RETURN_IF_ERROR(
      RecordBootGeneration(never, log, static_cast<int64_t>(assembly.objects->IDs().size()),
                           generation, ownership->Epoch(), ownership->Writer(), clk->Now()));

  ORVEL_ASSIGN_OR_RETURN(CmdbusWiring bus_made, NewCmdbusWiring(logger, obs->cmdbus, cfg));
  CmdbusWiring& bus = keep(std::make_shared<CmdbusWiring>(std::move(bus_made)));
  if (bus.bus) {
    // Stopped after the two below, whose commands it answers.
    sup->Add("cmdbus-answers", keep(std::make_shared<ServiceOf<cmdbus::Answers>>(*bus.answers)));
    sup->Add("cmdbus", keep(std::make_shared<ServiceOf<cmdbus::Bus>>(*bus.bus)));
    sup->Add("cmdbus-ingress", keep(std::make_shared<ServiceOf<cmdbus::Ingress>>(*bus.ingress)));
  }

  // The tail's one reader, the loop, has returned before the drain barrier,
  // so the tail is no drainer: it would only wait out the whole deadline.
  engine::Tail& tail = keep(std::shared_ptr<engine::Tail>(engine::NewTail()));
  sup->Add("engine-tail", keep(std::make_shared<FollowerService>(eventlog::NewFollower(
                              log, {.seq = seed_seq, .follow = true}, tail))));

  // One view of the loop's ownership for the notifier, handlers and sinks.
  const auto engine_owns = std::make_shared<EngineOwnership>(ownership);

  // Notifications: without policies nothing; with -notify-delivery external
  // the requester alone, since notifier processes deliver.
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<Notifications> notes,
                         NewNotifications(*conf, httpclient::NewClient(), clk, log, logger, obs,
                                          cfg, seed, engine_owns));
  kept.push_back(notes);
  NotifierConsumer* embedded = notes ? notes->consumer.get() : nullptr;
  if (embedded) AddNotifierServices(*sup, *embedded, *m.lag);

  // Event handlers run here unless other processes run them.
  EventHandlers& handlers = keep(std::make_shared<EventHandlers>(
      NewEventHandlers(conf, clk, diag, log, logger, cfg, seed,
                       std::make_shared<EventHandlerOwnership>(engine_owns), obs)));
  if (handlers.consumer) {
    sup->Add("eventhandler", *handlers.service);
    sup->Add("eventhandler-follower", *handlers.follower);
    m.lag->RegisterFollower("eventhandler", *handlers.follower);
  }

  // Reloads: the reload service, then the API's configuration store, then
  // Livestatus's, then the embedded notifier's macros, then the event
  // handlers, then the sink manager, then the loop.
  const base::Chan<engine::Reload> reloads(0);
  const std::shared_ptr<reload::Service> reload_service(reload::NewService(
      {.config_path = cfg.config_path,
       .profile = cfg.config_profile,
       .hangups = hangups,
       .reloads = reloads,
       .current = conf,
       .assembler = std::make_shared<ReloadAssembler>(execution.factory,
                                                      [concurrency](const engine::Assembly& a) {
                                                        concurrency->SetOffered(
                                                            engine::ChecksPerSecond(a));
                                                      }),
       .validator = std::make_shared<ReloadValidator>(cfg, logger),
       .events = shared_log,
       .clock = clk,
       .logger = logger}));
  sup->Add("config-reload", keep(reload_service));
  const std::shared_ptr<config::Store> store_ptr(config::NewStore(conf));
  config::Store& store = keep(store_ptr);
  StoreReloadSink& store_sink = keep(std::make_shared<StoreReloadSink>(store));
  const base::Chan<engine::Reload> api_reloads_out(0);
  sup->Add("api-config-tee",
           keep(std::make_shared<ReloadTee>(store_sink, reloads, api_reloads_out)));
  base::Chan<engine::Reload> to_sinks = api_reloads_out;

  // Livestatus, with a read model of its own, when an address is set.
  if (!cfg.livestatus_listen.empty() || !cfg.livestatus_socket.empty()) {
    LivestatusWiring& ls = keep(std::shared_ptr<LivestatusWiring>(NewLivestatusWiring({
        .config = conf,
        .log = &log,
        .reloads_in = api_reloads_out,
        .clk = clk,
        .logger = logger,
        .metrics = obs,
        .lag = m.lag,
        .settings = &cfg,
        .seed = &seed,
        .commands = api_commands,
        .ids = &keep(std::make_shared<ident::Random>()),
        .audit = audit_log.get(),
    })));
    sup->Add("livestatus-projection", *ls.follower);
    sup->Add("livestatus-log", *ls.log_follower);
    sup->Add("livestatus-tee", ls);
    sup->Add("livestatus-server", *ls.server_service);
    to_sinks = ls.reloads;
  }
  if (embedded) {
    NotifierConfigSink& notifier_sink =
        keep(std::make_shared<NotifierConfigSink>(*embedded->consumer, conf->contacts, logger));
    const base::Chan<engine::Reload> next(0);
    sup->Add("notifier-config-tee",
             keep(std::make_shared<ReloadTee>(notifier_sink, to_sinks, next)));
    to_sinks = next;
  }
  if (handlers.consumer) {
    const base::Chan<engine::Reload> out(0);
    EventHandlerReloadSink& sink =
        keep(std::make_shared<EventHandlerReloadSink>(*handlers.consumer));
    sup->Add("eventhandler-config-tee", keep(std::make_shared<ReloadTee>(sink, to_sinks, out)));
    to_sinks = out;
  }
  const base::Chan<engine::Reload> loop_reloads(0);
  SinkWiring& sinks = keep(std::shared_ptr<SinkWiring>(NewSinkWiring({
      .settings = &cfg,
      .selected = std::move(selected_sinks),
      .store = &store,
      .log = &log,
      .clk = clk,
      .logger = logger,
      .own = engine_owns,
      .rec = obs,
      .lag = m.lag,
      .reloads_in = to_sinks,
      .reloads_out = loop_reloads,
  })));
  sup->Add("sink-config-tee", *sinks.tee);

  std::vector<engine::Option> options = {
      engine::WithTail(tail.Events()),
      engine::WithOwnership(ownership),
      engine::WithMembershipUpdates(membership.forwarder->Updates()),
      engine::WithProcesses(conf->processes),
      engine::WithDependencies(conf->dependencies),
      engine::WithGeneration(generation),
      engine::WithHostCheckHorizon(conf->host_check_horizon)};
  if (embedded) options.push_back(engine::WithOwnershipListener(embedded->listener));
  if (bus.bus) {
    struct BusForwarder final : engine::Forwarder {
      explicit BusForwarder(cmdbus::Bus& b) : b(b) {}
      base::Status Forward(const base::Context& c, std::string_view owner,
                           const command::Request& request) override {
        return b.Forward(c, owner, request);
      }
      cmdbus::Bus& b;
    };
    options.push_back(engine::WithForwarder(std::make_shared<BusForwarder>(*bus.bus)));
    options.push_back(engine::WithForwardedCommands(bus.bus->Commands()));
    options.push_back(engine::WithIngressCommands(bus.ingress->Commands()));
  }

  // Under systemd's watchdog the loop's own turns keep the service alive,
  // so a loop that hangs gets the process restarted.
  if (const absl::Duration watchdog = service::WatchdogInterval();
      watchdog > absl::ZeroDuration()) {
    options.push_back(
        engine::WithHeartbeat(watchdog / 4, [watchdog, last = absl::InfinitePast()]() mutable {
          // A busy loop turns far more often than the watchdog needs.
          const absl::Time now = absl::Now();
          if (now - last < watchdog / 4) return;
          last = now;
          service::Notify("WATCHDOG=1").IgnoreError();
        }));
  }

  EngineCommitter commit = NewEngineCommitter(log, *obs->commit, clk, cfg);
  keep(commit.committer);

  std::vector<projection::Object> seed_rows = seed.Objects();
  const projection::Program seed_program = seed.Program();
  engine::Loop& loop = keep(std::shared_ptr<engine::Loop>(
      engine::NewLoop({.clk = clk,
                       .sched = sched::NewHeap(),
                       .timers = std::make_shared<sched::TimerQueue>(),
                       .executor = runtime.executor,
                       .objects = assembly.objects,
                       .reach = reach,
                       .commit = commit.committer,
                       .seed = std::move(seed),
                       .passive = passive,
                       .commands = local_commands,
                       .reload = loop_reloads,
                       .policies = conf->policies,
                       .macros = engine::SharedMacros(conf),
                       .requester = notes ? notes->requester : nullptr,
                       .label_index = engine::NewLabelIndex(conf->labels),
                       .topology = engine::NewTopology(conf->graph),
                       .logger = logger,
                       .check_types = std::move(assembly.types),
                       .observer = obs->engine},
                      options)));
  m.lag->RegisterFollower("engine", keep(std::make_shared<LoopDrainer>(loop)));
  sup->Add("commit", keep(commit.service));

  // Status projection, for the listener and the snapshot at stop.
  const std::shared_ptr<StatusProjection> status(NewStatusProjection(
      *sup, m, log, std::move(seed_rows), seed_program, seed_seq, obs->eventlog, cfg));
  kept.push_back(status);
  const std::shared_ptr<projection::Projection> status_ptr = status ? status->projection : nullptr;

  // HTTP.
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<platform::http::Handler> metrics_handler,
                         metrics::NewHandler(m.registry));
  const std::shared_ptr<datasource::Registry> datasources =
      datasource::NewRegistry(NewDatasourceBuilder());
  std::shared_ptr<platform::http::Handler> api_handler;
  if (status_ptr) {
    ORVEL_ASSIGN_OR_RETURN(api_handler, NewAPIHandler(cfg, {.status = status_ptr,
                                                            .store = store_ptr,
                                                            .datasources = datasources,
                                                            .reload = reload_service,
                                                            .audit = audit_log,
                                                            .commands = api_commands,
                                                            .clk = clk,
                                                            .logger = logger}));
  }
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<platform::http::Handler> root,
                         NewRootHandler({.commands = api_handler,
                                         .api = api_handler,
                                         .read_only = cfg.read_only,
                                         .metrics = metrics_handler,
                                         .api_token = cfg.api_token,
                                         .pprof = cfg.pprof,
                                         .health = EngineHealth(opened.watch, sinks.health)}));
  WarnOpenListener(cfg.listen_addr, cfg.api_token, cfg.auth_config, logger);
  if (cfg.pprof) {
    logger.Warn("profiling pages on under /debug/pprof/ (loopback peers only)",
                {{"listen", cfg.listen_addr}});
  }
  kept.push_back(std::shared_ptr<lifecycle::Service>(
      MountServer(*sup, "ui-server", cfg.listen_addr, root, cfg.ui_shutdown_timeout, logger)));

  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<EventDump> dump,
                         NewEventDump(cfg.events_out, log, obs->eventlog, logger));
  kept.push_back(dump);
  if (dump) {
    sup->Add("event-dump", *dump->follower);
    m.lag->RegisterFollower("eventdump", *dump->follower);
  }

  sup->Add("sinks", *sinks.sinks);

  if (opened.watch) {
    eventlog::StorageWatchService& watch =
        keep(std::shared_ptr<eventlog::StorageWatchService>(eventlog::NewStorageWatchService(
            *opened.watch, eventlog::kStorageCheckInterval, clk, logger)));
    sup->Add("store-watch",
             keep(std::make_shared<ServiceOf<eventlog::StorageWatchService>>(watch)));
  }
  if (opened.compactor) {
    sup->Add("compaction",
             keep(std::make_shared<CompactionService>(*opened.compactor, cfg.retention,
                                                      cfg.compaction_interval, clk, logger)));
  }

  // Run and stop.
  const base::Status result = RunLoopUntilStopped(ctx, loop, *sup, logger);

  LogTip tip(log);
  if (base::Status st = sup->Stop(tip, cfg.shutdown_drain_timeout); !st.ok()) {
    logger.Error("supervisor stop", {{"error", st}});
  }
  if (sup->Stuck()) {
    // A service that did not stop still runs on its thread; closing what it
    // uses under it would be worse than ending here.
    logger.Error("exit", {{"error", result}});
    std::_Exit(1);
  }
  for (const char* name : {"snapshot", "engine", "ui", "eventdump", "notifier", "eventhandler"}) {
    m.lag->UnregisterFollower(name);
  }
  if (!cfg.snapshot_out.empty()) {
    logger.Info("writing status snapshot", {{"path", cfg.snapshot_out}});
    LogFailure(logger, "status snapshot", WriteStatusSnapshot(cfg.snapshot_out, *status->table));
  }

  return CloseEngine(result, logger,
                     {.log = &log,
                      .audit = audit_log.get(),
                      .coordination = membership.kv.get(),
                      .datasources = datasources.get(),
                      .work = execution.queue.get(),
                      .cmdbus = bus.queue.get(),
                      .events_file = dump ? dump->file.get() : nullptr,
                      .pool = runtime.pool.get()});
}

}  // namespace orvel::cmd
