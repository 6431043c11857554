#include "cmd/orvel/notifier_role.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include "clock/clock.h"
#include "cmd/orvel/membership.h"
#include "cmd/orvel/migrate.h"
#include "cmd/orvel/notifier_wiring.h"
#include "cmd/orvel/serve.h"
#include "cmd/orvel/wiring.h"
#include "cmd/orvel/worker.h"
#include "coordination/membership.h"
#include "eventlog/payload.h"
#include "platform/httpclient/client.h"

namespace orvel::cmd {
namespace {

// The highest epoch on the log's notification requests, the epochs the
// consumer fences against. With memory coordination the role's epoch starts
// above it: a new store counts from 0 again, so a restarted notifier would
// deliver nothing until its heartbeats had counted that far.
base::Result<uint64_t> HighestRequestEpoch(const base::Context& ctx, eventlog::Log& log) {
  std::unique_ptr<eventlog::ReadStream> s = log.Read(
      ctx,
      {.seq = 0, .follow = false, .types = {std::string(eventlog::NotificationRequested::kType)}});
  uint64_t highest = 0;
  while (s->Next(ctx)) highest = std::max(highest, s->Data().epoch);
  const base::Status err = base::Join(s->Err(), s->Close());
  if (!err.ok()) return base::Wrap(err.error(), "main: notifier: read event log");
  return highest;
}

}  // namespace

base::Status RunNotifier(const base::Context& ctx, base::log::Logger logger,
                         const appconfig::Config& settings) {
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const config::Config> conf,
                         LoadConfig(settings.config_path, settings.config_profile, logger));
  ORVEL_ASSIGN_OR_RETURN(EventLog opened, OpenEventLog(logger, settings));
  const std::unique_ptr<eventlog::Log> log = std::move(opened.log);
  Metrics m = NewMetrics(*log);
  std::shared_ptr<const RoleMetrics> obs = NewRoleMetrics(*m.registry);
  std::shared_ptr<const clock::Clock> clk = std::make_shared<clock::System>();
  LogTip tip(*log);
  std::unique_ptr<lifecycle::Supervisor> sup = lifecycle::NewSupervisor(clk, logger);

  uint64_t above_epoch = 0;
  if (settings.coordination == "memory") {
    base::Result<uint64_t> highest = HighestRequestEpoch(ctx, *log);
    if (!highest.ok()) {
      log->Close().IgnoreError();
      return highest.error();
    }
    above_epoch = *highest;
  }
  // Membership runs under a context the process's cancellation does not
  // end, so that a stop still leaves the set.
  base::Result<RoleMembershipWiring> joined = NewRoleMembershipWiring(
      base::Context::Background(), coordination::kNotifierMembership, settings.notifier_id, clk,
      obs->coordination, settings, logger, above_epoch);
  if (!joined.ok()) {
    log->Close().IgnoreError();
    return joined.error();
  }
  RoleMembershipWiring& w = *joined;

  // What the services use is declared before the stop below, so that it
  // outlives every service; each way out stops the supervisor (which takes
  // this member out of the set) and closes the log and the store.
  std::unique_ptr<deliver::Dispatcher> dispatcher;
  std::unique_ptr<NotifierConsumer> n;
  std::unique_ptr<lifecycle::Service> server;
  auto handle = std::make_shared<RoleConsumerHandle>();
  auto own = std::make_shared<RoleOwnership>(settings.notifier_id, w.forwarder->Updates(),
                                             obs->engine, handle);
  auto finish = [&](base::Status result) -> base::Status {
    base::Status stopped = sup->Stop(tip, settings.shutdown_drain_timeout);
    if (!stopped.ok()) logger.Error("supervisor stop", {{"error", stopped}});
    if (sup->Stuck()) {
      // A service that did not stop still uses the log and the store.
      logger.Error("exit", {{"error", base::Join(result, stopped)}});
      std::_Exit(1);
    }
    m.lag->UnregisterFollower("notifier");
    logger.Info("closing event log");
    if (base::Status st = log->Close(); !st.ok()) logger.Error("event log close", {{"error", st}});
    logger.Info("closing coordination store");
    if (base::Status st = w.kv->Close(); !st.ok()) {
      logger.Error("coordination store close", {{"error", st}});
    }
    return base::Join(result, stopped);
  };

  own->Refresh(w.first);
  sup->Add("notifier-membership-watch", *w.forwarder);
  sup->Add("notifier-membership", *w.heartbeat);
  sup->Add("notifier-ownership", *own);

  base::Result<std::unique_ptr<deliver::Dispatcher>> made = NewDeliveryDispatcher(
      *conf, httpclient::NewClient(), clk, *log, obs->deliver, logger, settings);
  if (!made.ok()) return finish(made.error());
  dispatcher = std::move(made).value();
  base::Result<uint64_t> head = log->LastSeq(base::Context::Background());
  if (!head.ok()) return finish(head.error());

  n = NewNotifierConsumer(*dispatcher, *head, *log, conf->macros, RenotifyIntervalsOf(*conf), own,
                          obs, logger, settings);
  // From here on every later member view reaches the consumer.
  handle->Bind(n->listener);
  AddNotifierServices(*sup, *n, *m.lag);

  base::Result<std::shared_ptr<platform::http::Handler>> handler = NewWorkerHandler(m.registry);
  if (!handler.ok()) return finish(handler.error());
  server = MountServer(*sup, "notifier-server", settings.listen_addr, *handler,
                       settings.ui_shutdown_timeout, logger);
  logger.Info("notifier starting", {{"notifier_id", settings.notifier_id}});

  return finish(WaitUntilStopped(ctx, *sup));
}

}  // namespace orvel::cmd
