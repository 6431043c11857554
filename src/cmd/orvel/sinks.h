#pragma once
// The executable's sink wiring: which configured sinks a process runs, the
// factory that turns one declaration into its output, the builder the
// sink manager calls for one name, the reload relay that tells the manager
// of each new sink set, and the pieces the engine composition registers.
//
//   auto w = cmd::NewSinkWiring({...});       // selection already made
//   sup->Add("sink-config-tee", *w->tee);     // among the reload relays
//   sup->Add("sinks", *w->sinks);             // before the compaction service

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "cmd/orvel/clickhouse_sinks.h"
#include "cmd/orvel/role_metrics.h"
#include "config/config.h"
#include "config/output.h"
#include "config/store.h"
#include "engine/reload_message.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "internal/appconfig/appconfig.h"
#include "internal/lifecycle/supervisor.h"
#include "internal/metrics/collectors.h"
#include "sink/forwarder.h"
#include "sink/health.h"
#include "sink/manager.h"
#include "sink/sink.h"

namespace orvel::cmd {

// What the factory hands every output it builds.
struct SinkDeps {
  base::log::Logger logger;
  // The envelope codec; given only to outputs whose input is "events".
  std::shared_ptr<const eventlog::EventCodec> codec;
};

// One built output, with what the wiring must know of it beyond the sink
// contracts.
struct SinkRuntime {
  // A sink::Sink, a sink::EventSink, or both.
  std::shared_ptr<sink::Output> output;
  // Null when the output has no tables to create.
  std::shared_ptr<SchemaEnsurer> schema;
  // Its LastSeq is shared by every process that writes the same
  // destination (a table), so each process keeps its own progress.
  bool shared = false;
};

class SinkFactory {
 public:
  virtual ~SinkFactory() = default;
  // ctx bounds what building waits for (dialling a database).
  virtual base::Result<SinkRuntime> NewSink(const base::Context& ctx, const std::string& name,
                                            const config::SinkSpec& declared,
                                            const SinkDeps& deps) = 0;
};

// The output a declaration names. A cursor path gives a sink::CursorFile;
// the codec reaches only outputs whose input is "events". Errors:
//   sink "a": clickhouse: <cause>
//   sink "a": archive sink not yet implemented     (the archive is built apart)
base::Result<SinkRuntime> NewSinkFromSpec(const base::Context& ctx, const std::string& name,
                                          const config::SinkSpec& declared, const SinkDeps& deps);

// The production factory: NewSinkFromSpec.
class LiveSinkFactory final : public SinkFactory {
 public:
  base::Result<SinkRuntime> NewSink(const base::Context& ctx, const std::string& name,
                                    const config::SinkSpec& declared,
                                    const SinkDeps& deps) override {
    return NewSinkFromSpec(ctx, name, declared, deps);
  }
};

// The configured sinks this process runs, by -sinks and -target (see
// sink::SelectSinks for the refusals).
base::Result<std::map<std::string, config::SinkSpec>> NewSelectedSinks(
    const std::map<std::string, config::SinkSpec>& configured, const base::log::Logger& logger,
    const appconfig::Config& settings);

// The sink half of the reload validator: a configuration whose sinks this
// process could not select is refused with the selection's error.
base::Status ValidateSinkReload(const config::Config& next, const appconfig::Config& settings,
                                const base::log::Logger& logger);

// A forwarder or follower as the manager and the drain barrier see it.
class SinkService : public lifecycle::Drainer {
 public:
  virtual base::Status RunLoop(const base::Context& ctx) = 0;
};

// One built sink: its service and how to release its output.
struct BuiltSink {
  std::string name;
  std::unique_ptr<SinkService> service;
  std::function<base::Status()> close;
};

// The progress record of a shared output for the sink name; null when the
// process keeps none.
using ProgressFor = std::function<std::shared_ptr<sink::Progress>(const std::string& name)>;

// The events sinks among sinks, in byte order of names: the archive apart,
// the ClickHouse events table (schema applied first) and every other kind
// from the factory, each behind an EventForwarder. Logs "event sinks
// disabled" when there is none. On a failure the outputs already built are
// closed. Errors:
//   main: event sinks: codec: <cause>
//   sink "a": clickhouse: <cause>, sink "a": ensure schema: <cause>
//   sink "a": remote_write sink does not support input: "events"
//   the factory's error unchanged
// rec and health (told of every delivered batch) may be null.
base::Result<std::vector<BuiltSink>> NewEventSinks(
    const base::Context& ctx, const std::map<std::string, config::SinkSpec>& sinks,
    std::string_view codec_name, eventlog::Log& log, const std::shared_ptr<const clock::Clock>& clk,
    SinkDeps deps, SinkFactory& factory, const std::shared_ptr<const RoleMetrics>& rec,
    const base::log::Logger& logger, const std::shared_ptr<sink::Health>& health = nullptr);

// The metrics sinks among sinks, in byte order of names, each behind a
// Forwarder gated by own and the sink's selector over store; ctx bounds
// opening the outputs and applying their schemas. Logs
// "perfdata sinks disabled" when there is none. Errors:
//   sink "a": ensure schema: <cause>
//   sink "a": selector: <cause>
//   the factory's error unchanged
// own, rec, progress and health may be null.
base::Result<std::vector<BuiltSink>> NewPerfdataSinks(
    const base::Context& ctx, const std::map<std::string, config::SinkSpec>& sinks,
    eventlog::Log& log, const std::shared_ptr<const clock::Clock>& clk, SinkFactory& factory,
    const std::shared_ptr<const sink::Ownership>& own, const SinkDeps& deps,
    const std::shared_ptr<const RoleMetrics>& rec, const config::Store& store,
    const base::log::Logger& logger, const ProgressFor& progress = nullptr,
    const std::shared_ptr<sink::Health>& health = nullptr);

// The archive at the sink's URL behind a follower of every event: from the
// start of the log, or after what Recover found when the log survives
// restarts. Logs "archive writing" (url with its secret masked, from_seq).
// Errors: the archive's own ("archive: ..."), "archive: recover: <cause>".
base::Result<BuiltSink> NewArchiveSink(const base::Context& ctx,
                                       const std::shared_ptr<const eventlog::EventCodec>& codec,
                                       eventlog::Log& log,
                                       const std::shared_ptr<const clock::Clock>& clk,
                                       const config::ArchiveSinkSpec& declared,
                                       const std::string& name, const base::log::Logger& logger,
                                       const std::shared_ptr<const RoleMetrics>& rec);

// What a SinksBuilder works from; everything referred to outlives it.
struct SinksBuilderParts {
  const appconfig::Config* settings = nullptr;
  const config::Store* store = nullptr;  // read at every build
  eventlog::Log* log = nullptr;
  std::shared_ptr<const clock::Clock> clk;
  SinkDeps deps;
  SinkFactory* factory = nullptr;
  std::shared_ptr<const sink::Ownership> own;          // null: every object
  std::shared_ptr<const RoleMetrics> rec;              // may be null
  std::shared_ptr<metrics::EventlogLagCollector> lag;  // may be null
  base::log::Logger logger;
  ProgressFor progress;                  // may be null
  std::shared_ptr<sink::Health> health;  // may be null
};

// The manager's builder: one sink from the store's current configuration.
class SinksBuilder final : public sink::Builder {
 public:
  explicit SinksBuilder(SinksBuilderParts parts) : p_(std::move(parts)) {}

  // Errors:
  //   sink "a": <selection error>
  //   sink "a": not currently configured
  //   sink "a": event sink not built, sink "a": perfdata sink not built
  //   sink "a": unsupported input "x"
  //   and those of NewEventSinks and NewPerfdataSinks unchanged
  base::Result<std::unique_ptr<sink::Runner>> Build(const base::Context& ctx,
                                                    std::string_view name) override;

 private:
  SinksBuilderParts p_;
};

// A built sink as the manager runs it; registered with the lag collector
// as "sink/<name>" while it lives.
class SinkManagerRunner final : public sink::Runner {
 public:
  SinkManagerRunner(BuiltSink built, std::shared_ptr<metrics::EventlogLagCollector> lag);
  uint64_t AppliedSeq() const override { return built_.service->AppliedSeq(); }
  base::Status RunLoop(const base::Context& ctx) override { return built_.service->RunLoop(ctx); }
  // Unregisters from the lag collector, then closes the output.
  base::Status Close() override;

 private:
  BuiltSink built_;
  const std::shared_ptr<metrics::EventlogLagCollector> lag_;
};

// The manager as a supervised service that the drain barrier waits for.
class SinksService final : public lifecycle::Service, public lifecycle::Drainer {
 public:
  explicit SinksService(sink::Manager& m) : m_(m) {}
  base::Status RunLoop(base::Context ctx) override { return m_.RunLoop(ctx); }
  uint64_t AppliedSeq() const override { return m_.AppliedSeq(); }

 private:
  sink::Manager& m_;
};

// The reload relay "sink-config-tee": for each reload it sends the hashes
// of the new selection to the manager, then passes the reload on. A
// selection that fails is logged ("sink reload: select sinks") and the
// manager keeps its sinks; the reload still goes on.
class SinkReloadTee final : public lifecycle::Service {
 public:
  SinkReloadTee(const appconfig::Config& settings, base::Chan<engine::Reload> reloads_in,
                base::Chan<engine::Reload> reloads, base::Chan<sink::SpecHashMap> sink_reloads,
                base::log::Logger logger)
      : settings_(settings),
        in_(std::move(reloads_in)),
        out_(std::move(reloads)),
        sink_reloads_(std::move(sink_reloads)),
        logger_(std::move(logger)) {}

  // Ends with ctx's error, or ok once reloads_in is closed.
  base::Status RunLoop(base::Context ctx) override;

 private:
  const appconfig::Config& settings_;
  const base::Chan<engine::Reload> in_;
  const base::Chan<engine::Reload> out_;
  const base::Chan<sink::SpecHashMap> sink_reloads_;
  const base::log::Logger logger_;
};

// What the engine composition (roles all and engine) hands the sink wiring.
struct SinkWiringParts {
  const appconfig::Config* settings = nullptr;
  // The selection made right after the configuration was loaded.
  std::map<std::string, config::SinkSpec> selected;
  const config::Store* store = nullptr;  // the one the API configuration relay swaps
  eventlog::Log* log = nullptr;
  std::shared_ptr<const clock::Clock> clk;
  base::log::Logger logger;
  // The engine's object ownership; null forwards every object.
  std::shared_ptr<const sink::Ownership> own;
  std::shared_ptr<const RoleMetrics> rec;
  std::shared_ptr<metrics::EventlogLagCollector> lag;
  // The tee's place in the reload chain: from the previous relay, to the
  // next (the engine loop). Unbuffered.
  base::Chan<engine::Reload> reloads_in;
  base::Chan<engine::Reload> reloads_out;
};

// The problems of health as "/healthz" lists them, one line per refused
// sink: `sink "otel": <error> (since <time>)`.
std::vector<std::string> SinkHealthProblems(const sink::Health& health);

// The sink pieces of the engine composition; keep it until the supervisor
// has stopped.
struct SinkWiring {
  std::shared_ptr<sink::Health> health;  // for "/healthz"
  LiveSinkFactory factory;
  std::unique_ptr<SinksBuilder> builder;
  std::unique_ptr<sink::Manager> manager;
  std::unique_ptr<SinkReloadTee> tee;   // register as "sink-config-tee"
  std::unique_ptr<SinksService> sinks;  // register as "sinks", even with no sink
};

std::unique_ptr<SinkWiring> NewSinkWiring(const SinkWiringParts& parts);

}  // namespace orvel::cmd
