/*
 * Assembles the role's services and runs them under one supervisor until the context ends or a
 * service fails. Membership views travel from the forwarder over its updates channel into
 * SinkOwnership, whose member list then answers, object by object, whether the sinks here forward
 * a result. The event log feeds the sinks and, through its last sequence number, the lag metric
 * and the drain at shutdown. The order of calls matters: ownership is filled before the sinks are
 * added, and the log and the coordination store are closed after the services have stopped.
 */
#include "cmd/orvel/sink_role.h"

#include <cstdlib>
#include <map>
#include <optional>

#include "base/mutex.h"
#include "base/strings.h"
#include "clock/clock.h"
#include "cmd/orvel/membership.h"
#include "cmd/orvel/migrate.h"
#include "cmd/orvel/serve.h"
#include "cmd/orvel/sinks.h"
#include "cmd/orvel/worker.h"
#include "config/store.h"
#include "coordination/owner.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "internal/metrics/collectors.h"
#include "internal/metrics/registry.h"
#include "sink/progress.h"
#include "sink/spec_hash.h"

namespace orvel::cmd {
namespace {

// The drain barrier's target and the lag collector's source: the log's
// last sequence number.
class EventLogTip final : public lifecycle::LogTip {
 public:
  // The log is borrowed, so it must outlive each holder of the tip, the lag collector among them.
  explicit EventLogTip(eventlog::Log& log) : log_(log) {}
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override { return log_.LastSeq(ctx); }

 private:
  eventlog::Log& log_;
};

}  // namespace

// Processes that hold the same member list compute the same owner, so with distinct ids one of
// them answers true for an object. While their lists differ, two may claim it or none may.
bool SinkOwnership::Owns(std::string_view object_text) const {
  base::MutexLock lock(mu_);
  if (members_.empty()) return false;
  return coordination::Owner(object_text, members_) == self_id_;
}

void SinkOwnership::Refresh(const coordination::MembersView& view) {
  std::vector<std::string> ids = view.IDs();
  // The size is taken before the swap, because afterwards ids holds the previous members.
  const int size = static_cast<int>(ids.size());
  {
    base::MutexLock lock(mu_);
    members_.swap(ids);
  }  // the old list is freed outside the lock
  if (membership_ != nullptr) membership_->ObserveMembership(size, view.epoch, 0);
}

base::Status SinkOwnership::RunLoop(base::Context ctx) {
  for (;;) {
    base::Result<coordination::MembersView> view = updates_.Recv(ctx);
    // A failed receive is the one way out of the loop. It is returned as ok, so an ordinary stop
    // does not look like a service failure.
    if (!view.ok()) return base::OkStatus();
    Refresh(*view);
  }
}

base::Status RunSink(const base::Context& ctx, base::log::Logger logger,
                     const appconfig::Config& settings) {
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const config::Config> cfg,
                         LoadConfig(settings.config_path, settings.config_profile, logger));
  using SinkMap = std::map<std::string, config::SinkSpec>;
  ORVEL_ASSIGN_OR_RETURN(const SinkMap selected, NewSelectedSinks(cfg->sinks, logger, settings));
  ORVEL_ASSIGN_OR_RETURN(std::shared_ptr<const eventlog::EventCodec> codec,
                         eventlog::NewCodec(settings.eventlog_codec));
  ORVEL_ASSIGN_OR_RETURN(
      std::unique_ptr<eventlog::Transport> transport,
      eventlog::NewTransport(settings.eventlog_url, codec, settings.retention, logger));
  // The returns above need no cleanup. From here on an early return has to close the log itself,
  // as the two failure branches below do.
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport));

  std::shared_ptr<const clock::Clock> clk = std::make_shared<clock::System>();
  auto tip = std::make_shared<EventLogTip>(*log);
  std::shared_ptr<platform::metrics::Registry> registry = metrics::NewRegistry();
  std::shared_ptr<metrics::EventlogLagCollector> lag = metrics::NewEventlogLagCollector(tip);
  registry->MustRegister(lag);
  std::shared_ptr<const RoleMetrics> obs = NewRoleMetrics(*registry);
  auto health = std::make_shared<sink::Health>(clk, logger, obs->sink);
  auto checks = std::make_shared<internal::health::Checks>();
  // The lambda holds its own reference to health, so the check stays valid for as long as the
  // handler can call it.
  checks->Add("sinks", [health] { return SinkHealthProblems(*health); });
  base::Result<std::shared_ptr<platform::http::Handler>> handler_made =
      NewWorkerHandler(registry, checks);
  if (!handler_made.ok()) {
    log->Close().IgnoreError();
    return base::Wrap(handler_made.error(), "main: sink");
  }
  // The worker's two routes, /metrics and /healthz, are all this role serves.
  std::shared_ptr<platform::http::Handler> handler = std::move(handler_made).value();

  // Membership runs under a context the process's cancellation does not
  // end, so that a stop still leaves the set.
  base::Result<RoleMembershipWiring> joined =
      NewRoleMembershipWiring(base::Context::Background(), coordination::kSinkMembership,
                              settings.sink_id, clk, obs->coordination, settings, logger);
  if (!joined.ok()) {
    log->Close().IgnoreError();
    return joined.error();
  }
  RoleMembershipWiring& m = *joined;
  std::shared_ptr<coordination::KV> kv = m.kv;

  std::unique_ptr<lifecycle::Supervisor> sup = lifecycle::NewSupervisor(clk, logger);
  auto own = std::make_shared<SinkOwnership>(settings.sink_id, m.forwarder->Updates(), obs->engine);
  // Ownership holds before any sink runs.
  own->Refresh(m.first);
  sup->Add("sink-membership-watch", *m.forwarder);
  sup->Add("sink-membership", *m.heartbeat);
  sup->Add("sink-ownership", *own);

  auto store = config::NewStore(cfg);
  LiveSinkFactory factory;
  // The builder takes plain pointers to settings, store, log and factory, and its progress
  // callback captures kv, settings and logger by reference. These must therefore outlive the
  // manager and its sinks, so keep them declared ahead of it.
  SinksBuilder builder(SinksBuilderParts{
      .settings = &settings,
      .store = store.get(),
      .log = log.get(),
      .clk = clk,
      .deps = SinkDeps{.logger = logger},
      .factory = &factory,
      .own = own,
      .rec = obs,
      .lag = lag,
      .logger = logger,
      .progress = [&kv, &settings,
                   &logger](const std::string& name) -> std::shared_ptr<sink::Progress> {
        return std::make_shared<sink::KVProgress>(*kv, name, settings.sink_id, logger);
      },
      .health = health,
  });
  std::unique_ptr<sink::Manager> manager = sink::NewManager(
      builder, sink::SinkSpecHashes(selected), std::nullopt, clk, logger, obs->sink, health);
  SinksService sinks(*manager);
  sup->Add("sinks", sinks);

  // Mounted after the sinks on purpose: the role's test expects sink-server to be stopped before
  // them. With an empty listen address the test expects the server to be reported as disabled.
  std::unique_ptr<lifecycle::Service> server = MountServer(
      *sup, "sink-server", settings.listen_addr, handler, settings.ui_shutdown_timeout, logger);

  std::vector<std::string> names;
  for (const auto& [name, declared] : selected) names.push_back(name);
  logger.Info("sink starting", {{"sink_id", settings.sink_id}, {"sinks", base::FormatList(names)}});

  base::Status waited = WaitUntilStopped(ctx, *sup);
  base::Status stopped = sup->Stop(*tip, settings.shutdown_drain_timeout);
  if (!stopped.ok()) logger.Error("supervisor stop", {{"error", stopped}});
  if (sup->Stuck()) {
    // A service that did not stop still uses the log and the store.
    logger.Error("exit", {{"error", base::Join(waited, stopped)}});
    // _Exit runs no destructors and no atexit handlers, so the objects that the stuck service
    // still uses are not torn down under it. Both Close calls below are skipped as well.
    std::_Exit(1);
  }

  logger.Info("closing event log");
  if (base::Status st = log->Close(); !st.ok()) logger.Error("event log close", {{"error", st}});
  logger.Info("closing coordination store");
  if (base::Status st = kv->Close(); !st.ok()) {
    logger.Error("coordination store close", {{"error", st}});
  }
  // Close errors are logged above but not returned, so the result depends on the wait and the stop
  // alone.
  return base::Join(waited, stopped);
}

}  // namespace orvel::cmd
