/*
 * Tests the metrics observers from the outside: they call observer operations, gather the registry
 * and compare what it holds. NonZero turns a gathered registry into a map for exact comparison,
 * Observers builds the set of metrics objects in one registry, and TouchAll drives them through a
 * fixed scenario. That scenario feeds the golden exposition text, the table of families and the
 * promtool check, so a change to it reaches all three. Further tests cover concurrent updates, the
 * conversion to seconds and the contents of a new registry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "base/file.h"
#include "base/strconv.h"
#include "internal/metrics/audit_metrics.h"
#include "internal/metrics/cmdbus_metrics.h"
#include "internal/metrics/collectors.h"
#include "internal/metrics/commit_metrics.h"
#include "internal/metrics/coordination_metrics.h"
#include "internal/metrics/deliver_metrics.h"
#include "internal/metrics/engine_metrics.h"
#include "internal/metrics/eventhandler_metrics.h"
#include "internal/metrics/eventlog_metrics.h"
#include "internal/metrics/exec_metrics.h"
#include "internal/metrics/livestatus_metrics.h"
#include "internal/metrics/notifier_metrics.h"
#include "internal/metrics/registry.h"
#include "internal/metrics/sink_metrics.h"
#include "internal/metrics/ui_metrics.h"
#include "internal/metrics/work_metrics.h"
#include "platform/metrics/registry.h"
#include "platform/metrics/text.h"
#include "projection/table.h"
#include "state/object_id.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace metrics = orvel::metrics;
namespace pm = orvel::platform::metrics;
namespace notify = orvel::notify;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using ::testing::ContainerEq;
using ::testing::IsEmpty;

// Every series with a non-zero value, as `name{label="value",...}`; a
// histogram gives its _count and _sum.
std::map<std::string, double> NonZero(const pm::Registry& registry) {
  std::map<std::string, double> out;
  base::Result<std::vector<pm::MetricFamily>> families = registry.Gather();
  // EXPECT_TRUE records the failure but does not leave the function, so the next line returns
  // before families is dereferenced. ASSERT_TRUE cannot be used here, since it needs a function
  // that returns void.
  EXPECT_TRUE(families.ok()) << families.error().Text();
  if (!families.ok()) return out;
  for (const pm::MetricFamily& f : *families) {
    for (const pm::Metric& m : f.metrics) {
      std::vector<std::string> pairs;
      // label_names belongs to the family and label_values to the series; the two run in parallel,
      // so position i in one names position i in the other.
      for (size_t i = 0; i < f.label_names.size(); ++i) {
        pairs.push_back(absl::StrCat(f.label_names[i], "=\"", m.label_values[i], "\""));
      }
      // With source "api" and outcome "accepted" this gives {source="api",outcome="accepted"}. The
      // labels keep the family's order, so the expected keys in the tests must list them in that
      // order too. A series without labels gets no braces at all.
      const std::string labels = pairs.empty() ? "" : "{" + absl::StrJoin(pairs, ",") + "}";
      if (f.type == pm::MetricType::kHistogram) {
        // A histogram is judged by its count and not its sum, so an observation of zero would
        // still show up, with a _sum of 0.
        if (m.histogram.count == 0) continue;
        out[f.name + "_count" + labels] = static_cast<double>(m.histogram.count);
        out[f.name + "_sum" + labels] = m.histogram.sum;
      } else if (m.value != 0) {
        out[f.name + labels] = m.value;
      }
    }
  }
  return out;
}

// One of each package's metrics, all in one registry, as a role makes them.
struct Observers {
  // The members are built in the order of their declaration below, and all register in r. Two of
  // them claiming the same family name would end the process here, so building this struct also
  // shows that the names do not collide.
  explicit Observers(pm::Registry& r)
      : engine(metrics::NewEngineMetrics(r)),
        commit(metrics::NewCommitMetrics(r)),
        work(metrics::NewWorkMetrics(r)),
        cmdbus(metrics::NewCmdbusMetrics(r)),
        coordination(metrics::NewCoordinationMetrics(r)),
        audit(metrics::NewAuditMetrics(r)),
        deliver(metrics::NewDeliverMetrics(r)),
        notifier(metrics::NewNotifierMetrics(r)),
        eventhandler(metrics::NewEventHandlerMetrics(r)),
        exec(metrics::NewExecMetrics(r)),
        livestatus(metrics::NewLivestatusMetrics(r)),
        ui(metrics::NewUIMetrics(r)),
        sink(metrics::NewSinkMetrics(r)),
        eventlog(metrics::NewEventlogMetrics(r)) {}
  std::shared_ptr<metrics::EngineMetrics> engine;
  std::shared_ptr<metrics::CommitMetrics> commit;
  std::shared_ptr<metrics::WorkMetrics> work;
  std::shared_ptr<metrics::CmdbusMetrics> cmdbus;
  std::shared_ptr<metrics::CoordinationMetrics> coordination;
  std::shared_ptr<metrics::AuditMetrics> audit;
  std::shared_ptr<metrics::DeliverMetrics> deliver;
  std::shared_ptr<metrics::NotifierMetrics> notifier;
  std::shared_ptr<metrics::EventHandlerMetrics> eventhandler;
  std::shared_ptr<metrics::ExecMetrics> exec;
  std::shared_ptr<metrics::LivestatusMetrics> livestatus;
  std::shared_ptr<metrics::UIMetrics> ui;
  std::shared_ptr<metrics::SinkMetrics> sink;
  // Shared ownership matters here: NewFollowerObserver takes this pointer, and the observer it
  // returns keeps the metrics object alive. The sink pointer is passed to NewSinkObserver in the
  // same manner.
  std::shared_ptr<metrics::EventlogMetrics> eventlog;
};

using Call = std::function<void(const Observers&)>;

// Table-driven: each row names an operation, the call that performs it and the full set of
// non-zero series expected afterwards. A series that is missing, has the wrong value or was
// changed by mistake fails the row.
TEST(PackageMetrics, EachObserverOperationChangesItsOneSeries) {
  struct Case {
    std::string name;
    Call call;
    // Holds everything NonZero may return and not just the series of interest, so a side effect on
    // another family has to be listed here.
    std::map<std::string, double> want;
  };
  // Rows scale this unit, so 1500 * ms is 1.5 seconds and 250 * ms is 0.25. Lambdas that use it
  // capture by reference, which is fine because they run inside this function.
  const absl::Duration ms = absl::Milliseconds(1);
  const Case cases[] = {
      {"scheduler drift",
       [&](const Observers& m) { m.engine->ObserveSchedulerDrift(1500 * ms); },
       {{"orvel_scheduler_drift_seconds_count", 1}, {"orvel_scheduler_drift_seconds_sum", 1.5}}},
      {"queue depth",
       [](const Observers& m) { m.engine->ObserveQueueDepth(7); },
       {{"orvel_scheduler_queue_depth", 7}}},
      {"check duration",
       [&](const Observers& m) { m.engine->ObserveCheckDuration("tcp", 250 * ms); },
       {{"orvel_check_duration_seconds_count{check_type=\"tcp\"}", 1},
        {"orvel_check_duration_seconds_sum{check_type=\"tcp\"}", 0.25}}},
      {"check timeout",
       [](const Observers& m) { m.engine->ObserveCheckTimeout("snmp"); },
       {{"orvel_check_timeouts_total{check_type=\"snmp\"}", 1}}},
      {"suppressed, first reason",
       [](const Observers& m) { m.engine->ObserveSuppressed(notify::Reason::kDowntime); },
       {{"orvel_notify_suppressed_total{reason=\"downtime\"}", 1}}},
      {"suppressed, two-word reason",
       [](const Observers& m) { m.engine->ObserveSuppressed(notify::Reason::kOutsidePeriod); },
       {{"orvel_notify_suppressed_total{reason=\"outside_period\"}", 1}}},
      {"suppressed, last reason",
       [](const Observers& m) { m.engine->ObserveSuppressed(notify::Reason::kDependency); },
       {{"orvel_notify_suppressed_total{reason=\"dependency\"}", 1}}},
      {"suppressed, reason outside the eleven",
       [](const Observers& m) { m.engine->ObserveSuppressed(static_cast<notify::Reason>(11)); },
       {{"orvel_notify_suppressed_total{reason=\"unknown\"}", 1}}},
      {"not owned",
       [](const Observers& m) { m.engine->ObserveNotOwned(); },
       {{"orvel_engine_not_owned_total", 1}}},
      {"membership",
       [](const Observers& m) { m.engine->ObserveMembership(3, 42, 17); },
       {{"orvel_membership_size", 3},
        {"orvel_membership_epoch", 42},
        {"orvel_engine_owned_objects", 17}}},
      {"stale epoch",
       [](const Observers& m) { m.engine->ObserveStaleEpoch(); },
       {{"orvel_engine_stale_epoch_total", 1}}},
      {"epoch behind",
       [](const Observers& m) { m.engine->ObserveEpochBehind(); },
       {{"orvel_engine_epoch_behind_total", 1}}},
      {"forwarded",
       [](const Observers& m) { m.engine->ObserveForwarded("error"); },
       {{"orvel_engine_commands_forwarded_total{outcome=\"error\"}", 1}}},
      {"generation mismatch",
       [](const Observers& m) { m.engine->ObserveGenerationMismatch(true); },
       {{"orvel_config_generation_mismatch", 1}}},
      {"generation mismatch cleared",
       [](const Observers& m) {
         // Raises the gauge first, so that the second call has something to clear. A gauge back at
         // 0 is left out by NonZero, hence the empty map this row expects.
         m.engine->ObserveGenerationMismatch(true);
         m.engine->ObserveGenerationMismatch(false);
       },
       {}},
      {"snapshot saved",
       [&](const Observers& m) { m.engine->ObserveSnapshotSaved(90, 2048, 2000 * ms); },
       {{"orvel_snapshot_seq", 90},
        {"orvel_snapshot_bytes", 2048},
        {"orvel_snapshot_save_duration_seconds_count", 1},
        {"orvel_snapshot_save_duration_seconds_sum", 2},
        {"orvel_snapshot_saves_total{outcome=\"saved\"}", 1}}},
      {"snapshot save error",
       [&](const Observers& m) { m.engine->ObserveSnapshotSaveError(500 * ms); },
       {{"orvel_snapshot_save_duration_seconds_count", 1},
        {"orvel_snapshot_save_duration_seconds_sum", 0.5},
        {"orvel_snapshot_saves_total{outcome=\"error\"}", 1}}},
      {"snapshot restored",
       [](const Observers& m) { m.engine->ObserveSnapshotRestored(55); },
       {{"orvel_replay_start_seq", 55}}},
      {"snapshot refused",
       [](const Observers& m) { m.engine->ObserveSnapshotRefused("beyond_log"); },
       {{"orvel_snapshot_refused_total{reason=\"beyond_log\"}", 1}}},
      {"commit batch",
       [](const Observers& m) { m.commit->ObserveCommitBatch(3); },
       {{"orvel_commit_batch_decisions_count", 1}, {"orvel_commit_batch_decisions_sum", 3}}},
      {"commit queue depth",
       [](const Observers& m) { m.commit->ObserveCommitQueueDepth(9); },
       {{"orvel_commit_queue_depth", 9}}},
      {"dispatched",
       [](const Observers& m) { m.work->Dispatched("eu"); },
       {{"orvel_work_dispatched_total{zone=\"eu\"}", 1}}},
      {"dispatch timed out",
       [](const Observers& m) { m.work->TimedOut("eu"); },
       {{"orvel_work_timeouts_total{zone=\"eu\"}", 1}}},
      {"dispatched again",
       [](const Observers& m) { m.work->Redispatched("eu"); },
       {{"orvel_work_redispatched_total{zone=\"eu\"}", 1}}},
      {"dispatch rejected",
       [](const Observers& m) { m.work->Rejected("us"); },
       {{"orvel_work_rejected_total{zone=\"us\"}", 1}}},
      {"late result",
       [](const Observers& m) { m.work->LateResult(); },
       {{"orvel_work_late_results_total", 1}}},
      {"worker handled",
       [](const Observers& m) { m.work->ObserveHandled("eu", "ok"); },
       {{"orvel_work_handled_total{zone=\"eu\",outcome=\"ok\"}", 1}}},
      {"heartbeat failed",
       [](const Observers& m) { m.coordination->HeartbeatFailed(); },
       {{"orvel_membership_heartbeat_failures_total", 1}}},
      {"command bus received",
       [](const Observers& m) { m.cmdbus->ObserveReceived("ingress", "decode_error"); },
       {{"orvel_cmdbus_received_total{source=\"ingress\",outcome=\"decode_error\"}", 1}}},
      {"delivery failure",
       [](const Observers& m) { m.deliver->ObserveDeliveryFailure(); },
       {{"orvel_notify_delivery_failures_total{reason=\"adapter\"}", 1}}},
      {"notifier pending",
       [](const Observers& m) { m.notifier->ObserveNotifierPending(4); },
       {{"orvel_notifier_pending", 4}}},
      {"notifier blocked",
       [](const Observers& m) { m.notifier->ObserveNotifierBlocked(); },
       {{"orvel_notifier_blocked_total", 1}}},
      {"notifier fenced",
       [](const Observers& m) { m.notifier->ObserveNotifierFenced(); },
       {{"orvel_notifier_fenced_total", 1}}},
      {"event handler run",
       [](const Observers& m) { m.eventhandler->ObserveEventHandlerRun(state::Status::kCritical); },
       {{"orvel_eventhandler_runs_total{outcome=\"critical\"}", 1}}},
      {"event handler run, pending",
       [](const Observers& m) { m.eventhandler->ObserveEventHandlerRun(state::Status::kPending); },
       {{"orvel_eventhandler_runs_total{outcome=\"pending\"}", 1}}},
      {"event handler run, status without text",
       [](const Observers& m) {
         // 9 lies outside the five status words, so the bounds check in ObserveEventHandlerRun
         // picks "unknown".
         m.eventhandler->ObserveEventHandlerRun(static_cast<state::Status>(9));
       },
       {{"orvel_eventhandler_runs_total{outcome=\"unknown\"}", 1}}},
      {"event handler blocked",
       [](const Observers& m) { m.eventhandler->ObserveEventHandlerBlocked(); },
       {{"orvel_eventhandler_blocked_total", 1}}},
      {"event handler fenced",
       [](const Observers& m) { m.eventhandler->ObserveEventHandlerFenced(); },
       {{"orvel_eventhandler_fenced_total", 1}}},
      {"event handler disabled",
       [](const Observers& m) { m.eventhandler->ObserveEventHandlerDisabled(); },
       {{"orvel_eventhandler_disabled_total", 1}}},
      {"livestatus connection",
       [](const Observers& m) { m.livestatus->ObserveConnection(); },
       {{"orvel_livestatus_connections_total", 1}}},
      {"livestatus query",
       [](const Observers& m) { m.livestatus->ObserveQuery("not_found"); },
       {{"orvel_livestatus_queries_total{outcome=\"not_found\"}", 1}}},
      {"livestatus command",
       [](const Observers& m) { m.livestatus->ObserveCommand("refused"); },
       {{"orvel_livestatus_commands_total{outcome=\"refused\"}", 1}}},
      {"audit record",
       [](const Observers& m) { m.audit->ObserveAuditRecord("extcmd", "rejected"); },
       {{"orvel_audit_records_total{source=\"extcmd\",outcome=\"rejected\"}", 1}}},
      {"audit write error",
       [](const Observers& m) { m.audit->ObserveAuditWriteError(); },
       {{"orvel_audit_write_errors_total", 1}}},
      {"sink transition",
       [](const Observers& m) { m.sink->ObserveSinkTransition("ch", "restarted"); },
       {{"orvel_sink_transitions_total{sink=\"ch\",transition=\"restarted\"}", 1}}},
      {"console command",
       [](const Observers& m) { m.ui->ObserveUICommandSubmitted("sent"); },
       {{"orvel_ui_commands_submitted_total{outcome=\"sent\"}", 1}}},
      {"follower applied",
       [](const Observers& m) {
         // Both calls go to the same gauge, and setting it replaces the value: after 10 and then
         // 12 the series reads 12, not 22.
         auto obs = metrics::NewFollowerObserver("ui", m.eventlog);
         obs->ObserveApplied(10);
         obs->ObserveApplied(12);
       },
       {{"orvel_eventlog_follower_applied_seq{follower=\"ui\"}", 12}}},
      {"sink dropped",
       [](const Observers& m) { metrics::NewSinkObserver("ch", m.sink)->ObserveSinkDropped(); },
       {{"orvel_sink_dropped_total{sink=\"ch\"}", 1}}},
      {"sink write",
       [&](const Observers& m) {
         // The empty last argument stands for a write that succeeded: the duration and the row
         // count are both recorded, and no error series is expected.
         metrics::NewSinkObserver("ch", m.sink)->ObserveSinkWrite(10, 100 * ms, {});
       },
       {{"orvel_sink_write_duration_seconds_count{sink=\"ch\"}", 1},
        {"orvel_sink_write_duration_seconds_sum{sink=\"ch\"}", 0.1},
        {"orvel_sink_write_rows_count{sink=\"ch\"}", 1},
        {"orvel_sink_write_rows_sum{sink=\"ch\"}", 10}}},
      {"sink write failed",
       [&](const Observers& m) {
         // A failed write still records its duration and adds to the errors, but its 10 rows do
         // not reach the row histogram, so no _rows series is expected.
         metrics::NewSinkObserver("ch", m.sink)
             ->ObserveSinkWrite(10, 100 * ms, base::Error("refused"));
       },
       {{"orvel_sink_write_duration_seconds_count{sink=\"ch\"}", 1},
        {"orvel_sink_write_duration_seconds_sum{sink=\"ch\"}", 0.1},
        {"orvel_sink_write_errors_total{sink=\"ch\"}", 1}}},
      {"sink batch rejected",
       [&](const Observers& m) {
         // A rejected batch counts twice, once as a write error and once as a rejection. The
         // sentinel is wrapped in further text here, so the observer has to recognise it through
         // the wrapping.
         metrics::NewSinkObserver("ch", m.sink)
             ->ObserveSinkWrite(10, 100 * ms,
                                base::Wrap(orvel::sink::kErrBatchRejected, "status 400"));
       },
       {{"orvel_sink_write_duration_seconds_count{sink=\"ch\"}", 1},
        {"orvel_sink_write_duration_seconds_sum{sink=\"ch\"}", 0.1},
        {"orvel_sink_write_errors_total{sink=\"ch\"}", 1},
        {"orvel_sink_batches_rejected_total{sink=\"ch\"}", 1}}},
      {"sink misconfigured",
       [](const Observers& m) { m.sink->ObserveSinkMisconfigured("otel", true); },
       {{"orvel_sink_misconfigured{sink=\"otel\"}", 1}}},
  };
  // Every row gets a new registry and new observers. Counts from one row would otherwise leak into
  // the next, and registering the same names a second time in one registry would end the process.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pm::Registry registry;
    const Observers m(registry);
    c.call(m);
    // ContainerEq also names the elements that are missing or unexpected, which shows at once
    // which series went wrong.
    EXPECT_THAT(NonZero(registry), ContainerEq(c.want));
  }
}

// Calls every observer operation once, so that every family has a series.
void TouchAll(const Observers& m) {
  // The arguments from here on are part of the expected exposition text: changing a value, a label
  // or the number of calls means that exposition.txt has to change with it.
  const absl::Duration d = absl::Milliseconds(30);
  m.engine->ObserveSchedulerDrift(d);
  m.engine->ObserveQueueDepth(1);
  m.engine->ObserveCheckDuration("http", d);
  m.engine->ObserveCheckTimeout("http");
  m.engine->ObserveSuppressed(notify::Reason::kAcked);
  m.engine->ObserveNotOwned();
  m.engine->ObserveMembership(2, 5, 10);
  m.engine->ObserveStaleEpoch();
  m.engine->ObserveEpochBehind();
  m.engine->ObserveForwarded("sent");
  m.engine->ObserveGenerationMismatch(true);
  m.engine->ObserveSnapshotSaved(9, 100, d);
  m.engine->ObserveSnapshotRestored(4);
  m.engine->ObserveSnapshotRefused("decode");
  m.commit->ObserveCommitBatch(4);
  m.commit->ObserveCommitQueueDepth(2);
  m.work->Dispatched("eu");
  m.work->TimedOut("eu");
  m.work->Redispatched("eu");
  m.work->Rejected("eu");
  m.work->LateResult();
  m.work->ObserveHandled("eu", "ok");
  m.coordination->HeartbeatFailed();
  m.cmdbus->ObserveReceived("bus", "decoded");
  m.deliver->ObserveDeliveryFailure();
  m.notifier->ObserveNotifierPending(3);
  m.notifier->ObserveNotifierBlocked();
  m.notifier->ObserveNotifierFenced();
  m.eventhandler->ObserveEventHandlerRun(state::Status::kOk);
  m.eventhandler->ObserveEventHandlerBlocked();
  m.eventhandler->ObserveEventHandlerFenced();
  m.eventhandler->ObserveEventHandlerDisabled();
  m.livestatus->ObserveConnection();
  m.livestatus->ObserveQuery("ok");
  m.livestatus->ObserveCommand("accepted");
  m.audit->ObserveAuditRecord("api", "accepted");
  m.audit->ObserveAuditWriteError();
  m.sink->ObserveSinkTransition("ch", "started");
  m.sink->ObserveSinkMisconfigured("ch", true);
  // Sets the limit to 50 and the waiting count to 2, and adds 3 delayed checks and one second of
  // delay; in a new registry the two counters therefore read 3 and 1.
  m.exec->ObserveSlots({.limit = 50, .waiting = 2, .delayed = 3, .delay = absl::Seconds(1)});
  m.ui->ObserveUICommandSubmitted("sent");
  // The observer is a temporary and is gone after this statement, but the gauge it set belongs to
  // the family and stays there to be gathered.
  metrics::NewFollowerObserver("engine", m.eventlog)->ObserveApplied(9);
  auto sink = metrics::NewSinkObserver("ch", m.sink);
  sink->ObserveSinkDropped();
  // Three writes cover success, plain failure and rejection. By the rules the rows above check,
  // they leave three durations of 0.03 seconds, one row count of 5, two errors and one rejection.
  sink->ObserveSinkWrite(5, d, {});
  sink->ObserveSinkWrite(5, d, base::Error("refused"));
  sink->ObserveSinkWrite(5, d, base::Wrap(orvel::sink::kErrBatchRejected, "status 400"));
}

// One fixed scenario through every observer, exposed as /metrics writes it:
// the names, labels, values and their order, byte for byte.
TEST(Exposition, FixedScenarioIsTheGoldenText) {
  pm::Registry registry;
  const Observers m(registry);
  TouchAll(m);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<pm::MetricFamily> families, registry.Gather());
  std::string text;
  pm::WriteText(families, text);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string want,
                             base::ReadFile(orvel::testutil::TestData("exposition.txt")));
  EXPECT_EQ(text, want);
}

// Compares the gathered families with families.txt in both directions: each row must have its
// family, and the number of families must equal the number of rows.
TEST(PackageMetrics, FamiliesCarryTheNamesTypesLabelsBucketsAndHelpTextsOfTheTable) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::string table,
                             base::ReadFile(orvel::testutil::TestData("families.txt")));
  pm::Registry registry;
  const Observers m(registry);
  // The touch is needed before gathering, because a labelled family has no series until a label
  // value is used, and the loop below reads metrics[0] of every family in the table.
  TouchAll(m);
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<pm::MetricFamily> families, registry.Gather());
  std::map<std::string, const pm::MetricFamily*> by_name;
  // The map points into families, which must therefore stay unchanged and in scope while by_name
  // is used.
  for (const pm::MetricFamily& f : families) by_name[f.name] = &f;

  size_t rows = 0;
  for (absl::string_view line : absl::StrSplit(table, '\n', absl::SkipEmpty())) {
    if (absl::StartsWith(line, "#")) continue;
    ++rows;
    // A row is name|type|labels|bounds|help, with commas inside the labels and bounds cells. A
    // help text that contained a '|' would split into a sixth cell and fail the next check.
    std::vector<std::string> cells = absl::StrSplit(line, '|');
    ASSERT_EQ(cells.size(), 5u) << line;
    SCOPED_TRACE(cells[0]);
    auto it = by_name.find(cells[0]);
    // Has to be an ASSERT, since the next line dereferences the iterator.
    ASSERT_NE(it, by_name.end());
    const pm::MetricFamily& f = *it->second;
    EXPECT_EQ(pm::MetricTypeName(f.type), cells[1]);
    EXPECT_EQ(absl::StrJoin(f.label_names, ","), cells[2]);
    std::vector<std::string> bounds;
    // The first series stands for the whole family. Where it has no buckets the joined string is
    // empty, and so the bounds cell of that row must be empty too.
    for (const pm::Bucket& b : f.metrics[0].histogram.buckets) {
      bounds.push_back(base::FormatFloatG(b.upper_bound));
    }
    EXPECT_EQ(absl::StrJoin(bounds, ","), cells[3]);
    EXPECT_EQ(f.help, cells[4]);
  }
  // Guards against a table that was cut short or not parsed: without rows the loop would check
  // nothing. A new family needs a new row in families.txt and a higher number here.
  EXPECT_EQ(rows, 55u);
  EXPECT_EQ(families.size(), rows) << "an observer registers a family outside the table";
}

// Runs the same updates from four threads at once and expects exact totals, so a lost update or a
// value counted under the wrong type fails. ChildCache has 16 slots, so 20 types exercise both the
// values it holds and those that no longer fit, and the threads compete to fill it.
TEST(PackageMetrics, ManyCheckTypesFromSeveralThreadsAddUpExactly) {
  pm::Registry registry;
  const Observers m(registry);
  constexpr int kTypes = 20;  // more than the engine metrics keep at hand
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  {
    // The threads are joined when this vector is destroyed at the end of the block. That is why
    // the block exists: the registry is gathered only after all updates are done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          for (int i = 0; i < kTypes; ++i) {
            const std::string type = absl::StrCat("type", i);
            // One whole second per observation keeps the floating-point sum exact, whatever the
            // order of the additions, so the sum can be compared for equality below.
            m.engine->ObserveCheckDuration(type, absl::Seconds(1));
            m.engine->ObserveCheckTimeout(type);
          }
        }
      });
    }
  }
  std::map<std::string, double> got = NonZero(registry);
  for (int i = 0; i < kTypes; ++i) {
    const std::string labels = absl::StrCat("{check_type=\"type", i, "\"}");
    // Each of the 4 threads visits each type once in each of 50 rounds, which makes 200 for the
    // count, the sum in seconds and the timeouts alike.
    EXPECT_EQ(got["orvel_check_duration_seconds_count" + labels], kThreads * kRounds) << labels;
    EXPECT_EQ(got["orvel_check_duration_seconds_sum" + labels], kThreads * kRounds) << labels;
    EXPECT_EQ(got["orvel_check_timeouts_total" + labels], kThreads * kRounds) << labels;
  }
}

// The expected values are compared with EXPECT_EQ and no tolerance, so the way Seconds divides is
// fixed here along with its result.
TEST(Seconds, IsWholeSecondsPlusNanosecondsOverABillion) {
  struct Case {
    absl::Duration d;
    double want;
  };
  // For -1500 ms the integer division truncates toward zero, giving -1 whole second and a
  // remainder of -500,000,000 ns, which add up to -1.5. For 25 hours and 7 ns the parts are 90000
  // and 7e-9.
  const Case cases[] = {
      {absl::ZeroDuration(), 0},
      {absl::Nanoseconds(1), 1e-9},
      {absl::Milliseconds(1500), 1.5},
      {absl::Milliseconds(-1500), -1.5},
      {absl::Hours(25) + absl::Nanoseconds(7), 90000 + 7e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::FormatDuration(c.d));
    EXPECT_EQ(metrics::Seconds(c.d), c.want);
  }
}

// Looks at a registry straight from NewRegistry, with no observers added, so the families found
// here are there from the start.
TEST(NewRegistry, HoldsTheProcessCollectorAndBuildInfo) {
  auto registry = metrics::NewRegistry();
  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<pm::MetricFamily> families, registry->Gather());
  std::map<std::string, const pm::MetricFamily*> by_name;
  for (const pm::MetricFamily& f : families) by_name[f.name] = &f;
  // Must stop the test when the name is missing: operator[] on the next line would insert a null
  // pointer, and it would then be dereferenced.
  ASSERT_TRUE(by_name.contains("orvel_build_info"));
  const pm::MetricFamily& info = *by_name["orvel_build_info"];
  EXPECT_EQ(info.type, pm::MetricType::kGauge);
  EXPECT_THAT(info.label_names, IsEmpty());
  ASSERT_EQ(info.metrics.size(), 1u);
  EXPECT_EQ(info.metrics[0].value, 1);
  EXPECT_EQ(info.help, "Always 1; proves the metrics pipeline end to end.");
  // Only the presence of the family is checked, as its value depends on when the process started.
  EXPECT_TRUE(by_name.contains("process_start_time_seconds"));
}

// A follower for the lag collector that knows when its last event occurred.
class TimedFollower final : public orvel::lifecycle::Drainer, public metrics::AppliedAtSource {
 public:
  // Set against the last seq of 8 that FixedTip reports, this follower is five events behind.
  uint64_t AppliedSeq() const override { return 3; }
  base::Time AppliedAt() const override { return base::Time::FromUnixSeconds(1700000000); }
};

// Gives the lag collector a log whose last seq is 8 at every call; it ignores the context and does
// not fail, so the test needs no real event log.
class FixedTip final : public orvel::lifecycle::LogTip {
 public:
  base::Result<uint64_t> LastSeq(const base::Context&) override { return uint64_t{8}; }
};

// Puts the observers, the lag collector and the objects collector into one registry and has
// promtool judge the resulting text. The golden test fixes the exact bytes; this one asks whether
// a tool other than the project's own accepts them.
TEST(Exposition, FullRegistryPassesPromtool) {
  // Skips the test where promtool is not installed, so a passing run on such a machine says
  // nothing about the format.
  ORVEL_FIND_PROGRAM_OR_SKIP(promtool, "promtool");
  auto registry = metrics::NewRegistry();
  const Observers m(*registry);
  TouchAll(m);
  auto lag = metrics::NewEventlogLagCollector(std::make_shared<FixedTip>());
  TimedFollower follower;
  lag->RegisterFollower("ui", follower);
  registry->MustRegister(lag);
  auto table = std::make_shared<orvel::projection::Table>();
  // One host is enough to give the objects collector something to report.
  table->Restore({orvel::projection::NewObject(state::NewHostID("web"))});
  registry->MustRegister(metrics::NewObjectsCollector(table));
  // Checks only that a handler can be made for this registry. The text below comes from Gather and
  // WriteText directly, without a request through the handler.
  ORVEL_ASSERT_OK(metrics::NewHandler(registry));

  ORVEL_ASSERT_OK_AND_ASSIGN(std::vector<pm::MetricFamily> families, registry->Gather());
  std::string text;
  pm::WriteText(families, text);
  testutil::RunResult result = testutil::RunWithInput(promtool, {"check", "metrics"}, text);
  EXPECT_EQ(result.exit_code, 0) << result.output << "\n" << text;
  // The output has to be empty as well, so a lint message fails the test even if the exit code is
  // 0. The exposed text is printed on failure because the messages refer to it.
  EXPECT_EQ(result.output, "") << text;
  for (const char* name :
       {"orvel_eventlog_last_seq", "orvel_eventlog_consumer_lag",
        "orvel_eventlog_consumer_last_applied_timestamp_seconds", "orvel_objects",
        "orvel_build_info", "orvel_sink_write_rows", "orvel_commit_batch_decisions"}) {
    // The trailing space ends the name, so that a longer name with the same beginning does not
    // count as a match. Histograms can be listed by their plain family name, since the TYPE line
    // carries no _count or _sum suffix.
    EXPECT_NE(text.find(absl::StrCat("# TYPE ", name, " ")), std::string::npos) << name;
  }
}

}  // namespace
