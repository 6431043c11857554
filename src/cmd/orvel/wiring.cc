/*
 * Builds the objects a role with an event log runs on from the parsed settings. The event log has
 * to be opened before the metrics, because the lag collector reads the log's tip by reference; the
 * audit log and the command bus depend on neither. No state is kept here: what is opened belongs
 * to the caller, and a failing builder returns an error in place of a partly filled result.
 */
#include "cmd/orvel/wiring.h"

#include <utility>

#include "absl/strings/str_format.h"
#include "base/strings.h"
#include "base/url.h"
#include "eventlog/json_codec.h"
#include "ident/ident.h"
#include "internal/metrics/registry.h"
#include "platform/nats/location.h"

namespace orvel::cmd {
namespace {

constexpr int kAuditRingRecords = 1024;
// 67,108,864 bytes. The shift is done in int, so a left operand of 2048 or more would overflow
// before the widening to int64_t.
constexpr int64_t kAuditFileBytes = 64 << 20;

std::string DurabilityText(const eventlog::Durability& d) {
  auto text = [](bool b) { return b ? "true" : "false"; };
  return absl::StrFormat("{Persistent:%s ReplayFromSeq:%s Shared:%s}", text(d.persistent),
                         text(d.replay_from_seq), text(d.shared));
}

}  // namespace

base::Status CheckFileLocation(std::string_view flag, std::string_view location) {
  base::Result<std::string> scheme = base::URLScheme(location);
  if (!scheme.ok() || *scheme != "file") return base::OkStatus();
  base::Result<base::URL> url = base::ParseURL(location);
  if (!url.ok() || url->host.empty() || url->host == "localhost") return base::OkStatus();
  return base::Error(
      absl::StrFormat("main: -%s: file location %s has host %s; write file:///absolute/path", flag,
                      base::Quote(location), base::Quote(url->host)));
}

base::Status CheckRetentionFeasible(const eventlog::Durability& durability,
                                    const appconfig::Config& cfg) {
  if (!cfg.retain || durability.persistent) return base::OkStatus();
  return base::Error(absl::StrFormat(
      "main: -retain requires a transport that persists events across restart, but %s does "
      "not (durability: %s)",
      base::Quote(nats::MaskLocation(cfg.eventlog_url)), DurabilityText(durability)));
}

base::Result<EventLog> OpenEventLog(base::log::Logger logger, const appconfig::Config& cfg) {
  base::Result<std::shared_ptr<const eventlog::EventCodec>> codec =
      eventlog::NewCodec(cfg.eventlog_codec);
  if (!codec.ok()) return base::Wrap(codec.error(), "main: -eventlog-codec");
  // Runs before the transport is made, so a misread path is refused before anything is opened
  // there. The error already names the flag and goes up unwrapped.
  ORVEL_RETURN_IF_ERROR(CheckFileLocation("eventlog", cfg.eventlog_url));
  // The cast comes before the shift so that the product is computed in size_t: 4096 MiB gives
  // 4,294,967,296 where size_t has 64 bits, which an int could not hold.
  base::Result<std::unique_ptr<eventlog::Transport>> transport =
      eventlog::NewTransport(cfg.eventlog_url, *codec, cfg.retention, logger,
                             static_cast<size_t>(cfg.eventlog_memory_mib) << 20, cfg.nats_replicas);
  if (!transport.ok()) return base::Wrap(transport.error(), "main: -eventlog");
  const eventlog::Durability d = (*transport)->Durability();
  logger.Info("event log transport", {{"url", nats::MaskLocation(cfg.eventlog_url)},
                                      {"codec", cfg.eventlog_codec},
                                      {"persistent", d.persistent},
                                      {"replay_from_seq", d.replay_from_seq},
                                      {"shared", d.shared}});
  EventLog out;
  // Both casts yield null for a transport without that interface. They must precede the move
  // below, which empties transport; the object itself stays where it is, so the pointers remain
  // valid under the log's ownership.
  out.compactor = dynamic_cast<eventlog::Compactor*>(transport->get());
  out.watch = dynamic_cast<eventlog::StorageWatch*>(transport->get());
  out.log = eventlog::NewLog(std::move(transport).value());
  if (base::Status st = CheckRetentionFeasible(d, cfg); !st.ok()) {
    // The close error is dropped so that the caller sees the conflict between the settings.
    out.log->Close().IgnoreError();
    return st.error();
  }
  return out;
}

Metrics NewMetrics(eventlog::Log& log) {
  Metrics m{.registry = metrics::NewRegistry(),
            .lag = metrics::NewEventlogLagCollector(std::make_shared<LogTip>(log))};
  m.registry->MustRegister(m.lag);
  return m;
}

base::Result<std::unique_ptr<audit::Log>> NewAuditLog(std::shared_ptr<const clock::Clock> clk,
                                                      base::log::Logger logger,
                                                      std::shared_ptr<audit::Observer> observer,
                                                      const appconfig::Config& cfg) {
  // The bare word is compared before any URL parsing; the clock, logger and observer go unused on
  // this path.
  if (cfg.audit_url == "memory") return audit::NewMemoryLog(kAuditRingRecords);
  base::Result<base::URL> url = base::ParseURL(cfg.audit_url);
  if (!url.ok()) {
    return base::Error::Wrapping(absl::StrFormat("main: -audit: parse %s: %s",
                                                 base::Quote(cfg.audit_url), url.error().Text()),
                                 {url.error()});
  }
  if (url->scheme != "file") {
    return base::Error(
        absl::StrFormat("main: -audit: unknown scheme %s", base::Quote(url->scheme)));
  }
  ORVEL_RETURN_IF_ERROR(CheckFileLocation("audit", cfg.audit_url));
  // The observer outlives the log, which holds it by reference.
  base::Result<std::unique_ptr<audit::Log>> log = audit::NewFileLog(
      url->path, kAuditFileBytes, cfg.audit_retention, [clk] { return clk->Now(); },
      std::move(logger), *observer);
  if (!log.ok()) return base::Wrap(log.error(), "main: -audit");
  return std::move(log).value();
}

base::Result<CmdbusWiring> NewCmdbusWiring(base::log::Logger logger,
                                           std::shared_ptr<cmdbus::Observer> observer,
                                           const appconfig::Config& cfg) {
  CmdbusWiring w;
  if (cfg.coordination == "memory") return w;
  base::Result<std::unique_ptr<queue::Queue>> q =
      queue::NewQueue(cfg.coordination, logger, cfg.nats_replicas);
  if (!q.ok()) return base::Wrap(q.error(), "cmd/orvel: cmdbus");
  w.queue = std::move(q).value();
  w.answers = cmdbus::NewAnswers(w.queue, ident::Random().NewID(), logger);
  // observer is copied here and moved into the ingress next, so these two statements cannot swap.
  // The answers come before both because both take them.
  w.bus = cmdbus::NewBus(w.queue, cfg.engine_id, logger, observer, w.answers);
  w.ingress =
      cmdbus::NewIngress(w.queue, logger, std::move(observer), {cmdbus::WithAnswers(w.answers)});
  return w;
}

}  // namespace orvel::cmd
