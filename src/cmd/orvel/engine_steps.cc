/*
 * Assembles the engine process step by step: a step builds a group of objects, registers the
 * running ones with the supervisor and hands back a struct that owns them. Commands, passive
 * results and reloads reach the loop over channels, and NewEngineLoop joins the ends of those
 * channels with what the membership, bus and follower steps returned, so it comes after them.
 * Supervisor, lag collector and loop work on references into the returned structs, which therefore
 * have to outlive them. StopEngine comes last: it stops the services first and only then detaches
 * the lag followers and writes the snapshot.
 */
#include "cmd/orvel/engine_steps.h"

#include <cstdlib>
#include <functional>
#include <utility>

#include "absl/strings/str_join.h"
#include "cmd/orvel/api_wiring.h"
#include "cmd/orvel/datasource_builder.h"
#include "cmd/orvel/root_handler.h"
#include "cmd/orvel/serve.h"
#include "cmd/orvel/service_notify.h"
#include "cmd/orvel/status_snapshot.h"
#include "cmdbus/answers.h"
#include "cmdbus/cmdbus.h"
#include "engine/busforward/busforward.h"
#include "engine/ownership.h"
#include "internal/extcmd/reader.h"
#include "internal/metrics/registry.h"
#include "platform/httpclient/client.h"
#include "sched/sched.h"

namespace orvel::cmd {
namespace {

// The loop as a lag-collector follower.
class LoopDrainer final : public lifecycle::Drainer {
 public:
  // Keeps only a reference, so the loop must outlive the drainer. EngineLoop declares loop before
  // drainer, and members are destroyed in reverse, which gives that order.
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
  // The closure lives as long as the root handler and holds watch as a bare pointer, so the watch
  // must outlive the handler. The sinks' health is shared and kept alive by the closure itself.
  return [watch, sinks = std::move(sinks)]() -> base::Status {
    std::vector<std::string> problems;
    if (watch != nullptr) {
      if (base::Status st = watch->CheckStorage(); !st.ok()) problems.push_back(st.error().Text());
    }
    if (sinks != nullptr) {
      for (std::string& p : SinkHealthProblems(*sinks)) problems.push_back(std::move(p));
    }
    // Problems are collected before answering, so one does not hide another: a storage change and
    // two bad sinks give an error of three lines. With both sources null the list stays empty and
    // the answer is OK.
    if (problems.empty()) return base::OkStatus();
    return base::Error(absl::StrJoin(problems, "\n"));
  };
}

}  // namespace

std::unique_ptr<CommandInputs> NewCommandInputs(lifecycle::Supervisor& sup,
                                                std::shared_ptr<const clock::Clock> clk,
                                                const base::log::Logger& logger, audit::Log& audit,
                                                const appconfig::Config& cfg) {
  auto in = std::make_unique<CommandInputs>();
  // Both members now name the same channel, so without a pipe a command goes from the API to the
  // loop with nothing in between. The early return below keeps this and leaves the pipe's pointers
  // null.
  in->loop = in->api;
  if (cfg.command_file.empty()) return in;
  in->pipe_ids = std::make_unique<ident::Random>();
  // A local handle is enough: the ingest service sends on it and the merge receives from it, each
  // given the channel here. Passive results do not take this way but go to the loop over
  // in->passive.
  const base::Chan<command::Request> pipe_commands(0);
  in->ingest =
      extcmd::NewPassiveIngestService(extcmd::NewReader(cfg.command_file, *in->pipe_ids, logger),
                                      in->passive, pipe_commands, std::move(clk), logger, audit);
  in->ingest_service = std::make_unique<ServiceOf<extcmd::PassiveIngestService>>(*in->ingest);
  sup.Add("passive-ingest", *in->ingest_service);
  // Must replace the alias to api before the merge is built. Otherwise the merge would write its
  // output to the channel it reads from, and commands would circle instead of reaching the loop.
  in->loop = base::Chan<command::Request>(0);
  in->merge = std::make_unique<CommandMerge>(pipe_commands, in->api, in->loop);
  sup.Add("command-merge", *in->merge);
  return in;
}

base::Result<std::unique_ptr<MembershipWiring>> StartMembership(
    lifecycle::Supervisor& sup, std::shared_ptr<const clock::Clock> clk,
    std::shared_ptr<coordination::HeartbeatObserver> heartbeats, base::log::Logger logger,
    const appconfig::Config& cfg, uint64_t above_epoch) {
  // Joining is not cut short by an interrupt: the stop that follows leaves
  // the members in order.
  ORVEL_ASSIGN_OR_RETURN(
      MembershipWiring made,
      NewMembershipWiring(base::Context::Background(), std::move(clk), std::move(heartbeats),
                          std::move(logger), cfg, engine::NewMembershipOwnership(cfg.engine_id),
                          above_epoch));
  // A failed join has already returned above, so the two registrations below happen only for a
  // complete wiring.
  auto w = std::make_unique<MembershipWiring>(std::move(made));
  // The supervisor stops services in reverse order of registration, so the one that must stop last
  // is added first.
  sup.Add("membership-watch", *w->forwarder);
  sup.Add("membership", *w->heartbeat);
  return w;
}

base::Result<std::unique_ptr<EngineBus>> StartCommandBus(lifecycle::Supervisor& sup,
                                                         base::log::Logger logger,
                                                         std::shared_ptr<cmdbus::Observer> observer,
                                                         const appconfig::Config& cfg) {
  ORVEL_ASSIGN_OR_RETURN(CmdbusWiring made,
                         NewCmdbusWiring(std::move(logger), std::move(observer), cfg));
  auto b = std::make_unique<EngineBus>(EngineBus{.wiring = std::move(made)});
  // Refers to the wiring inside b and not to the moved-from local, because the services and
  // options below keep pointing at its parts after this function returns.
  CmdbusWiring& w = b->wiring;
  // No bus is a success, not an error: services and loop_options stay empty, and NewEngineLoop
  // then adds no bus options.
  if (!w.bus) return b;
  b->services.push_back(std::make_unique<ServiceOf<cmdbus::Answers>>(*w.answers));
  // The supervisor gets the service object on the heap, not the vector's slot, so the later
  // push_backs may reallocate the vector without invalidating it.
  sup.Add("cmdbus-answers", *b->services.back());
  b->services.push_back(std::make_unique<ServiceOf<cmdbus::Bus>>(*w.bus));
  sup.Add("cmdbus", *b->services.back());
  b->services.push_back(std::make_unique<ServiceOf<cmdbus::Ingress>>(*w.ingress));
  sup.Add("cmdbus-ingress", *b->services.back());
  // The forwarder works on the bus itself, so the EngineBus has to be kept as long as the loop
  // that receives these options.
  b->loop_options = {engine::WithForwarder(engine::busforward::NewForwarder(*w.bus)),
                     engine::WithForwardedCommands(w.bus->Commands()),
                     engine::WithIngressCommands(w.ingress->Commands())};
  return b;
}

base::Result<std::unique_ptr<LoopFollowers>> StartLoopFollowers(lifecycle::Supervisor& sup,
                                                                const Metrics& m,
                                                                const LoopFollowersParts& parts) {
  auto f = std::make_unique<LoopFollowers>();
  // Without policies nothing; with -notify-delivery external the requester
  // alone, since notifier processes deliver. Built before anything runs,
  // so that a failure leaves nothing running that f would have to outlive.
  ORVEL_ASSIGN_OR_RETURN(
      f->notifications,
      NewNotifications(*parts.config, httpclient::NewClient(), parts.clk, *parts.log, parts.logger,
                       parts.metrics, *parts.settings, *parts.seed, parts.ownership));
  f->tail = engine::NewTail();
  // Starts at the seed's position, so that the tail continues from the state the loop is seeded
  // with, and keeps following as the log grows. It writes into f->tail, which NewEngineLoop hands
  // to the loop.
  f->tail_follower = std::make_unique<FollowerService>(
      eventlog::NewFollower(*parts.log, {.seq = parts.seed_seq, .follow = true}, *f->tail));
  sup.Add("engine-tail", *f->tail_follower);
  // Null both without policies and with external delivery. In the second case the notifications
  // still exist, and the loop takes their requester in NewEngineLoop.
  if (NotifierConsumer* embedded = f->Embedded()) AddNotifierServices(sup, *embedded, *m.lag);

  f->handlers = NewEventHandlers(
      parts.config, parts.clk, parts.diag, *parts.log, parts.logger, *parts.settings, *parts.seed,
      std::make_shared<EventHandlerOwnership>(parts.ownership), parts.metrics);
  // Without a consumer there is nothing to run or to measure, so neither service nor lag follower
  // is registered.
  if (f->handlers.consumer) {
    sup.Add("eventhandler", *f->handlers.service);
    sup.Add("eventhandler-follower", *f->handlers.follower);
    m.lag->RegisterFollower("eventhandler", *f->handlers.follower);
  }
  return f;
}

std::unique_ptr<ReloadChain> NewReloadChain(lifecycle::Supervisor& sup, const Metrics& m,
                                            ReloadChainParts parts) {
  // A reference into the caller's settings, which the validator and later stages are given too, so
  // the settings must outlive the chain. The parts themselves are a local copy that ends with this
  // function.
  const appconfig::Config& cfg = *parts.settings;
  auto c = std::make_unique<ReloadChain>();
  // Each link is unbuffered: a stage takes the next reload only once the
  // one after it has taken this one.
  const base::Chan<engine::Reload> first(0);
  c->service = std::shared_ptr<reload::Service>(
      reload::NewService({.config_path = cfg.config_path,
                          .profile = cfg.config_profile,
                          .hangups = parts.hangups,
                          .reloads = first,
                          .current = parts.config,
                          .assembler = std::make_shared<ReloadAssembler>(
                              parts.factory,
                              [concurrency = parts.concurrency](const engine::Assembly& a) {
                                // Tells the concurrency watch the check rate of the newly
                                // assembled configuration. The closure holds its own shared
                                // pointer, since parts is gone by the time a reload arrives.
                                concurrency->SetOffered(engine::ChecksPerSecond(a));
                              }),
                          .validator = std::make_shared<ReloadValidator>(cfg, parts.logger),
                          .events = parts.log,
                          .clock = parts.clk,
                          .logger = parts.logger}));
  sup.Add("config-reload", *c->service);

  // Adds one stage: it reads in, serves sink and passes reloads on through the channel returned,
  // which the caller must give to the next stage. With a notifier but no Livestatus or handlers
  // the path is first, api-config-tee, notifier-config-tee, sink-config-tee, loop.
  auto tee = [&](ReloadSink& sink, const base::Chan<engine::Reload>& in, const char* name) {
    base::Chan<engine::Reload> out(0);
    c->tees.push_back(std::make_unique<ReloadTee>(sink, in, out));
    sup.Add(name, *c->tees.back());
    return out;
  };
  c->store = std::shared_ptr<config::Store>(config::NewStore(parts.config));
  c->store_sink = std::make_unique<StoreReloadSink>(*c->store);
  // The store's stage comes first and is there in every setup, so next is a valid link whichever
  // optional stages follow.
  base::Chan<engine::Reload> next = tee(*c->store_sink, first, "api-config-tee");

  // Livestatus, with a read model of its own, when an address is set.
  if (!cfg.livestatus_listen.empty() || !cfg.livestatus_socket.empty()) {
    // Owned by the chain because the wiring below receives only a bare pointer to it.
    c->livestatus_ids = std::make_unique<ident::Random>();
    c->livestatus = NewLivestatusWiring({
        .config = parts.config,
        .log = parts.log.get(),
        .reloads_in = next,
        .clk = parts.clk,
        .logger = parts.logger,
        .metrics = parts.metrics,
        .lag = m.lag,
        .settings = &cfg,
        .seed = parts.seed,
        .commands = parts.commands,
        .ids = c->livestatus_ids.get(),
        .audit = parts.audit,
    });
    sup.Add("livestatus-projection", *c->livestatus->follower);
    sup.Add("livestatus-log", *c->livestatus->log_follower);
    sup.Add("livestatus-tee", *c->livestatus);
    sup.Add("livestatus-server", *c->livestatus->server_service);
    // Livestatus brings its own tee and output channel, so next moves on to that. Left unchanged,
    // the following stage would compete with Livestatus for the same reloads.
    next = c->livestatus->reloads;
  }
  if (parts.notifier != nullptr) {
    // Starts from the contacts of the running configuration, so the sink has a base before the
    // first reload arrives.
    c->notifier_sink = std::make_unique<NotifierConfigSink>(*parts.notifier->consumer,
                                                            parts.config->contacts, parts.logger);
    next = tee(*c->notifier_sink, next, "notifier-config-tee");
  }
  if (parts.handlers != nullptr) {
    c->handler_sink = std::make_unique<EventHandlerReloadSink>(*parts.handlers);
    next = tee(*c->handler_sink, next, "eventhandler-config-tee");
  }
  // Closes the chain: it reads whatever link came last and writes to c->loop, the channel meant
  // for the loop. Since the links are unbuffered, a loop that stops reading holds up the stages
  // before it one after another.
  c->sinks = NewSinkWiring({
      .settings = &cfg,
      .selected = std::move(parts.sinks),
      .store = c->store.get(),
      .log = parts.log.get(),
      .clk = parts.clk,
      .logger = parts.logger,
      .own = parts.ownership,
      .rec = parts.metrics,
      .lag = m.lag,
      .reloads_in = next,
      .reloads_out = c->loop,
  });
  sup.Add("sink-config-tee", *c->sinks->tee);
  return c;
}

std::unique_ptr<EngineLoop> NewEngineLoop(lifecycle::Supervisor& sup, const Metrics& m,
                                          const EngineCommitter& commit, EngineLoopParts parts) {
  const config::Config& conf = *parts.config;
  // Several options refer to objects owned by the followers and the membership wiring, so both
  // must outlive the loop. The processes, dependencies and horizon come from the starting
  // configuration.
  std::vector<engine::Option> options = {
      engine::WithTail(*parts.followers->tail),
      engine::WithOwnership(parts.membership->ownership),
      engine::WithMembershipUpdates(parts.membership->forwarder->Updates()),
      engine::WithProcesses(conf.processes),
      engine::WithDependencies(conf.dependencies),
      engine::WithGeneration(parts.generation),
      engine::WithHostCheckHorizon(conf.host_check_horizon)};
  if (NotifierConsumer* embedded = parts.followers->Embedded()) {
    options.push_back(engine::WithOwnershipListener(embedded->listener));
  }
  options.insert(options.end(), parts.bus->loop_options.begin(), parts.bus->loop_options.end());
  // Under systemd's watchdog the loop's own turns keep the service alive,
  // so a loop that hangs gets the process restarted.
  if (const absl::Duration watchdog = service::WatchdogInterval();
      watchdog > absl::ZeroDuration()) {
    // The quarter serves twice, as the heartbeat interval given to the loop and as the limit
    // inside the callback. With a watchdog of 20 s the limit is 5 s: calls at 0, 2, 4 and 6 s
    // notify at 0 and 6.
    options.push_back(
        engine::WithHeartbeat(watchdog / 4, [watchdog, last = absl::InfinitePast()]() mutable {
          // A busy loop turns far more often than the watchdog needs.
          const absl::Time now = absl::Now();
          // With last at the infinite past the difference is infinite, so the first call always
          // notifies.
          if (now - last < watchdog / 4) return;
          // Set before the notification, whose error is ignored: a failed one is not repeated on
          // the next turn but only after another quarter of the interval.
          last = now;
          service::Notify("WATCHDOG=1").IgnoreError();
        }));
  }

  const Notifications* notes = parts.followers->notifications.get();
  auto l = std::make_unique<EngineLoop>();
  // The seed and the assembly's check types are moved in, so the caller must not use either
  // afterwards, while the assembly's objects stay usable. Commands come from inputs->loop, which
  // already includes the pipe's when there is one.
  l->loop = engine::NewLoop({.clk = parts.clk,
                             .sched = sched::NewHeap(),
                             .timers = std::make_shared<sched::TimerQueue>(),
                             .executor = parts.executor,
                             .objects = parts.assembly->objects,
                             .reach = parts.reach,
                             .commit = commit.committer,
                             .seed = std::move(parts.seed),
                             .passive = parts.inputs->passive,
                             .commands = parts.inputs->loop,
                             .reload = parts.reloads,
                             .policies = conf.policies,
                             .macros = engine::SharedMacros(parts.config),
                             .requester = notes ? notes->requester : nullptr,
                             .label_index = engine::NewLabelIndex(conf.labels),
                             .topology = engine::NewTopology(conf.graph),
                             .logger = parts.logger,
                             .check_types = std::move(parts.assembly->types),
                             .observer = parts.observer},
                            options);
  l->drainer = std::make_unique<LoopDrainer>(*l->loop);
  m.lag->RegisterFollower("engine", *l->drainer);
  // Only the commit service goes to the supervisor. The loop itself is not registered here;
  // running it is left to the caller.
  sup.Add("commit", *commit.service);
  return l;
}

base::Result<std::unique_ptr<EngineHTTP>> ServeEngine(lifecycle::Supervisor& sup, const Metrics& m,
                                                      EngineHTTPParts parts) {
  const appconfig::Config& cfg = *parts.settings;
  auto h = std::make_unique<EngineHTTP>();
  // Comes before the datasource registry is made, so a failure here has nothing to close.
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<platform::http::Handler> metrics_handler,
                         metrics::NewHandler(m.registry));
  h->datasources = datasource::NewRegistry(NewDatasourceBuilder());
  std::shared_ptr<platform::http::Handler> api;
  if (parts.status) {
    base::Result<std::shared_ptr<platform::http::Handler>> made =
        NewAPIHandler(cfg, {.status = parts.status,
                            .store = parts.store,
                            .datasources = h->datasources,
                            .reload = parts.reload,
                            .audit = parts.audit,
                            .commands = parts.commands,
                            .clk = parts.clk,
                            .logger = parts.logger});
    if (!made.ok()) {
      // The caller gets no EngineHTTP on failure and so could not close the registry itself. An
      // error from closing is dropped in favour of the one that caused the return.
      h->datasources->Close().IgnoreError();
      return made.error();
    }
    api = std::move(made).value();
  }
  // The same handler serves commands and queries, and both are null without a status projection;
  // metrics and health are still served then.
  base::Result<std::shared_ptr<platform::http::Handler>> root =
      NewRootHandler({.commands = api,
                      .api = api,
                      .read_only = cfg.read_only,
                      .metrics = metrics_handler,
                      .api_token = cfg.api_token,
                      .pprof = cfg.pprof,
                      .health = EngineHealth(parts.storage, std::move(parts.sinks))});
  if (!root.ok()) {
    h->datasources->Close().IgnoreError();
    return root.error();
  }
  h->root = std::move(root).value();
  WarnOpenListener(cfg.listen_addr, cfg.api_token, cfg.auth_config, parts.logger);
  if (cfg.pprof) {
    parts.logger.Warn("profiling pages on under /debug/pprof/ (loopback peers only)",
                      {{"listen", cfg.listen_addr}});
  }
  // Last on purpose: every error return lies above, so a failed step leaves no server registered.
  // The server takes the root handler that h also keeps.
  h->server = MountServer(sup, "ui-server", cfg.listen_addr, h->root, cfg.ui_shutdown_timeout,
                          parts.logger);
  return h;
}

std::unique_ptr<StorageUpkeep> StartStorageUpkeep(lifecycle::Supervisor& sup,
                                                  const EventLog& opened,
                                                  const std::shared_ptr<const clock::Clock>& clk,
                                                  const base::log::Logger& logger,
                                                  const appconfig::Config& cfg) {
  auto u = std::make_unique<StorageUpkeep>();
  // The two parts are independent: a log may have a watch, a compactor, both or neither. The
  // services work on objects of opened, which must outlive them.
  if (opened.watch != nullptr) {
    u->watch = eventlog::NewStorageWatchService(*opened.watch, eventlog::kStorageCheckInterval, clk,
                                                logger);
    u->watch_service = std::make_unique<ServiceOf<eventlog::StorageWatchService>>(*u->watch);
    sup.Add("store-watch", *u->watch_service);
  }
  if (opened.compactor != nullptr) {
    u->compaction = std::make_unique<CompactionService>(*opened.compactor, cfg.retention,
                                                        cfg.compaction_interval, clk, logger);
    sup.Add("compaction", *u->compaction);
  }
  return u;
}

void StopEngine(lifecycle::Supervisor& sup, eventlog::Log& log, const Metrics& m,
                const StatusProjection* status, const base::Status& result,
                const base::log::Logger& logger, const appconfig::Config& cfg) {
  LogTip tip(log);
  // A failed stop is logged and the shutdown goes on. Whether it may go on is decided by Stuck
  // below, so a drain that ran out of time with its services stopped still gets its snapshot.
  if (base::Status st = sup.Stop(tip, cfg.shutdown_drain_timeout); !st.ok()) {
    logger.Error("supervisor stop", {{"error", st}});
  }
  if (sup.Stuck()) {
    // A service that did not stop still runs on its thread; closing what it
    // uses under it would be worse than ending here.
    logger.Error("exit", {{"error", result}});
    // Ends the process without running destructors or exit handlers, which would tear down objects
    // the stuck thread still uses. The result is logged just before because the caller never gets
    // control back.
    std::_Exit(1);
  }
  // The collector refers to followers that the caller destroys after this, so they are taken off
  // first. The list is fixed and includes names of optional stages, such as "eventhandler", that
  // this process may not have registered.
  for (const char* name : {"snapshot", "engine", "ui", "eventdump", "notifier", "eventhandler"}) {
    m.lag->UnregisterFollower(name);
  }
  // Written after the services have stopped, so the table is no longer being updated. Without a
  // status projection nothing is written, even when a path is set.
  if (!cfg.snapshot_out.empty() && status != nullptr) {
    logger.Info("writing status snapshot", {{"path", cfg.snapshot_out}});
    if (base::Status st = WriteStatusSnapshot(cfg.snapshot_out, *status->table); !st.ok()) {
      logger.Error("status snapshot", {{"error", st}});
    }
  }
}

}  // namespace orvel::cmd
