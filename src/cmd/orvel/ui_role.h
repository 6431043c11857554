#pragma once
// The console role (-target ui): the console and the query API over a
// status projection that follows the event log, without an engine. With a
// command bus (-coordination other than "memory") its accepted commands are
// handed to the engines through the bus's ingress.

#include <memory>
#include <string_view>

#include "audit/log.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "command/command.h"
#include "command/reply.h"
#include "internal/appconfig/appconfig.h"
#include "internal/lifecycle/supervisor.h"

namespace orvel::cmd {

// What the console's command service refuses: the command bus carries
// commands for one object only.
inline constexpr char kUIRefusesSelectors[] =
    "-target ui forwards commands for single objects only";

// Hands each command taken from its queue to the engines, one at a time in
// the order they were handed over. A sent one is counted "sent" and answered
// by the engine that takes it (through the submitter). A failed submit is
// logged at warn as "ui: submit command to engine fleet failed" (type,
// error), counted with outcome "error" and answered unavailable with
// "forward: <error>", which the command service records.
class UICommandForwardService final : public lifecycle::Service {
 public:
  class Submitter {
   public:
    virtual ~Submitter() = default;
    // On success the submitter owns the request's answer; on failure it
    // leaves it unanswered.
    virtual base::Status Submit(const base::Context& ctx, const command::Request& r) = 0;
  };
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void ObserveUICommandSubmitted(std::string_view outcome) = 0;
  };

  // submitter and observer must outlive the service.
  UICommandForwardService(base::Chan<command::Request> commands, Submitter& submitter,
                          Observer& observer, base::log::Logger logger)
      : commands_(std::move(commands)),
        submitter_(submitter),
        observer_(observer),
        logger_(std::move(logger)) {}

  // lifecycle::Service: until ctx ends; always ok.
  base::Status RunLoop(base::Context ctx) override;

 private:
  void Forward(const base::Context& ctx, const command::Request& r);

  const base::Chan<command::Request> commands_;
  Submitter& submitter_;
  Observer& observer_;
  const base::log::Logger logger_;
};

// Runs the role until ctx ends (ok) or a service dies ("main: service
// died: ..."), joined with the supervisor's stop error; at the stop the
// projection drains to the log's last event and, with -snapshot-out, the
// status snapshot is written. The event log, configuration, audit log,
// stored snapshot, command bus and identity document end the start with
// their own errors.
base::Status RunUI(const base::Context& ctx, base::log::Logger logger,
                   const appconfig::Config& cfg);

}  // namespace orvel::cmd
