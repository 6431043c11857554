/*
 * Turns sink declarations into running services over the event log and keeps that set in step with
 * configuration reloads. NewSinkWiring joins the parts: the tee sends hashes of each new selection
 * to the manager, and the manager asks SinksBuilder for one sink by name. Build selects again from
 * the store's current configuration and goes through NewEventSinks or NewPerfdataSinks, which open
 * the output, apply its schema if it has one, and put a forwarder or follower in front. An output
 * opened during a failed build is closed before the error is returned, so ownership passes to the
 * caller only on success.
 */
#include "cmd/orvel/sinks.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "absl/strings/str_cat.h"
#include "archive/archive.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "eventlog/follower.h"
#include "sink/cursor.h"
#include "sink/exec/exec_sink.h"
#include "sink/file/file_sink.h"
#include "sink/http/http_sink.h"
#include "sink/otlp/otlp_sink.h"
#include "sink/remotewrite/remotewrite_sink.h"
#include "sink/select.h"
#include "sink/spec_hash.h"

namespace orvel::cmd {
namespace {

// Gives sink "a" without a colon, so callers that concatenate add ": " themselves, while
// base::Wrap supplies its own separator.
std::string SinkPrefix(std::string_view name) {
  return absl::StrCat("sink ", base::ToAbsl(base::Quote(name)));
}

// The lag collector is keyed by this string, so registering and unregistering must both build it
// here. The archive's follower observer carries the same name.
std::string FollowerName(std::string_view name) {
  return absl::StrCat("sink/", base::ToAbsl(name));
}

const config::SinkCommon& CommonOf(const config::SinkSpec& declared) {
  // The lambda spells out its reference return type: with a deduced type it would return a copy,
  // and the function would hand back a reference to a dead temporary. The result is valid as long
  // as declared is.
  return std::visit([](const auto& s) -> const config::SinkCommon& { return s.common; }, declared);
}

std::unique_ptr<sink::Cursor> CursorAt(const std::string& path) {
  // An empty path means no cursor is kept, and the output gets a null pointer in its options.
  if (path.empty()) return nullptr;
  return std::make_unique<sink::CursorFile>(path);
}

// Keeps the output alive for as long as its schema step may be called.
template <class S>
class OwnedSchema final : public SchemaEnsurer {
 public:
  explicit OwnedSchema(std::shared_ptr<S> s) : s_(std::move(s)) {}
  base::Status EnsureSchema(const base::Context& ctx) override { return s_->EnsureSchema(ctx); }
  base::Result<sink::clickhouse::TableLayout> Layout(const base::Context& ctx) override {
    return s_->Layout(ctx);
  }

 private:
  const std::shared_ptr<S> s_;
};

// A forwarder over its own view of the log.
template <class F>
class ForwardingService final : public SinkService, public metrics::AppliedAtSource {
 public:
  // Built in two steps because the forwarder needs a source that already lives inside this object:
  // construct, build the forwarder over source(), then call set. Until set is called f_ is null,
  // and the three calls below dereference it.
  explicit ForwardingService(eventlog::Log& log) : src_(log) {}
  sink::LogSource& source() { return src_; }
  void set(std::unique_ptr<F> f) { f_ = std::move(f); }

  base::Status RunLoop(const base::Context& ctx) override { return f_->RunLoop(ctx); }
  uint64_t AppliedSeq() const override { return f_->AppliedSeq(); }
  base::Time AppliedAt() const override { return f_->AppliedAt(); }

 private:
  sink::LogSource src_;
  // Declared after src_ so that it is destroyed first; the forwarder was built over that source.
  std::unique_ptr<F> f_;
};

// Unlike ForwardingService it reports no AppliedAt, only the sequence number its follower has
// applied.
class ArchiveService final : public SinkService {
 public:
  ArchiveService(eventlog::Log& log, eventlog::Position from, std::shared_ptr<archive::Archive> a,
                 std::unique_ptr<eventlog::FollowerObserver> obs)
      : archive_(std::move(a)), obs_(std::move(obs)) {
    // Reads the members, not the parameters, which have been moved from by now. The follower is
    // made with references to the archive and the observer, so both must be in place first.
    follower_ = obs_ ? eventlog::NewFollower(log, std::move(from), *archive_,
                                             {eventlog::WithFollowerObserver(*obs_)})
                     : eventlog::NewFollower(log, std::move(from), *archive_);
  }
  base::Status RunLoop(const base::Context& ctx) override { return follower_->RunLoop(ctx); }
  uint64_t AppliedSeq() const override { return follower_->AppliedSeq(); }

 private:
  const std::shared_ptr<archive::Archive> archive_;
  const std::unique_ptr<eventlog::FollowerObserver> obs_;
  // Must stay below archive_ and obs_: members are destroyed in reverse order, so the follower
  // goes before what it refers to.
  std::unique_ptr<eventlog::Follower> follower_;
};

// Closes every output built so far, joining their errors to err.
base::Error CloseAll(const base::Status& err, std::vector<BuiltSink>& built) {
  // The cause goes first, followed by one status per output: a failure with two sinks built joins
  // three statuses. The services still exist while their outputs are closed and are destroyed by
  // the clear that follows.
  std::vector<base::Status> all{err};
  for (BuiltSink& b : built) all.push_back(b.close());
  built.clear();
  return base::Join(all).error();
}

std::function<base::Status()> Closer(std::shared_ptr<sink::Output> out) {
  // The closure holds its own share of the output, so the output can still be closed whatever
  // becomes of the service that writes to it.
  return [out = std::move(out)] { return out->Close(); };
}

}  // namespace

base::Result<SinkRuntime> NewSinkFromSpec(const base::Context& ctx, const std::string& name,
                                          const config::SinkSpec& declared, const SinkDeps& deps) {
  const bool events = CommonOf(declared).input == "events";
  // Outputs with another input get a null codec even when deps carries one.
  std::shared_ptr<const eventlog::EventCodec> codec = events ? deps.codec : nullptr;
  // Called only inside the branch that is taken, so a cursor object is made just for the kind
  // being built. It captures by reference and must not outlive this call.
  const auto output_at = [&](const std::string& cursor) {
    return sink::OutputOptions{.cursor = CursorAt(cursor), .codec = codec, .logger = deps.logger};
  };
  return std::visit(
      [&](const auto& s) -> base::Result<SinkRuntime> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, config::ClickHouseSinkSpec>) {
          base::Result<std::unique_ptr<sink::clickhouse::Sink>> made =
              NewClickHouseSink(ctx, s, deps.logger);
          if (!made.ok()) return base::Wrap(made.error(), SinkPrefix(name) + ": clickhouse");
          // One object under shared ownership serves as both output and schema step, so the schema
          // handle stays usable even if the caller drops the output first.
          std::shared_ptr<sink::clickhouse::Sink> out = std::move(made).value();
          // The one kind marked shared; NewPerfdataSinks reads the flag to decide whether to ask
          // for a progress record.
          return SinkRuntime{.output = out,
                             .schema = std::make_shared<OwnedSchema<sink::clickhouse::Sink>>(out),
                             .shared = true};
        } else if constexpr (std::is_same_v<T, config::OTLPSinkSpec>) {
          return SinkRuntime{.output = std::make_shared<sink::otlp::Sink>(sink::otlp::Options{
                                 .post = {.name = name, .endpoint = s.url, .headers = s.headers},
                                 .output = output_at(s.cursor)})};
        } else if constexpr (std::is_same_v<T, config::FileSinkSpec>) {
          return SinkRuntime{
              .output = std::make_shared<sink::file::Sink>(sink::file::Options{
                  .path = s.path, .rotate_bytes = s.rotate_bytes, .output = output_at(s.cursor)})};
        } else if constexpr (std::is_same_v<T, config::RemoteWriteSinkSpec>) {
          // Its own client with a per-request time-out, so a stalled
          // endpoint cannot hold the forwarder for ever.
          return SinkRuntime{.output = std::make_shared<sink::remotewrite::Sink>(
                                 sink::remotewrite::Options{.name = name,
                                                            .endpoint = s.url,
                                                            .cursor = CursorAt(s.cursor),
                                                            .logger = deps.logger})};
        } else if constexpr (std::is_same_v<T, config::ExecSinkSpec>) {
          return SinkRuntime{.output = std::make_shared<sink::exec::Sink>(sink::exec::Options{
                                 .command = s.command, .output = output_at(s.cursor)})};
        } else if constexpr (std::is_same_v<T, config::HTTPSinkSpec>) {
          return SinkRuntime{.output = std::make_shared<sink::http::Sink>(sink::http::Options{
                                 .post = {.name = name, .endpoint = s.url, .headers = s.headers},
                                 .output = output_at(s.cursor)})};
        } else {
          // Makes a new kind of sink a compile error here until it has a branch of its own.
          static_assert(std::is_same_v<T, config::ArchiveSinkSpec>);
          // NewEventSinks takes archives out before it calls the factory, so this is reached by an
          // archive declared with another input, such as "metrics".
          return base::Error(SinkPrefix(name) + ": archive sink not yet implemented");
        }
      },
      declared);
}

base::Result<std::map<std::string, config::SinkSpec>> NewSelectedSinks(
    const std::map<std::string, config::SinkSpec>& configured, const base::log::Logger& logger,
    const appconfig::Config& settings) {
  // The validator, the tee and the builder all select through this call, so a reload that passes
  // validation is judged by the same settings when it is applied.
  return sink::SelectSinks(configured, settings.sinks_select,
                           appconfig::TargetName(settings.target), logger);
}

base::Status ValidateSinkReload(const config::Config& next, const appconfig::Config& settings,
                                const base::log::Logger& logger) {
  return NewSelectedSinks(next.sinks, logger, settings).status();
}

base::Result<BuiltSink> NewArchiveSink(const base::Context& ctx,
                                       const std::shared_ptr<const eventlog::EventCodec>& codec,
                                       eventlog::Log& log,
                                       const std::shared_ptr<const clock::Clock>& clk,
                                       const config::ArchiveSinkSpec& declared,
                                       const std::string& name, const base::log::Logger& logger,
                                       const std::shared_ptr<const RoleMetrics>& rec) {
  base::Result<std::unique_ptr<archive::Archive>> opened =
      declared.segment_bytes > 0
          ? archive::Open(
                declared.url, codec, clk,
                {archive::WithSegmentBytes(static_cast<uint64_t>(declared.segment_bytes))})
          : archive::Open(declared.url, codec, clk);
  // The archive's errors already begin with "archive: ".
  if (!opened.ok()) return opened.error();
  std::shared_ptr<archive::Archive> arc = std::move(opened).value();
  // Runs before the follower exists, because its result may decide where the follower starts. It
  // also runs for a log that is not persistent, and a failure refuses the sink either way.
  base::Result<uint64_t> recovered = arc->Recover(ctx);
  if (!recovered.ok()) {
    // No BuiltSink owns the archive yet, so it is closed here. The close error is dropped to leave
    // the recovery error as the one reported.
    arc->Close().IgnoreError();
    return base::Wrap(recovered.error(), "archive: recover");
  }
  uint64_t from = 0;
  // A recovered number fits only a log that kept its events. If Recover returns 500 and the log
  // persists, following resumes from 500; a log that began again after a restart is read from 0,
  // because starting at 500 would pass over its first events.
  if (log.Durability().persistent) {
    from = *recovered;
  } else {
    logger.Warn(
        "archive: the event log does not survive restarts, so sealed segment names may "
        "collide after one",
        {{"sink", name}});
  }
  logger.Info("archive writing", {{"url", base::RedactURL(declared.url)}, {"from_seq", from}});
  std::unique_ptr<eventlog::FollowerObserver> obs;
  // Without metrics obs stays null, and ArchiveService then makes its follower with no observer.
  if (rec != nullptr) obs = metrics::NewFollowerObserver(FollowerName(name), rec->eventlog);
  // The service and the close function share the archive, so neither depends on the other being
  // alive.
  BuiltSink built{.name = name,
                  .service = std::make_unique<ArchiveService>(
                      log, eventlog::Position{.seq = from, .follow = true}, arc, std::move(obs)),
                  .close = [arc] { return arc->Close(); }};
  return built;
}

base::Result<std::vector<BuiltSink>> NewEventSinks(
    const base::Context& ctx, const std::map<std::string, config::SinkSpec>& sinks,
    std::string_view codec_name, eventlog::Log& log, const std::shared_ptr<const clock::Clock>& clk,
    SinkDeps deps, SinkFactory& factory, const std::shared_ptr<const RoleMetrics>& rec,
    const base::log::Logger& logger, const std::shared_ptr<sink::Health>& health) {
  // Points into the caller's map instead of copying declarations; the map is const here and
  // outlives the call.
  std::vector<const std::pair<const std::string, config::SinkSpec>*> kept;
  for (const auto& entry : sinks) {
    if (CommonOf(entry.second).input == "events") kept.push_back(&entry);
  }
  std::vector<BuiltSink> built;
  // Returns before the codec is made, so a bad codec name is an error only when some sink takes
  // events.
  if (kept.empty()) {
    logger.Info("event sinks disabled");
    return built;
  }
  base::Result<std::shared_ptr<const eventlog::EventCodec>> codec = eventlog::NewCodec(codec_name);
  if (!codec.ok()) return base::Wrap(codec.error(), "main: event sinks: codec");
  // deps was passed by value, so the codec set here does not reach the caller's copy.
  deps.codec = *codec;

  for (const auto* entry : kept) {
    const std::string& name = entry->first;
    const config::SinkSpec& declared = entry->second;
    const config::SinkCommon& common = CommonOf(declared);

    // An archive follows the log directly: it gets no forwarder, so the batch size, flush interval
    // and health options below do not apply to it.
    if (const auto* a = std::get_if<config::ArchiveSinkSpec>(&declared)) {
      base::Result<BuiltSink> arc = NewArchiveSink(ctx, *codec, log, clk, *a, name, logger, rec);
      // Adds the sink's name to an error that starts with "archive: ", giving for example sink
      // "a": archive: recover: and the cause.
      if (!arc.ok()) return CloseAll(base::Wrap(arc.error(), SinkPrefix(name)), built);
      built.push_back(std::move(arc).value());
      continue;
    }

    std::shared_ptr<sink::EventSink> out;
    // Built apart from the factory, whose ClickHouse branch makes the metrics output instead of
    // the events table.
    if (const auto* ch = std::get_if<config::ClickHouseSinkSpec>(&declared)) {
      base::Result<std::unique_ptr<sink::clickhouse::Events>> made =
          NewClickHouseEventsSink(ctx, *ch, logger);
      if (!made.ok()) {
        return CloseAll(base::Wrap(made.error(), SinkPrefix(name) + ": clickhouse"), built);
      }
      std::shared_ptr<sink::clickhouse::Events> events = std::move(made).value();
      // The schema must be in place before a forwarder can write. This output is not in built yet,
      // so CloseAll would miss it and it is closed by hand on failure.
      if (base::Status st = events->EnsureSchema(ctx); !st.ok()) {
        return CloseAll(
            base::Join(base::Wrap(st, SinkPrefix(name) + ": ensure schema"), events->Close()),
            built);
      }
      SchemaOf<sink::clickhouse::Events> schema(*events);
      LogTableLayout(ctx, schema, name, logger);
      out = events;
    } else {
      base::Result<SinkRuntime> made = factory.NewSink(ctx, name, declared, deps);
      if (!made.ok()) return CloseAll(made.error(), built);
      // The factory promises only a sink::Output, so support for events is found at run time. A
      // successful cast shares ownership with made->output; null means the kind cannot take
      // events.
      out = std::dynamic_pointer_cast<sink::EventSink>(made->output);
      if (out == nullptr) {
        base::Error refused(absl::StrCat(SinkPrefix(name), ": ",
                                         base::ToAbsl(config::SinkKind(declared)),
                                         " sink does not support input: \"events\""));
        // The refused output was already opened, so it is closed here along with those in built.
        return CloseAll(base::Join(refused, made->output->Close()), built);
      }
      logger.Info("event sink writing", {{"name", name},
                                         {"batch_size", common.batch_size},
                                         {"flush_interval", common.flush_interval}});
    }
    std::vector<sink::EventForwarderOption> opts{
        sink::WithEventBatchSize(common.batch_size),
        sink::WithEventFlushInterval(common.flush_interval)};
    if (rec != nullptr) {
      opts.push_back(sink::WithEventObserver(metrics::NewSinkObserver(name, rec->sink)));
    }
    if (health != nullptr) opts.push_back(sink::WithEventHealth(health, name));
    // Held on the heap so that the address of its source stays the same when the service is moved
    // into BuiltSink and on into the runner.
    auto svc = std::make_unique<ForwardingService<sink::EventForwarder>>(log);
    svc->set(sink::NewEventForwarder(svc->source(), out, clk, std::move(opts)));
    built.push_back(BuiltSink{.name = name, .service = std::move(svc), .close = Closer(out)});
  }
  return built;
}

base::Result<std::vector<BuiltSink>> NewPerfdataSinks(
    const base::Context& ctx, const std::map<std::string, config::SinkSpec>& sinks,
    eventlog::Log& log, const std::shared_ptr<const clock::Clock>& clk, SinkFactory& factory,
    const std::shared_ptr<const sink::Ownership>& own, const SinkDeps& deps,
    const std::shared_ptr<const RoleMetrics>& rec, const config::Store& store,
    const base::log::Logger& logger, const ProgressFor& progress,
    const std::shared_ptr<sink::Health>& health) {
  std::vector<BuiltSink> built;
  for (const auto& [name, declared] : sinks) {
    const config::SinkCommon& common = CommonOf(declared);
    // Other inputs are skipped without an error; SinksBuilder::Build rejects unsupported ones
    // before it gets here.
    if (common.input != "metrics") continue;
    base::Result<SinkRuntime> made = factory.NewSink(ctx, name, declared, deps);
    if (!made.ok()) return CloseAll(made.error(), built);
    std::shared_ptr<sink::Output> output = made->output;
    // For failures between opening this output and adding it to built. It closes the current
    // output first, then the earlier ones, and joins their errors to st.
    auto fail = [&](const base::Status& st) {
      return CloseAll(base::Join(st, output->Close()), built);
    };
    std::shared_ptr<sink::Sink> out = std::dynamic_pointer_cast<sink::Sink>(output);
    if (out == nullptr) {
      return fail(
          base::Error(absl::StrCat(SinkPrefix(name), ": ", base::ToAbsl(config::SinkKind(declared)),
                                   " sink does not support input: \"metrics\"")));
    }
    if (made->schema != nullptr) {
      // Cancelled with the build: a half-applied step (each one is
      // idempotent) runs again at the next build, and a stop need not wait
      // for a server that does not answer.
      if (base::Status st = made->schema->EnsureSchema(ctx); !st.ok()) {
        return fail(base::Wrap(st, SinkPrefix(name) + ": ensure schema"));
      }
      LogTableLayout(ctx, *made->schema, name, logger);
    }
    std::vector<sink::ForwarderOption> opts{sink::WithBatchSize(common.batch_size),
                                            sink::WithFlushInterval(common.flush_interval),
                                            sink::WithOwnership(own)};
    if (rec != nullptr)
      opts.push_back(sink::WithObserver(metrics::NewSinkObserver(name, rec->sink)));
    if (health != nullptr) opts.push_back(sink::WithHealth(health, name));
    // Three outcomes: an error refuses the sink, an empty optional means no selector option is
    // added, and a value is added to the forwarder's options.
    base::Result<std::optional<sink::ForwarderOption>> sel =
        sink::SelectorOption(store, common.selector);
    if (!sel.ok()) return fail(base::Wrap(sel.error(), SinkPrefix(name)));
    if (sel->has_value()) opts.push_back(**sel);
    // Asked only for shared outputs, where the destination's last sequence number may come from
    // another process. The callback may itself return null, and the forwarder is then made without
    // a progress record.
    if (made->shared && progress != nullptr) {
      if (std::shared_ptr<sink::Progress> p = progress(name)) {
        opts.push_back(sink::WithProgress(std::move(p)));
      }
    }
    logger.Info("perfdata sink writing", {{"name", name},
                                          {"batch_size", common.batch_size},
                                          {"flush_interval", common.flush_interval}});
    auto svc = std::make_unique<ForwardingService<sink::Forwarder>>(log);
    svc->set(sink::NewForwarder(svc->source(), out, clk, std::move(opts)));
    // Closes through the sink::Output pointer; out is the same object seen as a sink::Sink.
    built.push_back(BuiltSink{.name = name, .service = std::move(svc), .close = Closer(output)});
  }
  // Any failure has returned by now, so an empty list means that no declaration had the input
  // "metrics".
  if (built.empty()) logger.Info("perfdata sinks disabled");
  return built;
}

base::Result<std::unique_ptr<sink::Runner>> SinksBuilder::Build(const base::Context& ctx,
                                                                std::string_view name_view) {
  const std::string name(name_view);
  // Holding this pointer keeps the configuration alive while it is read, even if a reload swaps
  // the store's current one meanwhile. A null configuration counts as one with no sinks and ends
  // in "not currently configured".
  std::shared_ptr<const config::Config> cfg = p_.store->Current();
  std::map<std::string, config::SinkSpec> none;
  base::Result<std::map<std::string, config::SinkSpec>> selected =
      NewSelectedSinks(cfg != nullptr ? cfg->sinks : none, p_.logger, *p_.settings);
  if (!selected.ok()) return base::Wrap(selected.error(), SinkPrefix(name));
  // The name may have left the selection since the manager asked for it, so its absence is an
  // ordinary error.
  auto it = selected->find(name);
  if (it == selected->end()) return base::Error(SinkPrefix(name) + ": not currently configured");
  // A map of one entry lets the builders for many sinks serve a single name; they return at most
  // one BuiltSink for it.
  const std::map<std::string, config::SinkSpec> one{*it};
  const std::string& input = CommonOf(it->second).input;

  // Checked here because both builders skip inputs they do not handle, which would otherwise
  // surface as the vaguer "not built" error.
  if (input != "events" && input != "metrics") {
    return base::Error(
        absl::StrCat(SinkPrefix(name), ": unsupported input ", base::ToAbsl(base::Quote(input))));
  }
  const bool events = input == "events";
  base::Result<std::vector<BuiltSink>> built =
      events ? NewEventSinks(ctx, one, p_.settings->eventlog_codec, *p_.log, p_.clk, p_.deps,
                             *p_.factory, p_.rec, p_.logger, p_.health)
             : NewPerfdataSinks(ctx, one, *p_.log, p_.clk, *p_.factory, p_.own, p_.deps, p_.rec,
                                *p_.store, p_.logger, p_.progress, p_.health);
  if (!built.ok()) return built.error();
  // Guards the call to front() below, which is undefined on an empty vector.
  if (built->empty()) {
    return base::Error(SinkPrefix(name) +
                       (events ? ": event sink not built" : ": perfdata sink not built"));
  }
  return std::unique_ptr<sink::Runner>(
      std::make_unique<SinkManagerRunner>(std::move(built->front()), p_.lag));
}

SinkManagerRunner::SinkManagerRunner(BuiltSink built,
                                     std::shared_ptr<metrics::EventlogLagCollector> lag)
    : built_(std::move(built)), lag_(std::move(lag)) {
  // Uses built_ because the parameter has been moved from. The collector is given a reference to
  // the service, so the registration must end before this object is destroyed; Close does that,
  // and there is no destructor that would.
  if (lag_ != nullptr) lag_->RegisterFollower(FollowerName(built_.name), *built_.service);
}

base::Status SinkManagerRunner::Close() {
  // Comes before the close so that the collector stops watching the service before its output is
  // released.
  if (lag_ != nullptr) lag_->UnregisterFollower(FollowerName(built_.name));
  return built_.close();
}

base::Status SinkReloadTee::RunLoop(base::Context ctx) {
  for (;;) {
    base::Result<engine::Reload> r = in_.Recv(ctx);
    if (!r.ok()) {
      // A closed input channel is the normal end of the relay; other receive errors, such as a
      // cancelled ctx, are returned as they are.
      if (base::Is(r.error(), base::kErrChanClosed)) return base::OkStatus();
      return r.error();
    }
    // A reload without a configuration is turned into an error so that it takes the same path as a
    // failed selection: logged, no hashes sent, reload still passed on.
    base::Result<std::map<std::string, config::SinkSpec>> selected =
        r->config != nullptr ? NewSelectedSinks(r->config->sinks, logger_, settings_)
                             : base::Result<std::map<std::string, config::SinkSpec>>(
                                   base::Error("no configuration"));
    if (!selected.ok()) {
      logger_.Error("sink reload: select sinks", {{"error", selected.error()}});
    } else if (base::Status st = sink_reloads_.Send(ctx, sink::SinkSpecHashMap(*selected));
               !st.ok()) {
      return st;
    }
    // Comes last because it moves the reload away, and the selection above reads its
    // configuration. If either send fails the loop ends, so a failed send of the hashes also keeps
    // this reload from the next relay.
    if (base::Status st = out_.Send(ctx, std::move(r).value()); !st.ok()) return st;
  }
}

std::vector<std::string> SinkHealthProblems(const sink::Health& health) {
  std::vector<std::string> out;
  for (const sink::SinkProblem& p : health.Problems()) {
    // A build error names the sink already; a forwarder's does not.
    const std::string prefix = SinkPrefix(p.sink) + ": ";
    // For sink "a", the error "timeout" becomes sink "a": timeout (since ...), while one that
    // already starts with sink "a": is not given the prefix twice.
    out.push_back(absl::StrCat(p.error.starts_with(prefix) ? "" : prefix, p.error, " (since ",
                               base::FormatRFC3339Nano(p.since), ")"));
  }
  return out;
}

std::unique_ptr<SinkWiring> NewSinkWiring(const SinkWiringParts& parts) {
  // Allocated before the parts because they point into it: the builder keeps the address of
  // factory, which must not move afterwards.
  auto w = std::make_unique<SinkWiring>();
  // Made first so that the builder, which hands it to forwarders, and the manager report to the
  // same record.
  w->health = std::make_shared<sink::Health>(parts.clk, parts.logger,
                                             parts.rec == nullptr ? nullptr : parts.rec->sink);
  // The tee and the manager each get a handle to this one channel: the tee sends new hashes and
  // the manager receives them.
  base::Chan<sink::SpecHashMap> sink_reloads;
  w->tee = std::make_unique<SinkReloadTee>(*parts.settings, parts.reloads_in, parts.reloads_out,
                                           sink_reloads, parts.logger);
  // deps carries only the logger; NewEventSinks fills in the codec at each build that needs one.
  w->builder = std::make_unique<SinksBuilder>(SinksBuilderParts{
      .settings = parts.settings,
      .store = parts.store,
      .log = parts.log,
      .clk = parts.clk,
      .deps = SinkDeps{.logger = parts.logger},
      .factory = &w->factory,
      .own = parts.own,
      .rec = parts.rec,
      .lag = parts.lag,
      .logger = parts.logger,
      .health = w->health,
  });
  // Needs the builder to exist already. It starts from the hashes of the selection made at
  // start-up, and later sets reach it through sink_reloads.
  w->manager =
      sink::NewManager(*w->builder, sink::SinkSpecHashes(parts.selected), sink_reloads, parts.clk,
                       parts.logger, parts.rec == nullptr ? nullptr : parts.rec->sink, w->health);
  // Holds a plain reference to the manager, so it is made last and is usable only while w keeps
  // the manager.
  w->sinks = std::make_unique<SinksService>(*w->manager);
  return w;
}

}  // namespace orvel::cmd
