/*
 * Writes batches of perfdata rows and log events to ClickHouse and reads back the highest stored
 * seq. Both outputs share the helpers above them: Insert takes a batch through prepare, append and
 * send, and QueryUint reads a single number. EnsureSchema has to run before the other calls,
 * because its migrations create the tables that those calls name. Errors gain the output's own
 * prefix on the way out, so a log line shows which output and which step failed.
 */
#include "sink/clickhouse/clickhouse.h"

#include "absl/strings/str_cat.h"
#include "base/strings.h"
#include "sink/clickhouse/schema.h"
#include "sink/event_rows.h"

namespace orvel::sink::clickhouse {
namespace {

// Prepares an insert into table, appends every row that fill gives and
// sends it, wrapping failures in the component's words.
template <class R, class Fill>
base::Status Insert(Client& conn, const base::Context& ctx, std::string_view component,
                    std::string_view table, std::span<const R> rows, Fill fill) {
  base::Result<std::unique_ptr<Batch>> batch =
      conn.PrepareBatch(ctx, absl::StrCat("INSERT INTO ", base::ToAbsl(table)));
  if (!batch.ok())
    return base::Wrap(batch.error(), absl::StrCat(base::ToAbsl(component), ": prepare batch"));
  std::vector<ch::Value> values;
  for (const R& r : rows) {
    // One vector serves the whole batch, so it is emptied first; otherwise a row would carry the
    // values of the rows before it.
    values.clear();
    fill(r, values);
    if (base::Status st = (*batch)->Append(values); !st.ok()) {
      (*batch)->Abort(ctx).IgnoreError();
      return base::Wrap(st, absl::StrCat(base::ToAbsl(component), ": append row"));
    }
  }
  if (base::Status st = (*batch)->Send(ctx); !st.ok()) {
    return base::Wrap(st, absl::StrCat(base::ToAbsl(component), ": send batch"));
  }
  return base::OkStatus();
}

base::Result<uint64_t> QueryUint(Client& conn, const base::Context& ctx, std::string_view stmt) {
  ORVEL_ASSIGN_OR_RETURN(auto rows, conn.Query(ctx, stmt));
  // An empty table doesn't end up here: max(seq) without GROUP BY still returns one row, holding
  // 0.
  if (rows.empty()) return ch::kErrNoRows;
  uint64_t v = 0;
  ORVEL_RETURN_IF_ERROR(ch::Scan(rows.front(), &v));
  return v;
}

constexpr std::string_view kPerfdata = "sink: clickhouse";
constexpr std::string_view kEvents = "sink: clickhouse events";

}  // namespace

base::Status Sink::EnsureSchema(const base::Context& ctx) {
  return Migrator(*conn_, {table_, cluster_}, PerfdataMigrations()).Run(ctx);
}

base::Status Sink::Write(const base::Context& ctx, std::span<const Row> rows) {
  return Insert(*conn_, ctx, kPerfdata, table_, rows, [](const Row& r, std::vector<ch::Value>& v) {
    // The INSERT names no columns, so these values must stand in the table's column order.
    // Swapping two of the same type would store them in the wrong columns without an error.
    v.insert(v.end(), {r.seq, r.object_id, r.at, r.origin, r.label, r.value, r.uom, r.unit, r.kind,
                       r.raw_value, r.warn, r.crit, r.min, r.max});
  });
}

base::Result<TableLayout> Sink::Layout(const base::Context& ctx) {
  return ReadLayout(*conn_, ctx, table_);
}

base::Result<uint64_t> Sink::LastSeq(const base::Context& ctx) {
  base::Result<uint64_t> seq =
      QueryUint(*conn_, ctx, absl::StrCat("SELECT max(seq) FROM ", table_));
  if (!seq.ok()) return base::Wrap(seq.error(), "sink: clickhouse: last seq");
  return seq;
}

base::Status Sink::Close() {
  if (base::Status st = conn_->Close(); !st.ok()) return base::Wrap(st, "sink: clickhouse: close");
  return base::OkStatus();
}

base::Status Events::EnsureSchema(const base::Context& ctx) {
  // The ledger is named after the table given here, so state_changed_migrations records the
  // migrations of all three event tables.
  base::Status st = Migrator(*conn_, {"state_changed", cluster_}, EventMigrations()).Run(ctx);
  if (!st.ok()) return base::Wrap(st, "sink: clickhouse events: ensure schema");
  return st;
}

base::Status Events::WriteEvents(const base::Context& ctx,
                                 std::span<const eventlog::Event> events) {
  const EventRows rows = NewEventRows(events);
  if (!rows.state_changed.empty()) {
    // The three inserts are separate statements. If the downtime insert fails, the state_changed
    // rows sent before it stay stored and reachability_changed isn't tried.
    ORVEL_RETURN_IF_ERROR(Insert(
        *conn_, ctx, kEvents, "state_changed", std::span<const StateChangedRow>(rows.state_changed),
        [](const StateChangedRow& r, std::vector<ch::Value>& v) {
          v.insert(v.end(), {r.seq, r.object_id, r.ts, r.from_status, r.from_type, r.from_attempt,
                             r.to_status, r.to_type, r.to_attempt, r.to_flapping});
        }));
  }
  if (!rows.downtimes.empty()) {
    ORVEL_RETURN_IF_ERROR(
        Insert(*conn_, ctx, kEvents, "downtime", std::span<const DowntimeRow>(rows.downtimes),
               [](const DowntimeRow& r, std::vector<ch::Value>& v) {
                 v.insert(v.end(), {r.seq, r.object_id, r.ts, r.downtime_id, String(r.action),
                                    r.author, r.comment, r.start_at, r.end_at});
               }));
  }
  if (!rows.reachability.empty()) {
    ORVEL_RETURN_IF_ERROR(Insert(*conn_, ctx, kEvents, "reachability_changed",
                                 std::span<const ReachabilityRow>(rows.reachability),
                                 [](const ReachabilityRow& r, std::vector<ch::Value>& v) {
                                   v.insert(v.end(), {r.seq, r.object_id, r.ts, r.reachable});
                                 }));
  }
  return base::OkStatus();
}

base::Result<TableLayout> Events::Layout(const base::Context& ctx) {
  return ReadLayout(*conn_, ctx, "state_changed");
}

// With highest seqs of 1 in state_changed, 5 in downtime and 2 in reachability_changed, the inner
// greatest gives 5 and the outer one compares 1 with 5, so the result is 5.
base::Result<uint64_t> Events::LastSeq(const base::Context& ctx) {
  // The nested two-argument form gives the same answer on every server.
  base::Result<uint64_t> seq = QueryUint(
      *conn_, ctx,
      "SELECT greatest((SELECT max(seq) FROM state_changed), greatest((SELECT max(seq) FROM "
      "downtime), (SELECT max(seq) FROM reachability_changed)))");
  if (!seq.ok()) return base::Wrap(seq.error(), "sink: clickhouse events: last seq");
  return seq;
}

base::Status Events::Close() {
  if (base::Status st = conn_->Close(); !st.ok()) {
    return base::Wrap(st, "sink: clickhouse events: close");
  }
  return base::OkStatus();
}

}  // namespace orvel::sink::clickhouse
