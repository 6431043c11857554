#include "cmd/orvel/eventhandler_role.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "clock/clock.h"
#include "cmd/orvel/eventhandler_wiring.h"
#include "cmd/orvel/membership.h"
#include "cmd/orvel/migrate.h"
#include "cmd/orvel/role_metrics.h"
#include "cmd/orvel/serve.h"
#include "cmd/orvel/wiring.h"
#include "cmd/orvel/worker.h"
#include "coordination/membership.h"
#include "engine/replay.h"
#include "graph/graph.h"
#include "internal/lifecycle/supervisor.h"

namespace orvel::cmd {

base::Status RunEventHandler(const base::Context& ctx, base::log::Logger logger,
                             const appconfig::Config& settings) {
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const config::Config> conf,
                         LoadConfig(settings.config_path, settings.config_profile, logger));
  ORVEL_ASSIGN_OR_RETURN(EventLog opened, OpenEventLog(logger, settings));
  eventlog::Log& log = *opened.log;
  std::shared_ptr<const clock::Clock> clk = std::make_shared<clock::System>();
  Metrics m = NewMetrics(log);
  std::shared_ptr<const RoleMetrics> obs = NewRoleMetrics(*m.registry);
  std::unique_ptr<lifecycle::Supervisor> sup = lifecycle::NewSupervisor(clk, logger);
  LogTip tip(log);

  // Every way out stops what runs and closes what is open, in this order;
  // a process with threads still running cannot just exit.
  std::shared_ptr<coordination::KV> kv;
  auto finish = [&](base::Status result) -> base::Status {
    base::Status stopped = sup->Stop(tip, settings.shutdown_drain_timeout);
    if (!stopped.ok()) logger.Error("supervisor stop", {{"error", stopped}});
    if (sup->Stuck()) {
      // A service that did not stop still uses the log and the store.
      logger.Error("exit", {{"error", base::Join(result, stopped)}});
      std::_Exit(1);
    }
    logger.Info("closing event log");
    if (base::Status st = log.Close(); !st.ok()) logger.Error("event log close", {{"error", st}});
    if (kv) {
      logger.Info("closing coordination store");
      if (base::Status st = kv->Close(); !st.ok()) {
        logger.Error("coordination store close", {{"error", st}});
      }
    }
    return base::Join(result, stopped);
  };

  // Replayed first: with memory coordination the runner's epoch starts
  // above every epoch on the log, or a restart would fence its handlers.
  graph::Reachability reach = graph::NewReachability(conf->graph);
  base::Result<engine::ReplaySeed> seed = engine::Replay(ctx, log, reach, logger, *obs->engine);
  if (!seed.ok()) return finish(seed.error());

  // Membership runs under a context the process's cancellation does not
  // end, so that a stop still leaves the set.
  base::Result<RoleMembershipWiring> joined = NewRoleMembershipWiring(
      base::Context::Background(), coordination::kEventHandlerMembership, settings.eventhandler_id,
      clk, obs->coordination, settings, logger, seed->MaxEpoch());
  if (!joined.ok()) return finish(joined.error());
  RoleMembershipWiring& w = *joined;
  kv = w.kv;
  auto own =
      std::make_shared<RoleOwnership>(settings.eventhandler_id, w.forwarder->Updates(), obs->engine,
                                      std::make_shared<NoopOwnershipListener>());
  // Ownership holds before the first change is decided.
  own->Refresh(w.first);
  sup->Add("eventhandler-membership-watch", *w.forwarder);
  sup->Add("eventhandler-membership", *w.heartbeat);
  sup->Add("eventhandler-ownership", *own);

  EventHandlers h = NewEventHandlerConsumer(
      conf, clk, exec::NewLogDiagnostics(logger, settings.log_level), log, logger, settings, *seed,
      std::make_shared<EventHandlerOwnership>(own), obs);
  sup->Add("eventhandler", *h.service);
  sup->Add("eventhandler-follower", *h.follower);
  m.lag->RegisterFollower("eventhandler", *h.follower);

  base::Result<std::shared_ptr<platform::http::Handler>> handler = NewWorkerHandler(m.registry);
  if (!handler.ok()) return finish(base::Wrap(handler.error(), "main: eventhandler"));
  std::unique_ptr<lifecycle::Service> server =
      MountServer(*sup, "eventhandler-server", settings.listen_addr, *handler,
                  settings.ui_shutdown_timeout, logger);

  logger.Info("eventhandler starting", {{"eventhandler_id", settings.eventhandler_id}});
  base::Status waited = WaitUntilStopped(ctx, *sup);
  base::Status result = finish(waited);
  m.lag->UnregisterFollower("eventhandler");
  return result;
}

}  // namespace orvel::cmd
