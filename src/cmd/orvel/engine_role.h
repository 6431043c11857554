#pragma once
// The engine process (-target all and -target engine): opens the stores,
// builds every component, registers the long-running ones with a supervisor
// in a fixed order, runs the engine loop on the calling thread, and stops
// and closes everything in a fixed order when the loop ends. "all" runs
// every check in the process; "engine" hands them to workers over the work
// queue.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "clock/clock.h"
#include "cmd/orvel/role_metrics.h"
#include "config/config.h"
#include "config/store.h"
#include "engine/assembly.h"
#include "engine/reload.h"
#include "eventlog/follower.h"
#include "eventlog/log.h"
#include "exec/http_probe.h"
#include "exec/legacy_runner.h"
#include "internal/appconfig/appconfig.h"
#include "internal/eventdump/eventdump.h"
#include "internal/lifecycle/supervisor.h"
#include "queue/queue.h"
#include "state/objects.h"
#include "work/dispatcher.h"

namespace orvel::cmd {

// Runs the engine composition until ctx is cancelled (then ok after an
// orderly stop) or a service dies ("main: service died: <name>: <error>",
// joined after the loop's own error). A failing step ends it at once with
// that step's error.
base::Status RunEngine(const base::Context& ctx, base::log::Logger logger,
                       const appconfig::Config& cfg);

struct ExecutionWiring {
  std::shared_ptr<engine::RunnerFactory> factory;
  std::shared_ptr<work::Dispatcher> dispatcher;  // "engine" only
  std::shared_ptr<queue::Queue> queue;           // "engine" only
};

// "all": the local runner factory. "engine": the work queue of -queue, the
// dispatcher over it (JSON codecs, -engine-id, a grace of 5 s) and the
// remote runner factory. Logs "execution wired" (target; queue and engine_id
// for "engine"). Errors: "main: execution wiring: <cause>" when the queue
// cannot be opened, "main: execution wiring: unsupported target "ui"".
base::Result<ExecutionWiring> NewExecutionWiring(std::shared_ptr<const clock::Clock> clk,
                                                 std::shared_ptr<const exec::HTTPClient> http,
                                                 std::shared_ptr<exec::Diagnostics> diag,
                                                 std::shared_ptr<work::Observer> observer,
                                                 base::log::Logger logger,
                                                 const appconfig::Config& cfg);

// When the check_executed retention is positive and shorter than the
// longest freshness threshold of the passive objects (the first in passive
// order on a tie), warns "check_executed retention is shorter than the
// longest freshness_threshold; ..." with retention, freshness_threshold and
// object.
void WarnRetentionShorterThanFreshness(const eventlog::Retention& retention,
                                       const state::Objects& objects, base::log::Logger logger);

// Appends one config_reloaded event (added objects, nothing removed,
// changed or unchanged, at, generation) stamped with epoch and writer.
// Error: "record boot generation: <cause>".
base::Status RecordBootGeneration(const base::Context& ctx, eventlog::Log& log, int64_t added,
                                  const std::string& generation, uint64_t epoch,
                                  const std::string& writer, base::Time at);

// A follower of the log run as a service; a drainer for the barrier
// exactly when drains is set.
class FollowerService : public lifecycle::Service {
 public:
  explicit FollowerService(std::unique_ptr<eventlog::Follower> f) : f_(std::move(f)) {}
  base::Status RunLoop(base::Context ctx) override { return f_->RunLoop(ctx); }
  uint64_t Applied() const { return f_->AppliedSeq(); }

 private:
  const std::unique_ptr<eventlog::Follower> f_;
};

class DrainingFollower final : public FollowerService, public lifecycle::Drainer {
 public:
  using FollowerService::FollowerService;
  uint64_t AppliedSeq() const override { return Applied(); }
};

struct EventDump {
  std::unique_ptr<eventdump::File> file;
  std::unique_ptr<eventdump::Dumper> dumper;
  std::unique_ptr<eventlog::FollowerObserver> observer;
  std::unique_ptr<DrainingFollower> follower;
};

// With an empty path logs "event dump disabled" and gives null. Otherwise
// opens (truncates) path and logs "event dump writing" (path); the follower
// reads the log from its first event and waits at its end. Error: "main:
// events-out: <cause>".
base::Result<std::unique_ptr<EventDump>> NewEventDump(
    const std::string& path, eventlog::Log& log,
    std::shared_ptr<metrics::EventlogMetrics> followers, base::log::Logger logger);

}  // namespace orvel::cmd
