#pragma once
// The Livestatus part of the engine composition: a read model of its own
// (the configuration store that reloads swap, a status projection restored
// from the replay seed and following the log, the log ring), the tables
// over it, the command intake unless -read-only, the server, and the
// reload stage between the API relay and the next one.
//
//   auto ls = cmd::NewLivestatusWiring({...});   // when an address is set
//   sup->Add("livestatus-projection", *ls->follower);
//   sup->Add("livestatus-log", *ls->log_follower);
//   sup->Add("livestatus-tee", *ls);
//   sup->Add("livestatus-server", *ls->server_service);

#include <memory>

#include "audit/log.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "clock/clock.h"
#include "cmd/orvel/engine_role.h"
#include "cmd/orvel/reload_wiring.h"
#include "cmd/orvel/role_metrics.h"
#include "command/command.h"
#include "command/reply.h"
#include "config/config.h"
#include "config/store.h"
#include "engine/reload_message.h"
#include "engine/replay_seed.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "ident/ident.h"
#include "internal/appconfig/appconfig.h"
#include "internal/extcmd/intake.h"
#include "internal/lifecycle/supervisor.h"
#include "internal/metrics/collectors.h"
#include "livestatus/activity.h"
#include "livestatus/handler.h"
#include "livestatus/log_ring.h"
#include "livestatus/read_model.h"
#include "livestatus/server.h"

namespace orvel::cmd {

struct LivestatusParts {
  std::shared_ptr<const config::Config> config;  // of the start
  eventlog::Log* log = nullptr;
  // The reloads the previous stage passes on.
  base::Chan<engine::Reload> reloads_in;
  std::shared_ptr<const clock::Clock> clk;
  base::log::Logger logger;
  std::shared_ptr<const RoleMetrics> metrics;
  // The followers are registered here under "livestatus" and
  // "livestatus-log", and taken off again when the wiring goes.
  std::shared_ptr<metrics::EventlogLagCollector> lag;
  const appconfig::Config* settings = nullptr;
  const engine::ReplaySeed* seed = nullptr;
  // The engine's local command channel, which the API's commands use too.
  base::Chan<command::Request> commands;
  ident::Source* ids = nullptr;
  audit::Log* audit = nullptr;
};

// The wiring; its RunLoop is the reload stage ("livestatus-tee"): each
// reload's configuration goes into store, then the reload goes on through
// reloads, unchanged. Everything given in LivestatusParts must outlive it.
class LivestatusWiring final : public lifecycle::Service {
 public:
  LivestatusWiring(const LivestatusWiring&) = delete;
  LivestatusWiring& operator=(const LivestatusWiring&) = delete;
  ~LivestatusWiring() override;

  // lifecycle::Service
  // TeeReloads from reloads_in to reloads.
  base::Status RunLoop(base::Context ctx) override;

  std::unique_ptr<config::Store> store;
  // What the server and the projection did, for the status table.
  std::unique_ptr<livestatus::Activity> activity;
  std::unique_ptr<livestatus::Projection> projection;
  std::unique_ptr<livestatus::LogRing> ring;
  // Follows the log from after the seed's last event, every kind.
  std::unique_ptr<DrainingFollower> follower;
  // Follows the log from its first event, the ring's kinds.
  std::unique_ptr<DrainingFollower> log_follower;
  std::unique_ptr<livestatus::Server> server;
  // server as a service.
  std::unique_ptr<lifecycle::Service> server_service;
  // Unbuffered: the next stage of the reload chain reads it.
  base::Chan<engine::Reload> reloads;

 private:
  friend std::unique_ptr<LivestatusWiring> NewLivestatusWiring(LivestatusParts parts);
  explicit LivestatusWiring(LivestatusParts parts) : reloads(0), parts_(std::move(parts)) {}

  LivestatusParts parts_;
  std::unique_ptr<StoreReloadSink> reload_sink_;
  std::unique_ptr<eventlog::FollowerObserver> follower_observer_;
  std::unique_ptr<eventlog::FollowerObserver> log_observer_;
  std::unique_ptr<extcmd::Submitter> submitter_;
  std::unique_ptr<livestatus::CommandSink> sink_;
};

// Builds the wiring for -livestatus-listen and -livestatus-socket (at
// least one set): the submitter over parts.commands unless -read-only, the
// handler accepting TCP commands from any peer with -livestatus-tcp-commands,
// the ring of -livestatus-log-cache entries. The followers are registered
// with parts.lag; nothing is started.
std::unique_ptr<LivestatusWiring> NewLivestatusWiring(LivestatusParts parts);

}  // namespace orvel::cmd
