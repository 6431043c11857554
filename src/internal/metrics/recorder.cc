/*
 * Turns what the scheduler, engine, notifier, sinks and other parts report into metrics in one
 * registry. The Recorder constructor creates and registers the families up front; the observer
 * methods then map their arguments to a gauge set, a counter increment or a histogram observation.
 * Children of labelled families are reached in one of three ways: a lookup in the family on each
 * call, a ChildCache that remembers the children by check type, or, in the named observers, an
 * atomic slot for one fixed name. Those named observers share ownership of the Recorder and write
 * straight to its families.
 */
#include "internal/metrics/recorder.h"

#include <utility>
#include <vector>

#include "base/mutex.h"

namespace orvel::metrics {

namespace {

namespace pm = ::orvel::platform::metrics;

// Bucket bounds in seconds, from 5 ms to 10 s. They fit only histograms whose observations went
// through Seconds(); a value in milliseconds would land almost wholly above the last bound.
std::vector<double> DefaultBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}
// Each four times the one before.
std::vector<double> RowsPerWriteBuckets() { return {1, 4, 16, 64, 256, 1024, 4096, 16384}; }
// Each twice the one before.
std::vector<double> DecisionsPerFlushBuckets() { return {1, 2, 4, 8, 16, 32, 64, 128, 256, 512}; }

// Hands back the same pointer it registered, with its concrete type, so that a member initialiser
// can create, register and store a metric in one expression. Registration comes first, so no
// member ever holds a metric that the registry has not accepted.
template <class T>
std::shared_ptr<T> Register(pm::Registry& registry, std::shared_ptr<T> metric) {
  registry.MustRegister(metric);
  return metric;
}

// The lower-case words of notify::Reason, in its order.
constexpr std::string_view kReasonWords[] = {
    "downtime",        "acked",       "outside_period", "kind_disabled",
    "too_soon",        "no_level",    "unreachable",    "program_disabled",
    "object_disabled", "no_contacts", "dependency"};
// The lower-case words of state::Status, in its order.
constexpr std::string_view kStatusWords[] = {"pending", "ok", "warning", "critical", "unknown"};

// Uses the enum's numeric value as an index, so the table must keep the enum's order: a word
// inserted or moved on one side only shifts the labels after it. With the 11 reason words, value 4
// gives "too_soon", while 11 is past the end and gives "unknown".
template <size_t N, class E>
std::string_view WordOrUnknown(const std::string_view (&words)[N], E value) {
  // A negative value becomes a huge size_t here, so the single upper bound check below covers both
  // ends.
  const size_t i = static_cast<size_t>(value);
  return i < N ? words[i] : std::string_view("unknown");
}

}  // namespace

namespace detail {

// Finds the child for a label value, first by scanning the filled slots without a lock, then
// through vec_, remembering the result if a slot is free. Slots are only appended: one below
// filled_ is not written again, which is what lets readers compare its string while another thread
// adds a new entry.
template <class T>
T& ChildCache<T>::Get(std::string_view value) {
  // The acquire pairs with the release store at the end of the fill. A thread that reads a count
  // of 3 here also sees slots 0 to 2 completely written.
  const size_t filled = filled_.load(std::memory_order_acquire);
  for (size_t i = 0; i < filled; ++i) {
    if (slots_[i].value == value) return *slots_[i].child;
  }
  // The family lookup runs before the lock is taken, so fill_mu_ guards only the cache and is not
  // held during the call. Several threads that miss on the same value may each come through here.
  T& child = vec_->WithLabelValues(value);
  base::MutexLock lock(fill_mu_);
  // Relaxed is enough because filled_ is stored only under fill_mu_, and taking the mutex already
  // makes the previous holder's writes visible.
  const size_t now = filled_.load(std::memory_order_relaxed);
  // Looks again only at slots added since the first scan. If that scan saw 2 slots and the count
  // is now 3, slot 2 alone is compared. Without this second look, two threads that miss together
  // would store the same value twice and use up a slot.
  for (size_t i = filled; i < now; ++i) {
    if (slots_[i].value == value) return child;
  }
  // A full cache is not an error: values beyond the first kSlots are still counted correctly, but
  // pay for the scan, the family lookup and the lock on each call. No entry is evicted to make
  // room.
  if (now < kSlots) {
    slots_[now].value = std::string(value);
    slots_[now].child = &child;
    // Must stay after both slot writes. Published earlier, the new count would let a reader
    // compare a string that is still being assigned or follow a child pointer that is not yet set.
    filled_.store(now + 1, std::memory_order_release);
  }
  return child;
}

// Get is defined in this source file, so other source files can link only against the types
// instantiated here. A cache over another metric type needs a line of its own.
template class ChildCache<pm::Histogram>;
template class ChildCache<pm::Counter>;

}  // namespace detail

// Converts whole seconds and the remainder separately, then adds them: 2.5 s is 2,500,000,000 ns,
// giving 2 + 0.5. A count of nanoseconds above 2^53, about 104 days, no longer fits a double
// exactly, whereas the two parts do before the final addition. Division and remainder both
// truncate toward zero, so the parts of a negative duration share its sign: -1.5 s gives -1 +
// -0.5. Anything finer than a nanosecond is lost.
double Seconds(absl::Duration d) {
  const int64_t ns = absl::ToInt64Nanoseconds(d);
  return static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
}

// Each call registers the full set of names again, so a registry can take only one Recorder;
// MustRegister does not accept a name that is already taken.
std::shared_ptr<Recorder> NewRecorder(pm::Registry& registry) {
  return std::shared_ptr<Recorder>(new Recorder(registry));
}

// Members are initialised in the order the class declares them, not in the order written here. The
// two by_type_ caches at the end are built from check_duration_ and check_timeouts_, so those
// families must be declared before them. The label names given to a family also fix the order in
// which the methods below must pass label values to WithLabelValues. To add a metric, choose a
// name not used here, and take buckets in the unit that its method observes.
Recorder::Recorder(pm::Registry& registry)
    : scheduler_drift_(Register(
          registry,
          pm::NewHistogram({.name = "orvel_scheduler_drift_seconds",
                            .help = "Difference between a check's scheduled and actual run time.",
                            .buckets = DefaultBuckets()}))),
      queue_depth_(Register(
          registry, pm::NewGauge({.name = "orvel_scheduler_queue_depth",
                                  .help = "Number of checks currently queued by the scheduler."}))),
      check_duration_(Register(
          registry, pm::NewHistogramVec({.name = "orvel_check_duration_seconds",
                                         .help = "Duration of an executed check, by check type.",
                                         .buckets = DefaultBuckets()},
                                        {"check_type"}))),
      check_timeouts_(Register(
          registry, pm::NewCounterVec({.name = "orvel_check_timeouts_total",
                                       .help = "Number of checks that timed out, by check type."},
                                      {"check_type"}))),
      suppressed_(Register(
          registry, pm::NewCounterVec({.name = "orvel_notify_suppressed_total",
                                       .help = "Number of notifications suppressed, by reason."},
                                      {"reason"}))),
      delivery_failures_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_notify_delivery_failures_total",
                             .help = "Number of notification deliveries that failed, by reason."},
                            {"reason"}))),
      work_dispatched_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_work_dispatched_total",
                             .help = "Number of checks dispatched to a remote worker, by zone."},
                            {"zone"}))),
      work_timeouts_(Register(
          registry,
          pm::NewCounterVec(
              {.name = "orvel_work_timeouts_total",
               .help = "Number of dispatched checks that timed out waiting for a result, by zone."},
              {"zone"}))),
      work_redispatched_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_work_redispatched_total",
                             .help = "Number of dispatched checks published once more because no "
                                     "result came within their time-out plus grace, by zone."},
                            {"zone"}))),
      work_rejected_(Register(
          registry,
          pm::NewCounterVec(
              {.name = "orvel_work_rejected_total",
               .help = "Number of checks that failed to dispatch to the work queue, by zone."},
              {"zone"}))),
      work_late_results_(Register(
          registry, pm::NewCounter(
                        {.name = "orvel_work_late_results_total",
                         .help = "Number of results received for a dispatch no longer pending."}))),
      work_handled_(Register(
          registry, pm::NewCounterVec({.name = "orvel_work_handled_total",
                                       .help = "Number of requests a -target worker process took "
                                               "off its zone's queue, by outcome."},
                                      {"zone", "outcome"}))),
      not_owned_(Register(
          registry,
          pm::NewCounter({.name = "orvel_engine_not_owned_total",
                          .help = "Inputs dropped because this engine does not own the object."}))),
      sink_dropped_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_sink_dropped_total",
                             .help = "CheckExecuted events skipped by a perfdata sink's ownership "
                                     "gate because this process does not own the object, by sink "
                                     "name; with several sinks one event counts once per sink."},
                            {"sink"}))),
      sink_write_errors_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_sink_write_errors_total",
                             .help = "Batches a perfdata sink failed to write, by sink name."},
                            {"sink"}))),
      sink_write_duration_(Register(
          registry, pm::NewHistogramVec({.name = "orvel_sink_write_duration_seconds",
                                         .help = "Wall time of one sink write (one flushed batch), "
                                                 "by sink name, success or failure.",
                                         .buckets = DefaultBuckets()},
                                        {"sink"}))),
      sink_write_rows_(Register(
          registry,
          pm::NewHistogramVec({.name = "orvel_sink_write_rows",
                               .help = "Rows (or events) per successfully written batch, by sink "
                                       "name; average batch size is _sum over _count.",
                               .buckets = RowsPerWriteBuckets()},
                              {"sink"}))),
      sink_rejected_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_sink_batches_rejected_total",
                             .help = "Batches a sink's destination refused for good as faulty "
                                     "(400, 413, 422) and the sink dropped, by sink name."},
                            {"sink"}))),
      sink_misconfigured_(Register(
          registry,
          pm::NewGaugeVec({.name = "orvel_sink_misconfigured",
                           .help = "1 while a sink's destination refuses the sink's address or "
                                   "credentials (a redirect, 401, 403, 404 ...) and the sink keeps "
                                   "its batches and retries, else 0; by sink name."},
                          {"sink"}))),
      notifier_pending_(
          Register(registry, pm::NewGauge({.name = "orvel_notifier_pending",
                                           .help = "Number of notifications currently pending "
                                                   "delivery across a notifier's shards."}))),
      notifier_blocked_(Register(
          registry,
          pm::NewCounter({.name = "orvel_notifier_blocked_total",
                          .help = "Number of times a notifier's log follower blocked because a "
                                  "delivery shard's queue was full (block, never drop)."}))),
      notifier_fenced_(Register(
          registry,
          pm::NewCounter({.name = "orvel_notifier_fenced_total",
                          .help = "Number of times a notifier left an owned open notification "
                                  "unenqueued because its membership view's epoch was older than "
                                  "the request's (the notifier epoch fence)."}))),
      event_handler_runs_(Register(
          registry,
          pm::NewCounterVec(
              {.name = "orvel_eventhandler_runs_total",
               .help = "Number of event handler runs, by outcome (the mapped status, lower case)."},
              {"outcome"}))),
      event_handler_blocked_(
          Register(registry,
                   pm::NewCounter({.name = "orvel_eventhandler_blocked_total",
                                   .help = "Number of times an event handler consumer's log "
                                           "follower blocked because a shard's queue was full."}))),
      event_handler_fenced_(Register(
          registry,
          pm::NewCounter({.name = "orvel_eventhandler_fenced_total",
                          .help = "Number of times an event handler consumer left an owned firing "
                                  "unrun because its membership view's epoch was older than the "
                                  "event's (the eventhandler epoch fence)."}))),
      event_handler_disabled_(Register(
          registry,
          pm::NewCounter(
              {.name = "orvel_eventhandler_disabled_total",
               .help = "Number of times an event handler consumer left a firing unrun because "
                       "event handlers are disabled for the program or the object."}))),
      ui_commands_submitted_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_ui_commands_submitted_total",
                             .help = "Commands a -target ui process submitted to the engine fleet "
                                     "over orvel.work.cmd.ingress, by outcome (sent, error)."},
                            {"outcome"}))),
      cmdbus_received_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_cmdbus_received_total",
                             .help = "Command messages taken off the queue, by source (bus: "
                                     "forwarded by a peer engine; ingress: submitted by a -target "
                                     "ui process) and outcome (decoded, decode_error)."},
                            {"source", "outcome"}))),
      sink_transitions_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_sink_transitions_total",
                             .help = "Sink lifecycle steps the manager drove, by sink name and "
                                     "step (started, stopped, build_error, failed, restarted)."},
                            {"sink", "transition"}))),
      livestatus_conns_(Register(
          registry, pm::NewCounter({.name = "orvel_livestatus_connections_total",
                                    .help = "Connections the Livestatus server accepted."}))),
      livestatus_queries_(Register(
          registry, pm::NewCounterVec({.name = "orvel_livestatus_queries_total",
                                       .help = "Livestatus requests served, by outcome (ok, "
                                               "not_found, bad_request, write_error)."},
                                      {"outcome"}))),
      livestatus_commands_(Register(
          registry, pm::NewCounterVec({.name = "orvel_livestatus_commands_total",
                                       .help = "Livestatus COMMAND requests served, by outcome "
                                               "(accepted, rejected, refused, unavailable)."},
                                      {"outcome"}))),
      audit_records_(Register(
          registry, pm::NewCounterVec({.name = "orvel_audit_records_total",
                                       .help = "Commands written to the audit log, by source (api, "
                                               "extcmd) and outcome (accepted, rejected)."},
                                      {"source", "outcome"}))),
      audit_write_errors_(Register(
          registry, pm::NewCounter({.name = "orvel_audit_write_errors_total",
                                    .help = "Audit log writes that failed; each one refused the "
                                            "command it was about to record."}))),
      membership_size_(Register(
          registry,
          pm::NewGauge(
              {.name = "orvel_membership_size",
               .help = "Number of members currently in the coordination membership view."}))),
      membership_epoch_(Register(
          registry,
          pm::NewGauge({.name = "orvel_membership_epoch",
                        .help = "Epoch of the last membership view observed by this engine."}))),
      engine_owned_objects_(Register(
          registry, pm::NewGauge({.name = "orvel_engine_owned_objects",
                                  .help = "Number of objects this engine currently owns."}))),
      membership_heartbeat_failures_(Register(
          registry, pm::NewCounter({.name = "orvel_membership_heartbeat_failures_total",
                                    .help = "Number of membership heartbeats that failed."}))),
      stale_epoch_(Register(
          registry,
          pm::NewCounter(
              {.name = "orvel_engine_stale_epoch_total",
               .help = "Number of tail events dropped for carrying a stale membership epoch."}))),
      epoch_behind_(Register(
          registry,
          pm::NewCounter(
              {.name = "orvel_engine_epoch_behind_total",
               .help =
                   "Number of tail events observed with an epoch ahead of this engine's own."}))),
      commands_forwarded_(Register(
          registry,
          pm::NewCounterVec({.name = "orvel_engine_commands_forwarded_total",
                             .help = "Commands forwarded to another engine for an object this "
                                     "engine does not own, by outcome (sent, error)."},
                            {"outcome"}))),
      config_generation_mismatch_(Register(
          registry,
          pm::NewGauge({.name = "orvel_config_generation_mismatch",
                        .help =
                            "1 while this engine's config generation differs from the newest "
                            "ConfigReloaded on the log and it holds scheduling, 0 otherwise."}))),
      snapshot_seq_(Register(
          registry, pm::NewGauge({.name = "orvel_snapshot_seq",
                                  .help = "Seq of the last snapshot this process wrote."}))),
      snapshot_bytes_(Register(
          registry,
          pm::NewGauge(
              {.name = "orvel_snapshot_bytes",
               .help = "Encoded size in bytes of the last snapshot this process wrote."}))),
      snapshot_saves_(Register(
          registry, pm::NewCounterVec({.name = "orvel_snapshot_saves_total",
                                       .help = "Snapshot writes, by outcome (saved, error)."},
                                      {"outcome"}))),
      snapshot_save_duration_(
          Register(registry,
                   pm::NewHistogram({.name = "orvel_snapshot_save_duration_seconds",
                                     .help = "Wall time of one snapshot write, success or failure.",
                                     .buckets = DefaultBuckets()}))),
      replay_start_seq_(
          Register(registry, pm::NewGauge({.name = "orvel_replay_start_seq",
                                           .help = "Seq this process restored from at startup; 0 "
                                                   "when it replayed from the start."}))),
      snapshot_refused_(Register(
          registry,
          pm::NewCounterVec(
              {.name = "orvel_snapshot_refused_total",
               .help =
                   "Stored snapshots refused at startup, by reason (version, decode, beyond_log)."},
              {"reason"}))),
      follower_applied_seq_(Register(
          registry, pm::NewGaugeVec({.name = "orvel_eventlog_follower_applied_seq",
                                     .help = "Seq of the event the named follower most recently "
                                             "applied, reported by the follower itself."},
                                    {"follower"}))),
      commit_batch_(Register(
          registry, pm::NewHistogram({.name = "orvel_commit_batch_decisions",
                                      .help = "Decisions made durable per event log flush.",
                                      .buckets = DecisionsPerFlushBuckets()}))),
      commit_queue_depth_(Register(
          registry, pm::NewGauge({.name = "orvel_commit_queue_depth",
                                  .help = "Decisions waiting for the next event log flush."}))),
      check_slots_limit_(Register(
          registry, pm::NewGauge({.name = "orvel_check_slots_limit",
                                  .help = "Checks that may run at once (the global concurrency "
                                          "limit), as set or as fitted to the work."}))),
      check_slots_waiting_(Register(
          registry,
          pm::NewGauge({.name = "orvel_check_slots_waiting",
                        .help = "Checks due that wait for a global slot, at the last look."}))),
      check_slot_delayed_(Register(
          registry, pm::NewCounter({.name = "orvel_check_slot_delayed_total",
                                    .help = "Checks that had to wait for a global slot before "
                                            "they could start."}))),
      check_slot_delay_(Register(
          registry,
          pm::NewCounter({.name = "orvel_check_slot_delay_seconds_total",
                          .help = "Time checks spent waiting for a global slot, summed; over "
                                  "orvel_check_slot_delayed_total it is the mean delay."}))),
      check_duration_by_type_(check_duration_),
      check_timeouts_by_type_(check_timeouts_) {}

void Recorder::ObserveSchedulerDrift(absl::Duration drift) {
  scheduler_drift_->Observe(Seconds(drift));
}
// Replaces the gauge's value, so n has to be the whole current depth and not the change since the
// last call.
void Recorder::ObserveQueueDepth(int n) { queue_depth_->Set(n); }
// Mixes two kinds of number. The limit and the waiting count are levels and overwrite the previous
// ones; delayed and delay are added, so a report must carry only what accrued since the one
// before. Reports of 3 checks with 6 s and then 2 checks with 1.5 s leave 5 and 7.5 in the
// counters, a mean delay of 1.5 s. Passing running totals would count the earlier amounts again.
void Recorder::ObserveSlots(const exec::SlotReport& report) {
  check_slots_limit_->Set(report.limit);
  check_slots_waiting_->Set(static_cast<double>(report.waiting));
  check_slot_delayed_->Add(static_cast<double>(report.delayed));
  check_slot_delay_->Add(Seconds(report.delay));
}
// Goes through the ChildCache over check_duration_, so a check type seen before, and held in a
// slot, is found by a short scan without asking the family.
void Recorder::ObserveCheckDuration(std::string_view check_type, absl::Duration took) {
  check_duration_by_type_.Get(check_type).Observe(Seconds(took));
}
// Has a cache of its own, apart from the one for durations, so a check type takes up a slot here
// only after its first timeout.
void Recorder::ObserveCheckTimeout(std::string_view check_type) {
  check_timeouts_by_type_.Get(check_type).Inc();
}
// A reason beyond the word table is still counted, under "unknown", rather than dropped.
void Recorder::ObserveSuppressed(notify::Reason reason) {
  suppressed_->WithLabelValues(WordOrUnknown(kReasonWords, reason)).Inc();
}
void Recorder::ObserveNotOwned() { not_owned_->Inc(); }
// The three gauges are set one after another with no common lock, so a reader of the registry may
// briefly see the new size beside the old epoch or owned count. The epoch becomes a double, which
// is exact up to 2^53.
void Recorder::ObserveMembership(int size, uint64_t epoch, int owned) {
  membership_size_->Set(size);
  membership_epoch_->Set(static_cast<double>(epoch));
  engine_owned_objects_->Set(owned);
}
void Recorder::ObserveStaleEpoch() { stale_epoch_->Inc(); }
void Recorder::ObserveEpochBehind() { epoch_behind_->Inc(); }
// The outcome becomes the label value unchanged, with no check against the words in the help text.
// Each distinct string opens another series, so callers must pass a word from a small fixed set
// and never free text such as an error message. The same holds for the other methods here that
// take an outcome, a reason or a source as a string.
void Recorder::ObserveForwarded(std::string_view outcome) {
  commands_forwarded_->WithLabelValues(outcome).Inc();
}
// Nothing resets this gauge by itself, so the caller must also report false once the generations
// agree again, or it stays at 1.
void Recorder::ObserveGenerationMismatch(bool mismatch) {
  config_generation_mismatch_->Set(mismatch ? 1 : 0);
}

void Recorder::ObserveSnapshotRefused(std::string_view reason) {
  snapshot_refused_->WithLabelValues(reason).Inc();
}
void Recorder::ObserveSnapshotRestored(uint64_t seq) {
  replay_start_seq_->Set(static_cast<double>(seq));
}
// Records the time but leaves the seq and bytes gauges alone, so that these go on describing the
// last snapshot that was really written. The duration histogram takes failures as well, so its
// count equals the "saved" and "error" saves together.
void Recorder::ObserveSnapshotSaveError(absl::Duration took) {
  snapshot_save_duration_->Observe(Seconds(took));
  snapshot_saves_->WithLabelValues("error").Inc();
}
// The only place that moves the seq and bytes gauges; call it after the write has succeeded. The
// "saved" counter is raised last, after the gauges and the duration.
void Recorder::ObserveSnapshotSaved(uint64_t seq, size_t bytes, absl::Duration took) {
  snapshot_seq_->Set(static_cast<double>(seq));
  snapshot_bytes_->Set(static_cast<double>(bytes));
  snapshot_save_duration_->Observe(Seconds(took));
  snapshot_saves_->WithLabelValues("saved").Inc();
}

// Here a number of decisions is observed, not a time, which is why the family has its own doubling
// buckets. A flush of 20 decisions falls between the bounds 16 and 32.
void Recorder::ObserveCommitBatch(int n) { commit_batch_->Observe(n); }
void Recorder::ObserveCommitQueueDepth(int n) { commit_queue_depth_->Set(n); }

// The zone methods look up the child in the family on each call instead of caching it. Each zone
// name seen becomes a series of its own.
void Recorder::Dispatched(std::string_view zone) { work_dispatched_->WithLabelValues(zone).Inc(); }
void Recorder::LateResult() { work_late_results_->Inc(); }
void Recorder::Redispatched(std::string_view zone) {
  work_redispatched_->WithLabelValues(zone).Inc();
}
void Recorder::Rejected(std::string_view zone) { work_rejected_->WithLabelValues(zone).Inc(); }
void Recorder::TimedOut(std::string_view zone) { work_timeouts_->WithLabelValues(zone).Inc(); }
// Label values are matched by position, and the family was declared with zone first and outcome
// second. Both arguments are string views, so swapping them would still compile and would quietly
// fill the wrong series.
void Recorder::ObserveHandled(std::string_view zone, std::string_view outcome) {
  work_handled_->WithLabelValues(zone, outcome).Inc();
}
void Recorder::HeartbeatFailed() { membership_heartbeat_failures_->Inc(); }
// The source must come before the outcome, as in the family's declaration.
void Recorder::ObserveReceived(std::string_view source, std::string_view outcome) {
  cmdbus_received_->WithLabelValues(source, outcome).Inc();
}
// The family has a reason label, but this method takes no argument and files each failure under
// "adapter". Telling other causes apart would need a parameter here and in the interface that
// callers use.
void Recorder::ObserveDeliveryFailure() { delivery_failures_->WithLabelValues("adapter").Inc(); }

void Recorder::ObserveNotifierPending(int n) { notifier_pending_->Set(n); }
void Recorder::ObserveNotifierBlocked() { notifier_blocked_->Inc(); }
void Recorder::ObserveNotifierFenced() { notifier_fenced_->Inc(); }

// Status value 4 is itself the word "unknown", so a value outside the table is counted in the same
// series as a genuine unknown status and cannot be told from it.
void Recorder::ObserveEventHandlerRun(state::Status status) {
  event_handler_runs_->WithLabelValues(WordOrUnknown(kStatusWords, status)).Inc();
}
void Recorder::ObserveEventHandlerBlocked() { event_handler_blocked_->Inc(); }
void Recorder::ObserveEventHandlerFenced() { event_handler_fenced_->Inc(); }
void Recorder::ObserveEventHandlerDisabled() { event_handler_disabled_->Inc(); }

void Recorder::ObserveConnection() { livestatus_conns_->Inc(); }
void Recorder::ObserveQuery(std::string_view outcome) {
  livestatus_queries_->WithLabelValues(outcome).Inc();
}
void Recorder::ObserveCommand(std::string_view outcome) {
  livestatus_commands_->WithLabelValues(outcome).Inc();
}

// Source first, then outcome: the order in which the family declares its labels.
void Recorder::ObserveAuditRecord(std::string_view source, std::string_view outcome) {
  audit_records_->WithLabelValues(source, outcome).Inc();
}
void Recorder::ObserveAuditWriteError() { audit_write_errors_->Inc(); }

// The sink name comes before the step. Unlike the methods of NamedSinkObserver, this one gets the
// sink's name on each call and keeps no pointer to the child.
void Recorder::ObserveSinkTransition(std::string_view sink, std::string_view transition) {
  sink_transitions_->WithLabelValues(sink, transition).Inc();
}

// A level, not a count: the caller reports true when the condition starts and must report false
// when it ends. Repeating the same state changes nothing.
void Recorder::ObserveSinkMisconfigured(std::string_view sink, bool misconfigured) {
  sink_misconfigured_->WithLabelValues(sink).Set(misconfigured ? 1 : 0);
}

void Recorder::ObserveUICommandSubmitted(std::string_view outcome) {
  ui_commands_submitted_->WithLabelValues(outcome).Inc();
}

namespace detail {

// The child of vec for name, found once and kept in slot. Resolved on first
// use rather than up front, so that a series appears only once something
// happened to it.
template <class T>
T& Child(std::atomic<T*>& slot, pm::Vec<T>& vec, std::string_view name) {
  // Takes no lock. Two threads may both read null and both ask the family, but the same name leads
  // to the same child, so they store the same pointer and the race costs one extra lookup. Only
  // the pointer is remembered, not the vec or the name, so a slot must be used with one family and
  // one name for its whole life.
  T* child = slot.load(std::memory_order_acquire);
  if (child == nullptr) {
    child = &vec.WithLabelValues(name);
    // The release pairs with the acquire load above: a thread that finds the pointer set also sees
    // the child it points to as fully built.
    slot.store(child, std::memory_order_release);
  }
  return *child;
}

// Binds one follower's name to the applied seq gauge, so the follower reports just a number and
// need not know about labels. The child is resolved at the first applied event, hence a follower
// that has applied nothing shows no series rather than 0.
class NamedFollowerObserver final : public eventlog::FollowerObserver {
 public:
  NamedFollowerObserver(std::string name, std::shared_ptr<Recorder> r)
      : name_(std::move(name)), r_(std::move(r)) {}

  // eventlog::FollowerObserver
  void ObserveApplied(uint64_t seq) override {
    // Sets the seq as reported, with no check that it grows, so events must be reported in the
    // order they were applied for the gauge to show the latest. The conversion to double is exact
    // up to 2^53.
    Child(applied_, *r_->follower_applied_seq_, name_).Set(static_cast<double>(seq));
  }

 private:
  const std::string name_;
  // Shared ownership keeps the Recorder, and with it the family that applied_ points into, alive
  // for as long as this observer exists.
  const std::shared_ptr<Recorder> r_;
  // Not owned, and null until the first call of ObserveApplied.
  std::atomic<pm::Gauge*> applied_{nullptr};
};

// Reports for one sink under a fixed name. Each family has its own slot, resolved separately, so a
// sink that has never failed a write has no error series and one that has never dropped an event
// has no dropped series.
class NamedSinkObserver final : public sink::Observer {
 public:
  NamedSinkObserver(std::string name, std::shared_ptr<Recorder> r)
      : name_(std::move(name)), r_(std::move(r)) {}

  // sink::Observer
  void ObserveSinkDropped() override { Child(dropped_, *r_->sink_dropped_, name_).Inc(); }
  // Each write adds to the duration histogram, whatever its result; the rest depends on err. One
  // write of 100 rows that succeeds, one that is rejected and one that fails otherwise leave a
  // duration count of 3, 2 errors, 1 rejection, and a rows histogram with count 1 and sum 100.
  void ObserveSinkWrite(size_t rows, absl::Duration elapsed, const base::Status& err) override {
    Child(duration_, *r_->sink_write_duration_, name_).Observe(Seconds(elapsed));
    if (!err.ok()) {
      Child(errors_, *r_->sink_write_errors_, name_).Inc();
      // A rejected batch is counted here in addition to the error above, so rejections are a part
      // of the errors. Adding the two counters together would count those batches twice.
      if (base::Is(err, sink::kErrBatchRejected)) {
        Child(rejected_, *r_->sink_rejected_, name_).Inc();
      }
    } else {
      // Rows are observed on success alone; including failed batches would spoil sum over count as
      // the average size of a written batch. The rows argument is ignored when err is set.
      Child(rows_, *r_->sink_write_rows_, name_).Observe(static_cast<double>(rows));
    }
  }

 private:
  const std::string name_;
  // Keeps the families behind the five raw pointers below alive, so the observer may outlast the
  // caller's own reference to the Recorder.
  const std::shared_ptr<Recorder> r_;
  // Each slot must stay paired with the family it is used with above. The slots are atomic because
  // Child reads and fills them without a lock.
  std::atomic<pm::Counter*> dropped_{nullptr};
  std::atomic<pm::Counter*> errors_{nullptr};
  std::atomic<pm::Counter*> rejected_{nullptr};
  std::atomic<pm::Histogram*> duration_{nullptr};
  std::atomic<pm::Histogram*> rows_{nullptr};
};

}  // namespace detail

// The recorder must not be null: the observer dereferences it at the first event without a check.
// The caller owns the observer, which in turn holds a share of the recorder.
std::unique_ptr<eventlog::FollowerObserver> NewFollowerObserver(
    std::string name, std::shared_ptr<Recorder> recorder) {
  return std::make_unique<detail::NamedFollowerObserver>(std::move(name), std::move(recorder));
}

// As with the follower observer, a null recorder would not show up here but at the first report.
// Two observers made with the same name each keep their own slots, yet add to the same series.
std::unique_ptr<sink::Observer> NewSinkObserver(std::string name,
                                                std::shared_ptr<Recorder> recorder) {
  return std::make_unique<detail::NamedSinkObserver>(std::move(name), std::move(recorder));
}

}  // namespace orvel::metrics
