/*
 * Assembles the Livestatus side of an engine from the bottom up: the stores that hold state, the
 * followers that fill them from the event log, the tables that read them, then the handler and the
 * server. Queries go from the server through the handler to the tables, while commands leave
 * through the sink and the submitter to the engine's command channel. Building starts nothing; the
 * caller runs the followers, the reload stage and the server as separate services. The pieces
 * refer to one another, so the wiring owns them together.
 */
#include "cmd/orvel/livestatus_wiring.h"

#include <utility>

#include "livestatus/tables.h"
#include "projection/table.h"

namespace orvel::cmd {
namespace {

// The submitter as the handler's command sink.
class SubmitterSink final : public livestatus::CommandSink {
 public:
  // Keeps only a reference. In the wiring submitter_ is declared before sink_, so the submitter is
  // destroyed after this adapter.
  explicit SubmitterSink(extcmd::Submitter& s) : s_(s) {}
  // livestatus::CommandSink
  base::Status Submit(const base::Context& ctx, std::string_view peer,
                      std::string_view line) override {
    return s_.Submit(ctx, peer, line);
  }

 private:
  extcmd::Submitter& s_;
};

class ServerService final : public lifecycle::Service {
 public:
  explicit ServerService(livestatus::Server& s) : s_(s) {}
  // lifecycle::Service
  base::Status RunLoop(base::Context ctx) override { return s_.RunLoop(std::move(ctx)); }

 private:
  livestatus::Server& s_;
};

}  // namespace

LivestatusWiring::~LivestatusWiring() {
  // The body runs before any member is destroyed, so the collector lets go of the followers while
  // they still exist. The names must match those used at registration.
  if (parts_.lag) {
    parts_.lag->UnregisterFollower("livestatus");
    parts_.lag->UnregisterFollower("livestatus-log");
  }
}

base::Status LivestatusWiring::RunLoop(base::Context ctx) {
  return TeeReloads(ctx, parts_.reloads_in, reloads, *reload_sink_);
}

std::unique_ptr<LivestatusWiring> NewLivestatusWiring(LivestatusParts parts) {
  // The constructor is private and only this function is a friend, which rules out make_unique.
  std::unique_ptr<LivestatusWiring> w(new LivestatusWiring(std::move(parts)));
  // Refers to the parts stored in the wiring, not to the emptied argument, so the references taken
  // below stay valid after this function returns.
  const LivestatusParts& p = w->parts_;
  const appconfig::Config& settings = *p.settings;

  w->store = config::NewStore(p.config);
  w->reload_sink_ = std::make_unique<StoreReloadSink>(*w->store);

  // One reading of the clock serves both the activity counters and the tables, so they agree on
  // the start time.
  const base::Time start = p.clk->Now();
  w->activity = std::make_unique<livestatus::Activity>(start);
  std::shared_ptr<projection::Table> table = projection::NewTable();
  // The table is filled before the projection takes it over. The follower below continues from the
  // same seed: if its last event is 120, following starts after 120, with no event missed or
  // applied twice.
  table->Restore(p.seed->Objects());
  table->RestoreProgram(p.seed->Program());
  w->projection = livestatus::NewProjection(std::move(table));
  w->projection->CountInto(*w->activity);
  w->follower_observer_ = metrics::NewFollowerObserver("livestatus", p.metrics->eventlog);
  w->follower = std::make_unique<DrainingFollower>(
      eventlog::NewFollower(*p.log, {.seq = p.seed->LastSeq(), .follow = true}, *w->projection,
                            {eventlog::WithFollowerObserver(*w->follower_observer_)}));

  w->ring = livestatus::NewLogRing(static_cast<size_t>(settings.livestatus_log_cache));
  w->log_observer_ = metrics::NewFollowerObserver("livestatus-log", p.metrics->eventlog);
  // The seed restores the status table but not the ring, so this follower starts from sequence 0
  // and asks only for the event types the ring takes.
  w->log_follower = std::make_unique<DrainingFollower>(eventlog::NewFollower(
      *p.log, {.seq = 0, .follow = true, .types = livestatus::LogRingEventTypes()}, *w->ring,
      {eventlog::WithFollowerObserver(*w->log_observer_)}));

  livestatus::Tables tables = livestatus::NewTables(*w->store, *w->projection, start, p.clk,
                                                    *w->ring, *p.audit, w->activity.get());

  std::vector<livestatus::HandlerOption> options = {livestatus::WithClock(p.clk),
                                                    livestatus::WithActivity(*w->activity),
                                                    livestatus::WithProjection(*w->projection)};
  // In read-only mode the handler gets no command sink at all. The any-peer option is added only
  // together with a sink, as it means nothing without one.
  if (!settings.read_only) {
    w->submitter_ = extcmd::NewSubmitter(p.commands, *p.ids, *p.audit, p.clk);
    w->sink_ = std::make_unique<SubmitterSink>(*w->submitter_);
    options.push_back(livestatus::WithCommandSink(*w->sink_));
    if (settings.livestatus_tcp_commands) options.push_back(livestatus::WithCommandsFromAnyPeer());
  }
  std::shared_ptr<livestatus::Handler> handler = livestatus::NewHandler(
      std::move(tables), p.logger, *p.metrics->livestatus, std::move(options));
  w->server = livestatus::NewServer(settings.livestatus_listen, settings.livestatus_socket,
                                    std::move(handler), p.clk, p.logger, *p.metrics->livestatus);
  w->server_service = std::make_unique<ServerService>(*w->server);

  // The seed is the loop's from here on.
  w->parts_.seed = nullptr;
  // The collector is optional, and the destructor makes the same test, so registering and
  // unregistering stay paired.
  if (p.lag) {
    p.lag->RegisterFollower("livestatus", *w->follower);
    p.lag->RegisterFollower("livestatus-log", *w->log_follower);
  }
  return w;
}

}  // namespace orvel::cmd
