/*
 * Builds the CREATE TABLE text of the sink tables from column lists, applies it as numbered
 * migrations, and reads back how a table in place stores its times. The server's version picks a
 * Form, which decides the type of the time columns, whether codecs are written and, for perfdata,
 * the sort key. Migrator::Run creates the ledger, reads the applied versions, then executes each
 * missing migration and inserts its ledger row, in that order. ReadLayout goes by the ts column
 * instead of the server version, because CREATE TABLE IF NOT EXISTS leaves an existing table as it
 * was.
 */
#include "sink/clickhouse/schema.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "base/strings.h"

namespace orvel::sink::clickhouse {
namespace {

// A time column's type: "ts" and the downtime window.
constexpr std::string_view kTime = "\x01";

// One list serves both forms: TypeText turns the kTime marker into the real type, and codec is
// written only for kCurrent.
struct Column {
  std::string_view name;
  std::string_view type;  // kTime for a time column
  std::string_view codec;
};

// The order here becomes the table's column order, which Batch::Append expects of a row's values.
// Editing the list changes new tables only: where version 1 is in the ledger, the CREATE does not
// run again.
constexpr Column kPerfdata[] = {
    {"seq", "UInt64", "DoubleDelta, ZSTD(1)"},
    {"object_id", "String", "ZSTD(1)"},
    {"ts", kTime, "DoubleDelta, ZSTD(1)"},
    {"origin", "LowCardinality(String)", "ZSTD(1)"},
    {"label", "String", "ZSTD(1)"},
    {"value", "Float64", "Gorilla, ZSTD(1)"},
    {"uom", "LowCardinality(String)", "ZSTD(1)"},
    {"unit", "LowCardinality(String)", "ZSTD(1)"},
    {"kind", "LowCardinality(String)", "ZSTD(1)"},
    {"raw_value", "Float64", "Gorilla, ZSTD(1)"},
    {"warn", "String", "ZSTD(1)"},
    {"crit", "String", "ZSTD(1)"},
    {"min", "Nullable(Float64)", "Gorilla, ZSTD(1)"},
    {"max", "Nullable(Float64)", "Gorilla, ZSTD(1)"},
};

// seq, object_id and ts must stay in every data table, since the engine, the partition and the
// sort key name them.
constexpr Column kStateChanged[] = {
    {"seq", "UInt64", "DoubleDelta, ZSTD(1)"},
    {"object_id", "String", "ZSTD(1)"},
    {"ts", kTime, "DoubleDelta, ZSTD(1)"},
    {"from_status", "LowCardinality(String)", "ZSTD(1)"},
    {"from_type", "LowCardinality(String)", "ZSTD(1)"},
    {"from_attempt", "Int32", "ZSTD(1)"},
    {"to_status", "LowCardinality(String)", "ZSTD(1)"},
    {"to_type", "LowCardinality(String)", "ZSTD(1)"},
    {"to_attempt", "Int32", "ZSTD(1)"},
    {"to_flapping", "UInt8", "ZSTD(1)"},
};

// The window's two ends use kTime as ts does, so on an older server they too hold whole seconds.
constexpr Column kDowntime[] = {
    {"seq", "UInt64", "DoubleDelta, ZSTD(1)"},
    {"object_id", "String", "ZSTD(1)"},
    {"ts", kTime, "DoubleDelta, ZSTD(1)"},
    {"downtime_id", "String", "ZSTD(1)"},
    {"action", "LowCardinality(String)", "ZSTD(1)"},
    {"author", "String", "ZSTD(1)"},
    {"comment", "String", "ZSTD(1)"},
    {"start_at", kTime, "DoubleDelta, ZSTD(1)"},
    {"end_at", kTime, "DoubleDelta, ZSTD(1)"},
};

constexpr Column kReachability[] = {
    {"seq", "UInt64", "DoubleDelta, ZSTD(1)"},
    {"object_id", "String", "ZSTD(1)"},
    {"ts", kTime, "DoubleDelta, ZSTD(1)"},
    {"reachable", "UInt8", "ZSTD(1)"},
};

// Both time types name UTC, so the month that toYYYYMM(ts) yields does not depend on the server's
// own time zone.
std::string_view TypeText(const Column& c, Form form) {
  if (c.type != kTime) return c.type;
  return form == Form::kCurrent ? "DateTime64(3, 'UTC')" : "DateTime('UTC')";
}

// CREATE TABLE for a data table, columns aligned as they are read.
std::string CreateTable(std::string_view table, const Target& target, Form form,
                        std::span<const Column> columns, std::string_view order_by) {
  // Widths are measured on TypeText, since the raw type of a time column is just the one-byte
  // marker. For kPerfdata in the current form they come to 9 (object_id, raw_value) and 22
  // (LowCardinality(String)).
  size_t name_width = 0, type_width = 0;
  for (const Column& c : columns) {
    name_width = std::max(name_width, c.name.size());
    type_width = std::max(type_width, TypeText(c, form).size());
  }
  std::vector<std::string> lines;
  for (const Column& c : columns) {
    const std::string_view type = TypeText(c, form);
    if (form == Form::kCurrent) {
      lines.push_back(absl::StrFormat("    %-*s %-*s CODEC(%s)", name_width, c.name, type_width,
                                      type, c.codec));
    } else {
      // The type ends the line here, so it is not padded and no trailing spaces arise.
      lines.push_back(absl::StrFormat("    %-*s %s", name_width, c.name, type));
    }
  }
  // Rows with an equal sort key count as versions of one row, and a merge keeps the one with the
  // highest seq. IF NOT EXISTS lets a migration run again when its CREATE succeeded but its ledger
  // row was not written.
  return absl::StrFormat(
      "CREATE TABLE IF NOT EXISTS %s%s (\n%s\n) ENGINE = %s\nPARTITION BY toYYYYMM(ts)\nORDER BY "
      "%s",
      table, target.ClusterClause(), absl::StrJoin(lines, ",\n"), target.ReplacingEngine("seq"),
      order_by);
}

}  // namespace

// 20.1 itself is already current: 19.17 gives kWholeSeconds, 20.1 gives kCurrent.
Form FormOf(const ch::ServerInfo& server) {
  return server.AtLeast(20, 1) ? Form::kCurrent : Form::kWholeSeconds;
}

std::string_view TableLayout::Name() const { return form == Form::kCurrent ? "current" : "legacy"; }

std::string TableLayout::Reason() const {
  if (form == Form::kCurrent) {
    return absl::StrFormat("server %s: times in milliseconds, compressed columns",
                           server.Version());
  }
  // Only whole-second tables get here, and the server's version tells why. On 18.16.1 the server
  // itself is too old; on 24.3.1 the table must have been made before an upgrade.
  const std::string why =
      FormOf(server) == Form::kWholeSeconds
          ? absl::StrFormat("server %s predates 20.1, which brought DateTime64 and codecs",
                            server.Version())
          : absl::StrFormat(
                "the table was made by a server before 20.1 (this one is %s; "
                "recreate the table to keep milliseconds)",
                server.Version());
  return absl::StrFormat(
      "%s: times in whole seconds (%s), sub-second times cut, no compression "
      "codecs",
      why, ts_type);
}

base::Result<TableLayout> ReadLayout(Client& conn, const base::Context& ctx,
                                     std::string_view table) {
  TableLayout out{.table = std::string(table), .server = conn.Server()};
  // currentDatabase() keeps a table of the same name in another database out of the answer. The
  // name is pasted between quotes as it is, hence the precondition that it has passed
  // ValidTableName.
  base::Result<std::vector<std::vector<ch::Cell>>> rows = conn.Query(
      ctx, absl::StrFormat("SELECT type FROM system.columns WHERE database = currentDatabase() "
                           "AND table = '%s' AND name = 'ts'",
                           table));
  if (!rows.ok()) return base::Wrap(rows.error(), "sink: clickhouse: table layout");
  // system.columns answers an unknown table with no rows instead of an error, so the empty result
  // has to be turned into one here.
  if (rows->empty()) {
    return base::Error(
        absl::StrFormat("sink: clickhouse: table layout: no table %s", base::Quote(table)));
  }
  if (base::Status st = ch::Scan((*rows)[0], &out.ts_type); !st.ok()) {
    return base::Wrap(st.error(), "sink: clickhouse: table layout");
  }
  // Only the prefix is compared, because the type text carries arguments: "DateTime64(3, 'UTC')"
  // matches, "DateTime('UTC')" does not.
  out.form = absl::StartsWith(out.ts_type, "DateTime64") ? Form::kCurrent : Form::kWholeSeconds;
  return out;
}

// The leading space lets callers append the clause straight after the table name, with nothing
// left over when there is no cluster.
std::string Target::ClusterClause() const {
  if (cluster.empty()) return "";
  return absl::StrFormat(" ON CLUSTER '%s'", cluster);
}

// The names in braces are macros that the server fills in, so one path text serves every table
// while each shard and table still gets a path of its own.
std::string Target::ReplacingEngine(std::string_view version_column) const {
  if (cluster.empty()) return absl::StrFormat("ReplacingMergeTree(%s)", version_column);
  return absl::StrFormat(
      "ReplicatedReplacingMergeTree('/clickhouse/tables/{shard}/{database}/{table}', "
      "'{replica}', %s)",
      version_column);
}

// The list is built on the first call and never destroyed, so the reference a Migrator keeps stays
// valid. A version already in a ledger is skipped, so a later change to the table needs an entry
// with a new number.
const std::vector<Migration>& PerfdataMigrations() {
  static const auto* const list = new std::vector<Migration>{
      {1, "create_perfdata",
       [](const Target& t, Form form) {
         // Whole seconds would collapse two results of one second.
         const std::string_view order =
             form == Form::kCurrent ? "(object_id, label, ts)" : "(object_id, label, ts, seq)";
         // Results at 5.1 and 5.9 seconds both store ts as 5 on an older server, and only seq in
         // the key keeps both rows. With milliseconds the ts values differ, and a row written
         // again with the same ts is replaced.
         return std::vector<std::string>{CreateTable(t.table, t, form, kPerfdata, order)};
       }},
  };
  return *list;
}

// These keys contain seq in both forms, so the form changes only column types and codecs. The
// target's table name is not used for the tables here; it still names the ledger.
const std::vector<Migration>& EventMigrations() {
  static const auto* const list = new std::vector<Migration>{
      {1, "create_state_changed",
       [](const Target& t, Form form) {
         return std::vector<std::string>{
             CreateTable("state_changed", t, form, kStateChanged, "(object_id, ts, seq)")};
       }},
      {2, "create_downtime",
       [](const Target& t, Form form) {
         return std::vector<std::string>{
             CreateTable("downtime", t, form, kDowntime, "(object_id, ts, seq)")};
       }},
      {3, "create_reachability_changed",
       [](const Target& t, Form form) {
         return std::vector<std::string>{
             CreateTable("reachability_changed", t, form, kReachability, "(object_id, ts, seq)")};
       }},
  };
  return *list;
}

// The insert gives only version and name, so applied_at comes from its default. As the engine's
// version column it makes the later row win if one migration is recorded twice. Plain DateTime
// lets the statement do without a Form.
std::string LedgerStatement(const Target& target) {
  return absl::StrFormat(
      "CREATE TABLE IF NOT EXISTS %s_migrations%s (\n    version    UInt32,\n    name       "
      "String,\n    applied_at DateTime('UTC') DEFAULT now()\n) ENGINE = %s\nORDER BY version",
      target.table, target.ClusterClause(), target.ReplacingEngine("applied_at"));
}

base::Result<std::set<uint32_t>> Migrator::AppliedVersions(const base::Context& ctx) {
  // DISTINCT is needed because ReplacingMergeTree drops duplicate rows only when parts merge, so a
  // version recorded twice may still show up twice.
  ORVEL_ASSIGN_OR_RETURN(
      auto rows, conn_.Query(ctx, absl::StrFormat("SELECT DISTINCT version FROM %s_migrations",
                                                  target_.table)));
  std::set<uint32_t> out;
  for (const auto& row : rows) {
    uint32_t v = 0;
    ORVEL_RETURN_IF_ERROR(ch::Scan(row, &v));
    out.insert(v);
  }
  return out;
}

base::Status Migrator::Run(const base::Context& ctx) {
  // This runs every time and must come first: on a new database the SELECT in AppliedVersions
  // would otherwise find no ledger.
  if (base::Status st = conn_.Exec(ctx, LedgerStatement(target_)); !st.ok()) {
    return base::Wrap(st, "sink: clickhouse: migrations ledger");
  }
  base::Result<std::set<uint32_t>> applied = AppliedVersions(ctx);
  if (!applied.ok()) return base::Wrap(applied.error(), "sink: clickhouse: read migrations ledger");
  // The form follows the server as it is now, so after an upgrade a newly added migration makes a
  // current table beside older whole-second ones.
  const Form form = FormOf(conn_.Server());
  for (const Migration& m : migrations_) {
    // Only the number is compared, not the name, so renaming a migration does not make it run
    // again.
    if (applied->contains(m.version)) continue;
    for (const std::string& stmt : m.statements(target_, form)) {
      // Returning here keeps later migrations from running before an earlier one. Statements
      // already executed are not undone, so each must bear being run again.
      if (base::Status st = conn_.Exec(ctx, stmt); !st.ok()) {
        return base::Wrap(st,
                          absl::StrFormat("sink: clickhouse: migration %d %s", m.version, m.name));
      }
    }
    // A batch insert rather than inline VALUES: older servers take rows
    // over the native protocol only as blocks.
    auto record = [&]() -> base::Status {
      ORVEL_ASSIGN_OR_RETURN(
          std::unique_ptr<Batch> batch,
          conn_.PrepareBatch(
              ctx, absl::StrFormat("INSERT INTO %s_migrations (version, name)", target_.table)));
      // The values must follow the column list of the INSERT above: version, then name.
      const ch::Value row[] = {m.version, std::string_view(m.name)};
      if (base::Status st = batch->Append(row); !st.ok()) {
        // The insert is still open on the connection and has to be ended. The status of Abort is
        // dropped so that the caller sees the append error.
        batch->Abort(ctx).IgnoreError();
        return st;
      }
      return batch->Send(ctx);
    };
    // The lambda gives its early returns one place to land, where each gets the same "record
    // migration" prefix.
    if (base::Status st = record(); !st.ok()) {
      return base::Wrap(st, absl::StrFormat("sink: clickhouse: record migration %d", m.version));
    }
  }
  return base::OkStatus();
}

}  // namespace orvel::sink::clickhouse
