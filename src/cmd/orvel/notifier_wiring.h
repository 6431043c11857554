#pragma once
// The notification components of a process: the delivery dispatcher over
// the configured contacts, the engine's requester, and the notifier
// consumer with its log follower and the digest service. The engine
// process builds them with NewNotifications, the notifier role with
// NewDeliveryDispatcher and NewNotifierConsumer. Everything is built once
// at start: a reload changes the consumer's macros, never the dispatcher's
// contacts.
//
//   ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Notifications> n, NewNotifications(...));
//   if (n && n->consumer) AddNotifierServices(*sup, *n->consumer, *lag);
//   ... the loop gets n->requester (null without notifications)

#include <cstdint>
#include <map>
#include <memory>

#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "cmd/orvel/engine_role.h"
#include "cmd/orvel/reload_wiring.h"
#include "cmd/orvel/role_metrics.h"
#include "config/config.h"
#include "deliver/dispatcher.h"
#include "deliver/requester.h"
#include "deliver/route/route.h"
#include "engine/ports.h"
#include "engine/replay_seed.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "internal/appconfig/appconfig.h"
#include "internal/lifecycle/supervisor.h"
#include "internal/metrics/collectors.h"
#include "notifier/notifier.h"
#include "platform/httpclient/client.h"

namespace orvel::cmd {

// The dispatcher over the routes of conf's contacts (NewContactRoutes with
// client and the SMTP, Telegram and incidentio settings), a static resolver
// of their addresses, 4 attempts of at most 30 s each with back-off from
// 1 s up to 30 s and random jitter, observer as its delivery observer.
// A route or template error comes back unchanged, naming the contact:
//   deliver: contact "ops": template: ...
// log must outlive the dispatcher.
base::Result<std::unique_ptr<deliver::Dispatcher>> NewDeliveryDispatcher(
    const config::Config& conf, std::shared_ptr<const httpclient::Client> client,
    std::shared_ptr<const clock::Clock> clk, eventlog::Log& log,
    std::shared_ptr<deliver::DeliveryObserver> observer, base::log::Logger logger,
    const appconfig::Config& settings, const deliver::route::Options& routes = {});

// The digest loop of a dispatcher as a service ("notifier-grouper"): when
// stopped it sends every open digest at once, then returns ok.
class NotifierGrouperService final : public lifecycle::Service {
 public:
  explicit NotifierGrouperService(deliver::Dispatcher& d) : d_(d) {}
  // lifecycle::Service
  base::Status RunLoop(base::Context ctx) override {
    d_.RunGroupLoop(ctx);
    return base::OkStatus();
  }

 private:
  deliver::Dispatcher& d_;
};

// The loop's requester over a deliver::Requester, which it owns.
class LoopRequester final : public engine::Requester {
 public:
  explicit LoopRequester(std::unique_ptr<deliver::Requester> r) : r_(std::move(r)) {}
  // engine::Requester
  base::Status Request(const base::Context& ctx, const deliver::Request& request,
                       const eventlog::Stamp& stamp) override {
    return r_->Request(ctx, request, stamp);
  }
  void Forget(const state::ObjectID& id) override { r_->Forget(id); }

 private:
  const std::unique_ptr<deliver::Requester> r_;
};

// The consumer and what runs it: its services "notifier" (the shards),
// "notifier-follower" (the three notification kinds from the log's first
// event, following) and "notifier-grouper" (the dispatcher's digests).
// Members are declared so that each outlives what refers to it.
struct NotifierConsumer {
  std::unique_ptr<notifier::DeliveryDispatcher> target;
  std::unique_ptr<notifier::Consumer> consumer;
  // Tells the consumer of every membership change.
  std::shared_ptr<engine::OwnershipListener> listener;
  std::unique_ptr<lifecycle::Service> service;
  std::unique_ptr<eventlog::FollowerObserver> observer;
  std::unique_ptr<DrainingFollower> follower;
  std::unique_ptr<NotifierGrouperService> grouper;
};

// The renotification interval of every level of every policy of conf.
notifier::RenotifyIntervals RenotifyIntervalsOf(const config::Config& conf);

// A consumer over d (which must outlive it) that catches up to head_seq
// before dispatching, as soon as its follower has read that far, with
// -notify-workers shards of -notify-queue ids, the macros, the intervals
// that age requests, metrics->notifier as its observer and ownership; failed
// dispatches are logged to logger. Its follower reads log (which must
// outlive it) and reports to metrics->eventlog under "notifier".
std::unique_ptr<NotifierConsumer> NewNotifierConsumer(
    deliver::Dispatcher& d, uint64_t head_seq, eventlog::Log& log, notifier::Macros macros,
    notifier::RenotifyIntervals intervals, std::shared_ptr<notifier::Ownership> ownership,
    std::shared_ptr<const RoleMetrics> metrics, base::log::Logger logger,
    const appconfig::Config& settings);

// Registers "notifier", "notifier-follower" (also with lag as "notifier")
// and "notifier-grouper", in this order, so that the supervisor stops the
// grouper first, then the consumer, and the follower after the drain.
void AddNotifierServices(lifecycle::Supervisor& sup, NotifierConsumer& n,
                         metrics::EventlogLagCollector& lag);

struct Notifications {
  std::unique_ptr<deliver::Dispatcher> dispatcher;
  std::shared_ptr<engine::Requester> requester;
  // Null with -notify-delivery external: notifier processes deliver.
  std::unique_ptr<NotifierConsumer> consumer;
};

// Null (and ok) when conf has no notification policies: the engine then
// requests nothing. Otherwise the dispatcher (its errors unchanged, also
// with -notify-delivery external), the requester over log with the ids
// the replay seed saw, and, when delivery is embedded, the consumer that
// catches up to the seed's last sequence number with the engine's
// ownership.
base::Result<std::unique_ptr<Notifications>> NewNotifications(
    const config::Config& conf, std::shared_ptr<const httpclient::Client> client,
    std::shared_ptr<const clock::Clock> clk, eventlog::Log& log, base::log::Logger logger,
    std::shared_ptr<const RoleMetrics> metrics, const appconfig::Config& settings,
    const engine::ReplaySeed& seed, std::shared_ptr<notifier::Ownership> ownership);

// The relay "notifier-config-tee"'s component: the consumer takes each new
// configuration's macros, and a reload that adds contacts or changes any
// of the boot contacts warns
//   deliver: contact changes take effect after a restart  contacts=[a b]
// because the dispatcher keeps its boot routes. The consumer must outlive
// the sink.
class NotifierConfigSink final : public ReloadSink {
 public:
  NotifierConfigSink(notifier::Consumer& consumer,
                     std::map<notify::ContactID, config::ContactSpec> boot_contacts,
                     base::log::Logger logger)
      : macros_(consumer), boot_(std::move(boot_contacts)), logger_(std::move(logger)) {}
  // ReloadSink
  void Swap(std::shared_ptr<const config::Config> cfg) override;

 private:
  NotifierReloadSink macros_;
  const std::map<notify::ContactID, config::ContactSpec> boot_;
  const base::log::Logger logger_;
};

}  // namespace orvel::cmd
