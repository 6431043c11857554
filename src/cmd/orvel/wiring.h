#pragma once
// The wiring that the roles with an event log share: the event log and its
// feasibility with the settings, the metrics registry and its lag
// collector, the command audit log, the command bus, and the log's tip for
// the drain barrier. The configuration is loaded with migrate.h's LoadConfig.

#include <memory>
#include <string>
#include <string_view>

#include "audit/log.h"
#include "base/log.h"
#include "base/result.h"
#include "clock/clock.h"
#include "cmd/orvel/role_metrics.h"
#include "cmdbus/cmdbus.h"
#include "config/config.h"
#include "eventlog/compaction.h"
#include "eventlog/log.h"
#include "eventlog/store_watch.h"
#include "internal/appconfig/appconfig.h"
#include "internal/lifecycle/supervisor.h"
#include "internal/metrics/collectors.h"
#include "platform/metrics/registry.h"
#include "queue/queue.h"

namespace orvel::cmd {

// Refuses a file location with a host part ("file://var/orvel" names host
// "var" and path "/orvel"), which would put the files somewhere the
// operator did not mean: "main: -<flag>: file location \"file://var/orvel\"
// has host \"var\"; write file:///absolute/path". "localhost" is no host.
// Other locations pass.
base::Status CheckFileLocation(std::string_view flag, std::string_view location);

struct EventLog {
  std::unique_ptr<eventlog::Log> log;
  // The log's transport as a compactor, when it compacts in passes (the
  // embedded store); owned by log.
  eventlog::Compactor* compactor = nullptr;
  // The log's transport as a watched storage (the embedded store); owned
  // by log.
  eventlog::StorageWatch* watch = nullptr;
};

// The event log of -eventlog with the -eventlog-codec codec, the four
// retention durations and, for the memory log, -eventlog-memory-mib; logs
// "event log transport" (url, codec, persistent, replay_from_seq, shared),
// then CheckRetentionFeasible. Errors:
//   main: -eventlog-codec: <cause>
//   main: -eventlog: <cause>
//   main: -retain requires a transport ...   (CheckRetentionFeasible)
base::Result<EventLog> OpenEventLog(base::log::Logger logger, const appconfig::Config& cfg);

// With -retain on a transport that does not persist: "main: -retain
// requires a transport that persists events across restart, but "memory"
// does not (durability: {Persistent:false ReplayFromSeq:false Shared:false})".
base::Status CheckRetentionFeasible(const eventlog::Durability& durability,
                                    const appconfig::Config& cfg);

// The tip of the event log for the drain barrier and the lag collector;
// log must outlive it.
class LogTip final : public lifecycle::LogTip {
 public:
  explicit LogTip(eventlog::Log& log) : log_(log) {}
  base::Result<uint64_t> LastSeq(const base::Context& ctx) override { return log_.LastSeq(ctx); }

 private:
  eventlog::Log& log_;
};

struct Metrics {
  std::shared_ptr<platform::metrics::Registry> registry;
  std::shared_ptr<metrics::EventlogLagCollector> lag;
};

// A fresh registry with a lag collector over log registered in it; log must
// outlive both.
Metrics NewMetrics(eventlog::Log& log);

// "memory": a ring of the last 1024 records. A file URL: the JSON-lines
// log in its path, files of at most 64 MiB kept for -audit-retention.
// Errors:
//   main: -audit: parse "<text>": <cause>
//   main: -audit: <cause>                    (the file log cannot be opened,
//                                             a file location with a host)
//   main: -audit: unknown scheme "s3"
base::Result<std::unique_ptr<audit::Log>> NewAuditLog(std::shared_ptr<const clock::Clock> clk,
                                                      base::log::Logger logger,
                                                      std::shared_ptr<audit::Observer> observer,
                                                      const appconfig::Config& cfg);

struct CmdbusWiring {
  std::unique_ptr<cmdbus::Bus> bus;
  std::unique_ptr<cmdbus::Ingress> ingress;
  std::shared_ptr<queue::Queue> queue;
  // Where the outcomes of the commands both hand on come back; its RunLoop
  // is the service "cmdbus-answers".
  std::shared_ptr<cmdbus::Answers> answers;
};

// All null with -coordination "memory"; otherwise the bus (its own id
// -engine-id) and the ingress over a queue opened from -coordination, both
// with the answers of a random id of this process.
// Error: "cmd/orvel: cmdbus: <cause>".
base::Result<CmdbusWiring> NewCmdbusWiring(base::log::Logger logger,
                                           std::shared_ptr<cmdbus::Observer> observer,
                                           const appconfig::Config& cfg);

}  // namespace orvel::cmd
