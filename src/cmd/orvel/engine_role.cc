/*
 * Builds, runs and closes the engine role. RunEngine opens the event log and configuration, picks
 * how checks are executed, replays the log into a seed, joins the membership, and then wires
 * followers, reload chain, loop, status projection, HTTP and event dump around one shared log and
 * one supervisor. The order carries meaning: the replay supplies the highest epoch for membership,
 * membership supplies the stamp for the boot record, and the seed is read by the followers before
 * it is moved into the loop. Once the loop ends, the services are stopped and then the stores are
 * closed, with the log's close error joined to the run's result.
 */
#include "cmd/orvel/engine_role.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "cmd/orvel/engine_steps.h"
#include "cmd/orvel/entry.h"
#include "cmd/orvel/migrate.h"
#include "cmd/orvel/reload_wiring.h"
#include "cmd/orvel/serve.h"
#include "cmd/orvel/signals.h"
#include "cmd/orvel/sinks.h"
#include "cmd/orvel/wiring.h"
#include "commit/commit.h"
#include "config/generation.h"
#include "engine/assembly.h"
#include "engine/loop.h"
#include "engine/replay.h"
#include "engine/runners.h"
#include "engine/snapshotter.h"
#include "exec/concurrency.h"
#include "exec/executor.h"
#include "exec/pool.h"
#include "graph/graph.h"
#include "internal/metrics/collectors.h"
#include "platform/nats/location.h"
#include "projection/projection.h"
#include "projection/table.h"
#include "work/wire.h"

namespace orvel::cmd {
namespace {

using SelectedSinks = std::map<std::string, config::SinkSpec>;

// Reaches only the work dispatcher, so it has no effect when checks run in this process.
constexpr absl::Duration kDispatchGrace = absl::Seconds(5);
constexpr uint64_t kSnapshotEvery = 50'000;
constexpr absl::Duration kSnapshotInterval = absl::Minutes(5);

// Lends a Snapshotter to the supervisor without owning it; both calls pass straight through.
// EngineReplay holds the snapshotter and this adapter together, and RunEngine keeps that struct
// beyond the supervisor, so the reference stays good while the service runs.
class SnapshotterService final : public lifecycle::Service, public lifecycle::Drainer {
 public:
  explicit SnapshotterService(engine::Snapshotter& s) : s_(s) {}
  base::Status RunLoop(base::Context ctx) override { return s_.RunLoop(ctx); }
  uint64_t AppliedSeq() const override { return s_.AppliedSeq(); }

 private:
  engine::Snapshotter& s_;
};

// A close at the end fails only into the log.
void LogFailure(const base::log::Logger& logger, std::string_view failure, const base::Status& st) {
  if (!st.ok()) logger.Error(failure, {{"error", st}});
}

}  // namespace

// Chooses between two ways of running checks. Target kAll gets a local runner factory and leaves
// queue and dispatcher unset; kEngine opens the work queue and builds a dispatcher and a remote
// factory on top of it. Callers must therefore test dispatcher and queue before use, as RunEngine
// and CloseEngine do. A local wiring takes no notice of observer, and a remote one takes none of
// http and diag.
base::Result<ExecutionWiring> NewExecutionWiring(std::shared_ptr<const clock::Clock> clk,
                                                 std::shared_ptr<const exec::HTTPClient> http,
                                                 std::shared_ptr<exec::Diagnostics> diag,
                                                 std::shared_ptr<work::Observer> observer,
                                                 const base::log::Logger& logger,
                                                 const appconfig::Config& cfg) {
  ExecutionWiring w;
  const std::string target(appconfig::TargetName(cfg.target));
  if (cfg.target == appconfig::Target::kAll) {
    // clk is moved here and again for the dispatcher below, but this branch returns, so one call
    // moves it at most once.
    w.factory = engine::NewLocalRunnerFactory(std::move(clk), std::move(http), std::move(diag));
    logger.Info("execution wired", {{"target", target}});
    return w;
  }
  // Every target other than kAll and kEngine is refused before a queue is opened.
  if (cfg.target != appconfig::Target::kEngine) {
    return base::Error(
        absl::StrFormat("main: execution wiring: unsupported target %s", base::Quote(target)));
  }
  base::Result<std::unique_ptr<queue::Queue>> q =
      queue::NewQueue(cfg.queue_url, logger, cfg.nats_replicas);
  if (!q.ok()) return base::Wrap(q.error(), "main: execution wiring");
  w.queue = std::move(q).value();
  // The queue stays in the wiring beside the dispatcher because RunEngine later hands it to
  // CloseEngine, which closes it as a store of its own.
  w.dispatcher = work::NewDispatcher(w.queue, work::NewJSONRequestCodec(),
                                     work::NewJSONResultCodec(), cfg.engine_id, kDispatchGrace,
                                     std::move(clk), std::move(observer), logger);
  w.factory = engine::NewRemoteRunnerFactory(w.dispatcher, cfg.engine_id);
  // A NATS URL can carry a user and password, so the log line gets the masked location and not
  // queue_url itself.
  logger.Info("execution wired", {{"target", target},
                                  {"queue", nats::MaskLocation(cfg.queue_url)},
                                  {"engine_id", cfg.engine_id}});
  return w;
}

// Looks for the passive object with the longest freshness threshold and compares it with the
// check_executed retention. With thresholds of 30m and 2h, a retention of 1h warns and names the
// 2h object, while a retention of exactly 2h stays quiet. It only logs; start-up goes on either
// way. A zero or negative retention skips the comparison.
void WarnRetentionShorterThanFreshness(const eventlog::Retention& retention,
                                       const state::Objects& objects,
                                       const base::log::Logger& logger) {
  if (retention.check_executed <= absl::ZeroDuration()) return;
  std::optional<state::ObjectID> longest;
  // Has meaning only once longest is set; the test in the loop checks longest first and so does
  // not compare against it before then.
  absl::Duration threshold;
  for (const state::ObjectID& id : objects.PassiveIDs()) {
    std::optional<state::Freshness> f = objects.Freshness(id);
    // Passive objects without a freshness setting do not count. If none has one, longest stays
    // empty and there is no warning.
    if (!f) continue;
    // The first candidate is taken whatever its threshold. The strict comparison keeps the earlier
    // object on a tie, so the warning names the first of equals.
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

// Writes the boot into the log as a configuration reload in which all objects are new: RunEngine
// passes the full object count as added, and the other counts are zero. The stamp needs the epoch
// and writer of this engine's ownership, so the call has to follow StartMembership. A failed
// append is returned and ends the start-up.
base::Status RecordBootGeneration(const base::Context& ctx, eventlog::Log& log, int64_t added,
                                  const std::string& generation, uint64_t epoch,
                                  const std::string& writer, base::Time at) {
  base::Status st = log.Append(ctx, eventlog::Stamp{.epoch = epoch, .writer = writer},
                               {eventlog::NewConfigReloaded(added, 0, 0, 0, at, generation)});
  if (!st.ok()) return base::Wrap(st, "record boot generation");
  return base::OkStatus();
}

// Has three outcomes: an ok result holding null when path is empty, an error when the file can't
// be opened, and otherwise a complete dump. An ok result alone is no proof of a dump, so the
// caller must also test the pointer, and it must add the follower to the supervisor itself.
base::Result<std::unique_ptr<EventDump>> NewEventDump(
    const std::string& path, eventlog::Log& log,
    std::shared_ptr<metrics::EventlogMetrics> followers, const base::log::Logger& logger) {
  if (path.empty()) {
    logger.Debug("event dump disabled");
    return std::unique_ptr<EventDump>();
  }
  base::Result<std::unique_ptr<eventdump::File>> file = eventdump::OpenFile(path);
  if (!file.ok()) return base::Wrap(file.error(), "main: events-out");
  logger.Info("event dump writing", {{"path", path}});
  auto d = std::make_unique<EventDump>();
  d->file = std::move(file).value();
  // Each part refers to one built before it: the dumper to the file, the follower to the dumper
  // and the observer. They sit behind pointers, so handing the struct on does not move them, but
  // the file, dumper and observer must last as long as the follower runs.
  d->dumper = eventdump::NewDumper(*d->file);
  d->observer = metrics::NewFollowerObserver("eventdump", std::move(followers));
  // Starts from sequence 0 and not from the replay's last sequence, unlike the snapshot and status
  // followers, so the dump also takes in records the replay has already read.
  d->follower = std::make_unique<DrainingFollower>(eventlog::NewFollower(
      log, {.seq = 0, .follow = true}, *d->dumper, {eventlog::WithFollowerObserver(*d->observer)}));
  return d;
}

// Sizes and builds the pool, its concurrency watch and the executor. A global_concurrency of 0
// selects adaptive sizing: the first limit is worked out from the assembly's checks per second and
// the ceiling. Any other value, say 64, is used as the limit as it stands. Needs the assembly's
// runners, so it must run before RunEngine empties that list.
base::Result<EngineRuntime> NewEngineRuntime(const engine::Assembly& assembly,
                                             std::shared_ptr<const clock::Clock> clk,
                                             const base::log::Logger& logger,
                                             metrics::ExecMetrics& exec_obs,
                                             const appconfig::Config& cfg) {
  EngineRuntime r;
  r.sizing = {.adaptive = cfg.global_concurrency == 0,
              .ceiling = exec::ConcurrencyCeilingHere(),
              .cpu_used = exec::ProcessCPUTime,
              .cpus = exec::CPUsHere()};
  r.offered = engine::ChecksPerSecond(assembly);
  r.global_limit = r.sizing.adaptive
                       ? exec::SizeGlobalLimit({.checks_per_second = r.offered}, r.sizing.ceiling)
                       : cfg.global_concurrency;
  // The last argument is 0 for a fixed limit. In adaptive mode it is the larger of ceiling and
  // starting limit, so it is never below the limit the pool starts with: a ceiling of 200 with a
  // sized limit of 250 passes 250.
  base::Result<std::unique_ptr<exec::Pool>> pool =
      exec::NewPool(cfg.host_concurrency, r.global_limit,
                    r.sizing.adaptive ? std::max(r.sizing.ceiling, r.global_limit) : 0);
  if (!pool.ok()) return base::Wrap(pool.error(), "main: runtime");
  r.pool = std::move(pool).value();
  // The watch and the executor both take the pool by reference. The pool lives on the heap behind
  // r.pool, so returning or moving r leaves its address unchanged.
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

// Returns one committer in two forms: an adapted one for the engine loop and a service for the
// supervisor. Both are made from the same shared pointer, so decisions handed in by the loop reach
// the object the supervisor runs. Batch size, linger and outage limit matter only for kBatched.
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
  // Any commit mode other than kBatched ends here, with no clock, batch or outage settings.
  std::shared_ptr<commit::Sync<engine::Decision>> c =
      commit::NewSync<engine::Decision>(log, commit_obs);
  return {.committer = engine::AdaptCommitter(c),
          .service = std::make_shared<ServiceOf<commit::Sync<engine::Decision>>>(c)};
}

// Builds the live status table from the replayed seed and then follows the log from where the seed
// ends. If the seed covers the log up to sequence 900, rows holds the state at 900 and the
// follower is started with seed_seq 900, so history is not read twice. Returns null when nothing
// would read the table.
std::unique_ptr<StatusProjection> NewStatusProjection(
    lifecycle::Supervisor& sup, const Metrics& m, eventlog::Log& log,
    std::vector<projection::Object> rows, const projection::Program& program, uint64_t seed_seq,
    std::shared_ptr<metrics::EventlogMetrics> followers, const appconfig::Config& cfg) {
  // The table serves the HTTP listener and the snapshot output, so either setting alone is enough
  // to build it.
  if (cfg.listen_addr.empty() && cfg.snapshot_out.empty()) return nullptr;
  auto p = std::make_unique<StatusProjection>();
  p->table = projection::NewTable();
  // Rows and program go in before the follower is made and added, so records after seed_seq are
  // applied on top of the seed and not overwritten by it.
  p->table->Restore(std::move(rows));
  p->table->RestoreProgram(program);
  p->projection = projection::NewProjection(p->table);
  m.registry->MustRegister(metrics::NewObjectsCollector(p->table));
  p->observer = metrics::NewFollowerObserver("ui", std::move(followers));
  p->follower = std::make_unique<DrainingFollower>(
      eventlog::NewFollower(log, {.seq = seed_seq, .follow = true}, *p->projection,
                            {eventlog::WithFollowerObserver(*p->observer)}));
  // The supervisor and the lag metrics are given the follower by reference. The caller has to keep
  // the returned struct alive beyond the supervisor.
  sup.Add("ui-projection", *p->follower);
  m.lag->RegisterFollower("ui", *p->follower);
  return p;
}

// Closes the stores one after another; a failure does not stop the later closes. Only a failed
// event log close can change the returned status, the others are just logged. The work, cmdbus and
// events_file pointers may be null, while the rest are used unchecked and must be set.
base::Status CloseEngine(const base::Status& result, const base::log::Logger& logger,
                         const EngineStores& stores) {
  logger.Info("closing event log");
  base::Status log_closed = stores.log->Close();
  // Logged at once, but held back from the caller until the other stores are closed too.
  if (!log_closed.ok()) logger.Error("event log close", {{"error", log_closed}});
  logger.Info("closing audit log");
  LogFailure(logger, "audit log close", stores.audit->Close());
  logger.Info("closing coordination store");
  LogFailure(logger, "coordination store close", stores.coordination->Close());
  LogFailure(logger, "datasource registry close", stores.datasources->Close());
  // Null when the checks ran in this process, since NewExecutionWiring opens no queue then.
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
    // When both failed, the text carries both but only the run's error is wrapped as the cause. A
    // run error "a" and a close error "b" give "main: run: a; close: b".
    if (!result.ok()) {
      return base::Error::Wrapping(absl::StrCat("main: run: ", result.error().Text(),
                                                "; close: ", log_closed.error().Text()),
                                   {result.error()});
    }
    return base::Wrap(log_closed, "main: close");
  }
  return result;
}

// Runs the loop on the calling thread and a waiter on a second one, tied by one cancellable
// context. Whichever ends first cancels the other: the waiter cancels once WaitUntilStopped
// returns, and this function cancels once the loop returns. The result joins both errors, so
// neither hides the other.
base::Status RunLoopUntilStopped(const base::Context& ctx, engine::Loop& loop,
                                 lifecycle::Supervisor& sup, const base::log::Logger& logger) {
  auto [run_ctx, cancel] = base::WithCancel(ctx);
  // Room for one value is needed because nobody is receiving when the waiter sends. Without it
  // TrySend would find no receiver and the waiter's status would be lost.
  base::Chan<base::Status> waited(1);
  // The thread has its own copies of the context and cancel function but reaches waited and sup by
  // reference, so it must be joined before this function returns.
  std::thread waiter([&, run_ctx = run_ctx, cancel = cancel] {
    waited.TrySend(WaitUntilStopped(run_ctx, sup));
    cancel();
  });
  logger.Info("loop starting");
  base::Status loop_result = loop.Run(run_ctx);
  logger.Info("loop stopped", {{"error", loop_result}});
  // Needed when the loop ends by itself: the waiter is still waiting on run_ctx, and the join
  // below would hang on it. If the waiter ended first, this is a second cancel of the same
  // context.
  cancel();
  waiter.join();
  // The join has already happened, so the waiter's status is in the channel and the non-blocking
  // receive finds it.
  return base::Join(loop_result, waited.TryRecv().value_or(base::OkStatus()));
}

// Replays the log into a seed, then sets up snapshots that carry on from it. Two services share
// one snapshotter: the adapter runs its loop, and the follower feeds it the log's records from the
// seed's last sequence on. The replay comes first because both the snapshotter and the follower's
// starting point are derived from the seed.
base::Result<std::unique_ptr<EngineReplay>> ReplayAndSnapshot(
    lifecycle::Supervisor& sup, const Metrics& m, eventlog::Log& log, graph::Reachability& reach,
    std::shared_ptr<const clock::Clock> clk, const base::log::Logger& logger,
    const std::shared_ptr<metrics::EngineMetrics>& engine_obs,
    std::shared_ptr<metrics::EventlogMetrics> followers) {
  logger.Debug("replaying event log");
  // Not cut short by an interrupt: a half replay would be no seed.
  ORVEL_ASSIGN_OR_RETURN(engine::ReplaySeed seed, engine::Replay(base::Context::Background(), log,
                                                                 reach, logger, *engine_obs));
  logger.Info("event log replayed",
              {{"objects", seed.StateCount()}, {"max_epoch", seed.MaxEpoch()}});
  auto r = std::make_unique<EngineReplay>();
  // Stored apart from the seed because RunEngine moves the seed into the loop and still needs this
  // number afterwards for the status projection.
  r->seed_seq = seed.LastSeq();
  // Reads the local seed, so it has to be built before the seed is moved into r below.
  r->snapshotter =
      engine::NewSnapshotter(std::make_unique<engine::LogSnapshotStore>(log), std::move(clk),
                             kSnapshotEvery, kSnapshotInterval, logger, seed, *engine_obs);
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

// Brings the engine up step by step, blocks in the loop, then stops and closes. A step that fails
// returns at once, and the locals are then destroyed in reverse order, so what a service uses must
// be declared before sup or put into kept.
base::Status RunEngine(const base::Context& ctx, const base::log::Logger& logger,
                       const appconfig::Config& cfg) {
  std::shared_ptr<const clock::Clock> clk = std::make_shared<clock::System>();

  // Event log and configuration.
  ORVEL_ASSIGN_OR_RETURN(EventLog opened, OpenEventLog(logger, cfg));
  // Shared because the reload chain takes the pointer itself; the other steps here use the plain
  // reference.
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
  // An error here ends the start-up before there is a supervisor or any service; the retention
  // check after it can only log.
  ORVEL_RETURN_IF_ERROR(CheckIngestionFeasible(*assembly.objects, cfg));
  WarnRetentionShorterThanFreshness(cfg.retention, *assembly.objects, logger);

  ORVEL_ASSIGN_OR_RETURN(EngineRuntime runtime,
                         NewEngineRuntime(assembly, clk, logger, *obs->exec, cfg));
  // The executor has its own copy of the runners.
  exec::Runners().swap(assembly.runners);
  auto reach = std::make_shared<graph::Reachability>(graph::NewReachability(conf->graph));
  // Hang-ups reach the reload service from here on.
  const base::Chan<reload::HangUp> hangups(1);
  HangUpSubscription hangup_subscription(hangups);
  // What the services use outlives the supervisor, whose end waits for
  // every service still running when a later step fails.
  std::vector<std::shared_ptr<void>> kept;
  // Takes ownership and returns a plain reference. The shared pointer to void still remembers how
  // to destroy a T, so unrelated types fit in one vector, and the reference survives the vector's
  // growth because the object itself stays on the heap. The pointer must not be null, which is why
  // the optional parts below are tested first.
  auto keep = [&kept]<class T>(std::unique_ptr<T> p) -> T& {
    std::shared_ptr<T> shared(std::move(p));
    kept.push_back(shared);
    return *shared;
  };
  // Declared after kept and therefore destroyed before it, which gives the services the lifetime
  // order they need.
  std::unique_ptr<lifecycle::Supervisor> sup = lifecycle::NewSupervisor(clk, logger);
  sup->Add("concurrency-watch",
           keep(std::make_unique<ServiceOf<exec::ConcurrencyWatch>>(runtime.concurrency)));
  if (execution.dispatcher) {
    sup->Add("work-dispatcher",
             keep(std::make_unique<ServiceOf<work::Dispatcher>>(*execution.dispatcher)));
  }

  const CommandInputs& inputs = keep(NewCommandInputs(*sup, clk, logger, *audit_log, cfg));
  ORVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<EngineReplay> replay_made,
      ReplayAndSnapshot(*sup, m, log, *reach, clk, logger, obs->engine, obs->eventlog));
  // Not const, unlike its neighbours, because the seed is moved out of it when the loop is built.
  EngineReplay& replay = keep(std::move(replay_made));

  // The engine joins the members and owns the objects rendezvous hashing
  // gives it among them, with an epoch above every one its log holds.
  ORVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<MembershipWiring> membership_made,
      StartMembership(*sup, clk, obs->coordination, logger, cfg, replay.seed.MaxEpoch()));
  const MembershipWiring& membership = keep(std::move(membership_made));
  const std::string generation = config::Generation(conf.get());
  // Uses a background context, so an interrupt arriving during start-up does not cancel the append
  // through ctx.
  ORVEL_RETURN_IF_ERROR(RecordBootGeneration(
      base::Context::Background(), log, static_cast<int64_t>(assembly.objects->IDs().size()),
      generation, membership.ownership->Epoch(), membership.ownership->Writer(), clk->Now()));
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<EngineBus> bus_made,
                         StartCommandBus(*sup, logger, obs->cmdbus, cfg));
  const EngineBus& bus = keep(std::move(bus_made));

  // One view of the loop's ownership for the notifier, handlers and sinks.
  const auto engine_owns = std::make_shared<EngineOwnership>(membership.ownership);
  // Gets the seed by pointer, as the reload chain does below, so both must be built while
  // replay.seed is still whole.
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<LoopFollowers> followers_made,
                         StartLoopFollowers(*sup, m,
                                            {.config = conf,
                                             .clk = clk,
                                             .diag = diag,
                                             .log = &log,
                                             .logger = logger,
                                             .metrics = obs,
                                             .settings = &cfg,
                                             .seed = &replay.seed,
                                             .seed_seq = replay.seed_seq,
                                             .ownership = engine_owns}));
  const LoopFollowers& followers = keep(std::move(followers_made));

  // The selected sinks are moved in here; from now on they are reached through reloads.sinks, for
  // HTTP health as well as for the supervisor.
  const ReloadChain& reloads = keep(NewReloadChain(*sup, m,
                                                   {.settings = &cfg,
                                                    .config = conf,
                                                    .hangups = hangups,
                                                    .factory = execution.factory,
                                                    .concurrency = runtime.concurrency,
                                                    .log = shared_log,
                                                    .clk = clk,
                                                    .logger = logger,
                                                    .metrics = obs,
                                                    .seed = &replay.seed,
                                                    .commands = inputs.api,
                                                    .audit = audit_log.get(),
                                                    .notifier = followers.Embedded(),
                                                    .handlers = followers.handlers.consumer.get(),
                                                    .sinks = std::move(selected_sinks),
                                                    .ownership = engine_owns}));

  // The seed's rows and program go to the status projection; the loop
  // takes the seed itself.
  std::vector<projection::Object> seed_rows = replay.seed.Objects();
  const projection::Program seed_program = replay.seed.Program();
  EngineCommitter commit = NewEngineCommitter(log, *obs->commit, clk, cfg);
  // These are shared pointers already, so they go into kept directly and not through keep, which
  // takes a unique pointer.
  kept.push_back(commit.committer);
  kept.push_back(commit.service);
  // After this call replay.seed is moved from and must not be read; replay.seed_seq is a separate
  // field and stays valid.
  const EngineLoop& loop = keep(NewEngineLoop(*sup, m, commit,
                                              {.clk = clk,
                                               .config = conf,
                                               .assembly = &assembly,
                                               .executor = runtime.executor,
                                               .reach = reach,
                                               .seed = std::move(replay.seed),
                                               .generation = generation,
                                               .logger = logger,
                                               .observer = obs->engine,
                                               .membership = &membership,
                                               .inputs = &inputs,
                                               .bus = &bus,
                                               .followers = &followers,
                                               .reloads = reloads.loop}));

  const StatusProjection* status = nullptr;
  // Null when neither a listener nor a snapshot output is configured. status then stays null, and
  // ServeEngine and StopEngine are told so by a null pointer.
  if (std::unique_ptr<StatusProjection> made = NewStatusProjection(
          *sup, m, log, std::move(seed_rows), seed_program, replay.seed_seq, obs->eventlog, cfg)) {
    status = &keep(std::move(made));
  }
  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<EngineHTTP> http_made,
                         ServeEngine(*sup, m,
                                     {.settings = &cfg,
                                      .status = status ? status->projection : nullptr,
                                      .store = reloads.store,
                                      .reload = reloads.service,
                                      .audit = audit_log,
                                      .commands = inputs.api,
                                      .clk = clk,
                                      .logger = logger,
                                      .storage = opened.watch,
                                      .sinks = reloads.sinks->health}));
  const EngineHTTP& served = keep(std::move(http_made));

  ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<EventDump> dump_made,
                         NewEventDump(cfg.events_out, log, obs->eventlog, logger));
  const EventDump* dump = nullptr;
  // NewEventDump reports a disabled dump as null, which must not reach keep. dump then stays null
  // and CloseEngine skips the events file.
  if (dump_made) {
    dump = &keep(std::move(dump_made));
    sup->Add("event-dump", *dump->follower);
    m.lag->RegisterFollower("eventdump", *dump->follower);
  }
  sup->Add("sinks", *reloads.sinks->sinks);
  // The reference is not needed; keep is called only so the upkeep lives as long as the supervisor
  // may use it.
  keep(StartStorageUpkeep(*sup, opened, clk, logger, cfg));

  // Run and stop.
  const base::Status result = RunLoopUntilStopped(ctx, *loop.loop, *sup, logger);
  // Comes before CloseEngine because the services work on the log, queues and pool that are closed
  // there.
  StopEngine(*sup, log, m, status, result, logger, cfg);
  // The work pointer is null for in-process execution and events_file is null without a dump;
  // CloseEngine checks for both.
  return CloseEngine(result, logger,
                     {.log = &log,
                      .audit = audit_log.get(),
                      .coordination = membership.kv.get(),
                      .datasources = served.datasources.get(),
                      .work = execution.queue.get(),
                      .cmdbus = bus.wiring.queue.get(),
                      .events_file = dump ? dump->file.get() : nullptr,
                      .pool = runtime.pool.get()});
}

}  // namespace orvel::cmd
