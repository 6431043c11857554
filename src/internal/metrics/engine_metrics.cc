/*
 * Turns the engine loop's and the snapshotter's observer calls into metric updates. The
 * constructor registers every family once; after that each call sets a gauge, raises a counter or
 * adds a histogram observation, and durations are converted to seconds on the way. Per-check
 * updates go through child caches, while rarer labelled ones look up their child by label value.
 * The calls share no state beyond the metrics themselves.
 */
#include "internal/metrics/engine_metrics.h"

#include <iterator>
#include <utility>

namespace orvel::metrics {

namespace pm = ::orvel::platform::metrics;

namespace {

// The lower-case words of notify::Reason, in its order.
constexpr std::string_view kReasonWords[] = {
    "downtime",        "acked",       "outside_period", "kind_disabled",
    "too_soon",        "no_level",    "unreachable",    "program_disabled",
    "object_disabled", "no_contacts", "dependency"};

}  // namespace

std::shared_ptr<EngineMetrics> NewEngineMetrics(pm::Registry& registry) {
  return std::shared_ptr<EngineMetrics>(new EngineMetrics(registry));
}

// Members are initialized in the order the header declares them, not the order written here. The
// two child caches are built from check_duration_ and check_timeouts_, so they must stay declared
// after those families.
EngineMetrics::EngineMetrics(pm::Registry& registry)
    : scheduler_drift_(detail::Register(
          registry,
          pm::NewHistogram({.name = "orvel_scheduler_drift_seconds",
                            .help = "Difference between a check's scheduled and actual run time.",
                            .buckets = detail::DefaultBuckets()}))),
      queue_depth_(detail::Register(
          registry, pm::NewGauge({.name = "orvel_scheduler_queue_depth",
                                  .help = "Number of checks currently queued by the scheduler."}))),
      check_duration_(detail::Register(
          registry, pm::NewHistogramVec({.name = "orvel_check_duration_seconds",
                                         .help = "Duration of an executed check, by check type.",
                                         .buckets = detail::DefaultBuckets()},
                                        {"check_type"}))),
      check_timeouts_(detail::Register(
          registry, pm::NewCounterVec({.name = "orvel_check_timeouts_total",
                                       .help = "Number of checks that timed out, by check type."},
                                      {"check_type"}))),
      suppressed_(detail::Register(
          registry, pm::NewCounterVec({.name = "orvel_notify_suppressed_total",
                                       .help = "Number of notifications suppressed, by reason."},
                                      {"reason"}))),
      not_owned_(detail::Register(
          registry,
          pm::NewCounter({.name = "orvel_engine_not_owned_total",
                          .help = "Inputs dropped because this engine does not own the object."}))),
      membership_size_(detail::Register(
          registry,
          pm::NewGauge(
              {.name = "orvel_membership_size",
               .help = "Number of members currently in the coordination membership view."}))),
      membership_epoch_(detail::Register(
          registry,
          pm::NewGauge({.name = "orvel_membership_epoch",
                        .help = "Epoch of the last membership view observed by this engine."}))),
      engine_owned_objects_(detail::Register(
          registry, pm::NewGauge({.name = "orvel_engine_owned_objects",
                                  .help = "Number of objects this engine currently owns."}))),
      stale_epoch_(detail::Register(
          registry,
          pm::NewCounter(
              {.name = "orvel_engine_stale_epoch_total",
               .help = "Number of tail events dropped for carrying a stale membership epoch."}))),
      epoch_behind_(detail::Register(
          registry,
          pm::NewCounter(
              {.name = "orvel_engine_epoch_behind_total",
               .help =
                   "Number of tail events observed with an epoch ahead of this engine's own."}))),
      commands_forwarded_(detail::Register(
          registry,
          pm::NewCounterVec({.name = "orvel_engine_commands_forwarded_total",
                             .help = "Commands forwarded to another engine for an object this "
                                     "engine does not own, by outcome (sent, error)."},
                            {"outcome"}))),
      config_generation_mismatch_(detail::Register(
          registry,
          pm::NewGauge({.name = "orvel_config_generation_mismatch",
                        .help =
                            "1 while this engine's config generation differs from the newest "
                            "ConfigReloaded on the log and it holds scheduling, 0 otherwise."}))),
      snapshot_seq_(detail::Register(
          registry, pm::NewGauge({.name = "orvel_snapshot_seq",
                                  .help = "Seq of the last snapshot this process wrote."}))),
      snapshot_bytes_(detail::Register(
          registry,
          pm::NewGauge(
              {.name = "orvel_snapshot_bytes",
               .help = "Encoded size in bytes of the last snapshot this process wrote."}))),
      snapshot_saves_(detail::Register(
          registry, pm::NewCounterVec({.name = "orvel_snapshot_saves_total",
                                       .help = "Snapshot writes, by outcome (saved, error)."},
                                      {"outcome"}))),
      snapshot_save_duration_(detail::Register(
          registry,
          pm::NewHistogram({.name = "orvel_snapshot_save_duration_seconds",
                            .help = "Wall time of one snapshot write, success or failure.",
                            .buckets = detail::DefaultBuckets()}))),
      replay_start_seq_(detail::Register(
          registry, pm::NewGauge({.name = "orvel_replay_start_seq",
                                  .help = "Seq this process restored from at startup; 0 "
                                          "when it replayed from the start."}))),
      snapshot_refused_(detail::Register(
          registry,
          pm::NewCounterVec(
              {.name = "orvel_snapshot_refused_total",
               .help =
                   "Stored snapshots refused at startup, by reason (version, decode, beyond_log)."},
              {"reason"}))),
      check_duration_by_type_(check_duration_),
      check_timeouts_by_type_(check_timeouts_) {}

void EngineMetrics::ObserveSchedulerDrift(absl::Duration drift) {
  // The drift is passed on with its sign, so taking an absolute value, if wanted, is up to the
  // caller.
  scheduler_drift_->Observe(Seconds(drift));
}
// Overwrites the previous depth; the gauge keeps the last reported number until the next call.
void EngineMetrics::ObserveQueueDepth(int n) { queue_depth_->Set(n); }
void EngineMetrics::ObserveCheckDuration(std::string_view check_type, absl::Duration took) {
  // Runs for every executed check, hence the cache in place of WithLabelValues. Each distinct
  // check_type gets its own histogram child, so the set of types should stay small.
  check_duration_by_type_.Get(check_type).Observe(Seconds(took));
}
void EngineMetrics::ObserveCheckTimeout(std::string_view check_type) {
  // Touches only the timeout counter. A check that timed out appears in the duration histogram
  // only if ObserveCheckDuration is called for it too.
  check_timeouts_by_type_.Get(check_type).Inc();
}
void EngineMetrics::ObserveSuppressed(notify::Reason reason) {
  const size_t i = static_cast<size_t>(reason);
  // The enumerator's value is the index into kReasonWords, so 4 gives too_soon, 10 gives
  // dependency, and 11 or more gives unknown. A negative value turns into a huge size_t and also
  // ends as unknown. A reason inserted in the middle of the enumeration needs its word at the same
  // place, or every later reason is counted under the wrong label.
  suppressed_->WithLabelValues(i < std::size(kReasonWords) ? kReasonWords[i] : "unknown").Inc();
}
void EngineMetrics::ObserveNotOwned() { not_owned_->Inc(); }
void EngineMetrics::ObserveMembership(int size, uint64_t epoch, int owned) {
  // Three separate updates with no lock around them, so a read that falls in between can pair the
  // new size with the previous epoch or owned count.
  membership_size_->Set(size);
  // Gauges hold doubles, which represent integers exactly up to 2^53; a larger epoch would be
  // rounded. The same goes for the sequence numbers below.
  membership_epoch_->Set(static_cast<double>(epoch));
  engine_owned_objects_->Set(owned);
}
void EngineMetrics::ObserveStaleEpoch() { stale_epoch_->Inc(); }
// The opposite case to ObserveStaleEpoch: the event's epoch is newer than this engine's own, which
// means the engine has yet to catch up with the membership view.
void EngineMetrics::ObserveEpochBehind() { epoch_behind_->Inc(); }
void EngineMetrics::ObserveForwarded(std::string_view outcome) {
  // The outcome is used as the label unchecked, so a word other than the documented ones would
  // open a further series.
  commands_forwarded_->WithLabelValues(outcome).Inc();
}
void EngineMetrics::ObserveGenerationMismatch(bool mismatch) {
  // The gauge keeps its last value, so the caller has to report false once the generations agree
  // again, or it stays at 1.
  config_generation_mismatch_->Set(mismatch ? 1 : 0);
}

void EngineMetrics::ObserveSnapshotRefused(std::string_view reason) {
  // Unlike ObserveSuppressed, there is no fallback to unknown here; the caller's text becomes the
  // label as it is.
  snapshot_refused_->WithLabelValues(reason).Inc();
}
void EngineMetrics::ObserveSnapshotRestored(uint64_t seq) {
  // Kept apart from orvel_snapshot_seq, which moves only when this process writes a snapshot.
  // After restoring from seq 500 this gauge reads 500, while the other waits for the first
  // successful save.
  replay_start_seq_->Set(static_cast<double>(seq));
}
void EngineMetrics::ObserveSnapshotSaveError(absl::Duration took) {
  // A failed write is timed in the same histogram as a successful one. The seq and bytes gauges
  // are left alone, so they go on describing the last snapshot that was written.
  snapshot_save_duration_->Observe(Seconds(took));
  snapshot_saves_->WithLabelValues("error").Inc();
}
// This and ObserveSnapshotSaveError each add one duration and one outcome, so the histogram's
// count matches saved plus error. Call exactly one of them per write attempt to keep it so.
void EngineMetrics::ObserveSnapshotSaved(uint64_t seq, size_t bytes, absl::Duration took) {
  snapshot_seq_->Set(static_cast<double>(seq));
  snapshot_bytes_->Set(static_cast<double>(bytes));
  snapshot_save_duration_->Observe(Seconds(took));
  snapshot_saves_->WithLabelValues("saved").Inc();
}

}  // namespace orvel::metrics
