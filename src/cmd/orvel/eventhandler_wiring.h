#pragma once
// The event-handler consumer as the engine process and the event-handler
// role build it: the same options, the same follower of the four event
// kinds it reads, the same start state from the replay; only the ownership
// differs.

#include <memory>
#include <string_view>

#include "base/log.h"
#include "clock/clock.h"
#include "cmd/orvel/engine_role.h"
#include "cmd/orvel/role_metrics.h"
#include "config/config.h"
#include "engine/replay_seed.h"
#include "eventhandler/eventhandler.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "exec/legacy_runner.h"
#include "internal/appconfig/appconfig.h"
#include "internal/lifecycle/supervisor.h"
#include "notifier/notifier.h"

namespace orvel::cmd {

// The membership ownerships of this package (the engine's and the roles')
// as the consumer asks them. The ownership must be safe to ask from the
// follower's thread.
class EventHandlerOwnership final : public eventhandler::Ownership {
 public:
  explicit EventHandlerOwnership(std::shared_ptr<notifier::Ownership> own) : own_(std::move(own)) {}
  // eventhandler::Ownership
  bool Owns(std::string_view key) override { return own_->Owns(key); }
  uint64_t Epoch() override { return own_->Epoch(); }

 private:
  const std::shared_ptr<notifier::Ownership> own_;
};

// The consumer's run as a service; it reports no applied sequence number.
class EventHandlerService final : public lifecycle::Service {
 public:
  explicit EventHandlerService(eventhandler::Consumer& c) : c_(c) {}
  // lifecycle::Service
  base::Status RunLoop(base::Context ctx) override { return c_.RunLoop(std::move(ctx)); }

 private:
  eventhandler::Consumer& c_;
};

// The configuration's handlers and macros, sharing its lifetime.
std::shared_ptr<const eventhandler::HandlerMap> HandlersOf(std::shared_ptr<const config::Config> c);
std::shared_ptr<const eventhandler::MacroMap> MacrosOf(std::shared_ptr<const config::Config> c);

// All null when no consumer runs in this process. Registered as
// "eventhandler" (service), then "eventhandler-follower" (follower, with
// the lag collector under "eventhandler").
struct EventHandlers {
  std::unique_ptr<eventhandler::Consumer> consumer;
  std::unique_ptr<EventHandlerService> service;
  std::unique_ptr<eventlog::FollowerObserver> observer;
  std::unique_ptr<DrainingFollower> follower;
};

// The consumer appending to log (which must outlive it) with
// -eventhandler-workers shards, the configuration's handlers and macros,
// its metrics as observer, ownership, and the seed's switches; its
// follower reads the log from after the seed's last event and waits at
// its end.
EventHandlers NewEventHandlerConsumer(std::shared_ptr<const config::Config> conf,
                                      std::shared_ptr<const clock::Clock> clk,
                                      std::shared_ptr<exec::Diagnostics> diag, eventlog::Log& log,
                                      base::log::Logger logger, const appconfig::Config& settings,
                                      const engine::ReplaySeed& seed,
                                      std::shared_ptr<eventhandler::Ownership> ownership,
                                      std::shared_ptr<const RoleMetrics> metrics);

// The engine process's consumer: NewEventHandlerConsumer only when
// -read-only is off, -eventhandler-execution is "embedded" and some object
// has a handler; otherwise nothing.
EventHandlers NewEventHandlers(std::shared_ptr<const config::Config> conf,
                               std::shared_ptr<const clock::Clock> clk,
                               std::shared_ptr<exec::Diagnostics> diag, eventlog::Log& log,
                               base::log::Logger logger, const appconfig::Config& settings,
                               const engine::ReplaySeed& seed,
                               std::shared_ptr<eventhandler::Ownership> ownership,
                               std::shared_ptr<const RoleMetrics> metrics);

}  // namespace orvel::cmd
