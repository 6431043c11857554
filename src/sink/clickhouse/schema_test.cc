/*
 * Checks the schema statements, the migration runs and the layout report against a fake client
 * that records what it is sent. FakeClient keeps a log in call order and a ledger in memory: a
 * sent ledger batch adds to versions, and the next ledger query answers from it, so repeated runs
 * on one fake act like restarts against a lasting database. Failures are switched on through
 * fail_on and fail_append. Tests that go through Sink or Events give the fake away and keep a
 * reference to look into it afterwards.
 */
#include "sink/clickhouse/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "sink/clickhouse/clickhouse.h"
#include "testutil/testutil.h"

namespace {

namespace chs = orvel::sink::clickhouse;
namespace ch = orvel::platform::clickhouse;
namespace base = orvel::base;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records every statement; answers the ledger query from versions.
class FakeClient final : public chs::Client {
 public:
  // Holds its rows until Send and leaves its mark in the log only on Send or Abort, so the log
  // shows how each insert ended. It writes into its FakeClient and must not outlive it.
  class FakeBatch final : public chs::Batch {
   public:
    FakeBatch(FakeClient& c, std::string stmt) : c_(c), stmt_(std::move(stmt)) {}
    base::Status Append(std::span<const ch::Value> row) override {
      // Fails before the row is stored, as if the server connection had refused the value.
      if (c_.fail_append) return base::Error("cannot append string");
      // The span is copied because the caller's array may be gone before Send; in Migrator::Run it
      // is a local.
      rows_.emplace_back(row.begin(), row.end());
      return base::OkStatus();
    }
    base::Status Send(const base::Context&) override {
      c_.log.push_back(stmt_);
      for (const auto& row : rows_) {
        // Only ledger inserts change the fake's state. Their first value is the version, following
        // the (version, name) column list, and it is expected to be held as uint64_t.
        if (stmt_.find("_migrations") != std::string::npos) {
          c_.versions.push_back(std::get<uint64_t>(row[0].rep()));
        }
      }
      return base::OkStatus();
    }
    base::Status Abort(const base::Context&) override {
      // The prefix sets an aborted insert apart from a sent one, which is logged as the bare
      // statement.
      c_.log.push_back("ABORT " + stmt_);
      return base::OkStatus();
    }

   private:
    FakeClient& c_;
    std::string stmt_;
    std::vector<std::vector<ch::Value>> rows_;
  };

  ch::ServerInfo Server() const override { return server; }
  base::Status Exec(const base::Context&, std::string_view stmt) override {
    // Logged before the failure check, so a statement that fails still appears in the log.
    log.emplace_back(stmt);
    // The check for empty matters: find("") succeeds on any text, so an unset fail_on would fail
    // every statement.
    if (!fail_on.empty() && stmt.find(fail_on) != std::string_view::npos) {
      return base::Error("clickhouse: code 1: boom");
    }
    return base::OkStatus();
  }
  base::Result<std::vector<std::vector<ch::Cell>>> Query(const base::Context&,
                                                         std::string_view stmt) override {
    log.emplace_back(stmt);
    std::vector<std::vector<ch::Cell>> rows;
    // The text decides the answer: a query on system.columns is the layout question, and anything
    // else is taken for the ledger query.
    if (stmt.find("system.columns") != std::string_view::npos) {
      // No row for an empty ts_type imitates what the server returns for an unknown table.
      if (!ts_type.empty()) rows.push_back({ch::Cell(ts_type)});
      return rows;
    }
    // The cells carry uint64_t, and AppliedVersions scans them into its uint32_t versions.
    for (uint64_t v : versions) rows.push_back({ch::Cell(v)});
    return rows;
  }
  base::Result<std::unique_ptr<chs::Batch>> PrepareBatch(const base::Context&,
                                                         std::string_view stmt) override {
    // The statement is copied, since the text behind the view is a temporary in Migrator::Run and
    // is gone by the time Send logs it.
    return std::unique_ptr<chs::Batch>(new FakeBatch(*this, std::string(stmt)));
  }
  base::Status Close() override { return base::OkStatus(); }

  // Version 24.3 gets the current form, so a test that sets no server sees millisecond columns and
  // codecs.
  ch::ServerInfo server{.name = "ClickHouse", .major = 24, .minor = 3};
  std::vector<std::string> log;
  // Outlives a single run; clearing the log does not clear this, which is what makes a second run
  // skip work.
  std::vector<uint64_t> versions;
  std::string ts_type;  // of the table's ts column; empty: no such table
  std::string fail_on;
  bool fail_append = false;
};

const ch::ServerInfo kOld{.name = "ClickHouse", .major = 18, .minor = 16, .patch = 1};

// Whole statements are compared, so a change in column order, padding, codec or sort key fails
// here.
TEST(Schema, CurrentFormStatements) {
  const chs::Target t{"perfdata", ""};
  // Names are padded to 9 and types to 22, the length of LowCardinality(String). The key ends with
  // ts alone because milliseconds tell results apart.
  EXPECT_EQ(chs::PerfdataMigrations()[0].statements(t, chs::Form::kCurrent)[0],
            "CREATE TABLE IF NOT EXISTS perfdata (\n"
            "    seq       UInt64                 CODEC(DoubleDelta, ZSTD(1)),\n"
            "    object_id String                 CODEC(ZSTD(1)),\n"
            "    ts        DateTime64(3, 'UTC')   CODEC(DoubleDelta, ZSTD(1)),\n"
            "    origin    LowCardinality(String) CODEC(ZSTD(1)),\n"
            "    label     String                 CODEC(ZSTD(1)),\n"
            "    value     Float64                CODEC(Gorilla, ZSTD(1)),\n"
            "    uom       LowCardinality(String) CODEC(ZSTD(1)),\n"
            "    unit      LowCardinality(String) CODEC(ZSTD(1)),\n"
            "    kind      LowCardinality(String) CODEC(ZSTD(1)),\n"
            "    raw_value Float64                CODEC(Gorilla, ZSTD(1)),\n"
            "    warn      String                 CODEC(ZSTD(1)),\n"
            "    crit      String                 CODEC(ZSTD(1)),\n"
            "    min       Nullable(Float64)      CODEC(Gorilla, ZSTD(1)),\n"
            "    max       Nullable(Float64)      CODEC(Gorilla, ZSTD(1))\n"
            ") ENGINE = ReplacingMergeTree(seq)\n"
            "PARTITION BY toYYYYMM(ts)\n"
            "ORDER BY (object_id, label, ts)");
  const auto& ev = chs::EventMigrations();
  // The target's table is "perfdata", yet the statement names state_changed: event tables have
  // fixed names. Names are padded to 12 here, for from_attempt.
  EXPECT_EQ(ev[0].statements(t, chs::Form::kCurrent)[0],
            "CREATE TABLE IF NOT EXISTS state_changed (\n"
            "    seq          UInt64                 CODEC(DoubleDelta, ZSTD(1)),\n"
            "    object_id    String                 CODEC(ZSTD(1)),\n"
            "    ts           DateTime64(3, 'UTC')   CODEC(DoubleDelta, ZSTD(1)),\n"
            "    from_status  LowCardinality(String) CODEC(ZSTD(1)),\n"
            "    from_type    LowCardinality(String) CODEC(ZSTD(1)),\n"
            "    from_attempt Int32                  CODEC(ZSTD(1)),\n"
            "    to_status    LowCardinality(String) CODEC(ZSTD(1)),\n"
            "    to_type      LowCardinality(String) CODEC(ZSTD(1)),\n"
            "    to_attempt   Int32                  CODEC(ZSTD(1)),\n"
            "    to_flapping  UInt8                  CODEC(ZSTD(1))\n"
            ") ENGINE = ReplacingMergeTree(seq)\n"
            "PARTITION BY toYYYYMM(ts)\n"
            "ORDER BY (object_id, ts, seq)");
  // start_at and end_at must show the same type as ts, as all three go through the time marker.
  EXPECT_EQ(ev[1].statements(t, chs::Form::kCurrent)[0],
            "CREATE TABLE IF NOT EXISTS downtime (\n"
            "    seq         UInt64                 CODEC(DoubleDelta, ZSTD(1)),\n"
            "    object_id   String                 CODEC(ZSTD(1)),\n"
            "    ts          DateTime64(3, 'UTC')   CODEC(DoubleDelta, ZSTD(1)),\n"
            "    downtime_id String                 CODEC(ZSTD(1)),\n"
            "    action      LowCardinality(String) CODEC(ZSTD(1)),\n"
            "    author      String                 CODEC(ZSTD(1)),\n"
            "    comment     String                 CODEC(ZSTD(1)),\n"
            "    start_at    DateTime64(3, 'UTC')   CODEC(DoubleDelta, ZSTD(1)),\n"
            "    end_at      DateTime64(3, 'UTC')   CODEC(DoubleDelta, ZSTD(1))\n"
            ") ENGINE = ReplacingMergeTree(seq)\n"
            "PARTITION BY toYYYYMM(ts)\n"
            "ORDER BY (object_id, ts, seq)");
  // No LowCardinality column here, so the types are padded to only 20, the length of DateTime64(3,
  // 'UTC').
  EXPECT_EQ(ev[2].statements(t, chs::Form::kCurrent)[0],
            "CREATE TABLE IF NOT EXISTS reachability_changed (\n"
            "    seq       UInt64               CODEC(DoubleDelta, ZSTD(1)),\n"
            "    object_id String               CODEC(ZSTD(1)),\n"
            "    ts        DateTime64(3, 'UTC') CODEC(DoubleDelta, ZSTD(1)),\n"
            "    reachable UInt8                CODEC(ZSTD(1))\n"
            ") ENGINE = ReplacingMergeTree(seq)\n"
            "PARTITION BY toYYYYMM(ts)\n"
            "ORDER BY (object_id, ts, seq)");
  // applied_at stays a plain DateTime and no codec appears, because the ledger has one text for
  // both forms.
  EXPECT_EQ(chs::LedgerStatement(t),
            "CREATE TABLE IF NOT EXISTS perfdata_migrations (\n"
            "    version    UInt32,\n"
            "    name       String,\n"
            "    applied_at DateTime('UTC') DEFAULT now()\n"
            ") ENGINE = ReplacingMergeTree(applied_at)\n"
            "ORDER BY version");
}

TEST(Schema, WholeSecondFormStatements) {
  const chs::Target t{"perf", ""};
  // Without codecs the type closes the line, so only names are padded. The sort key gains seq,
  // which the current form of the same table leaves out.
  EXPECT_EQ(chs::PerfdataMigrations()[0].statements(t, chs::Form::kWholeSeconds)[0],
            "CREATE TABLE IF NOT EXISTS perf (\n"
            "    seq       UInt64,\n"
            "    object_id String,\n"
            "    ts        DateTime('UTC'),\n"
            "    origin    LowCardinality(String),\n"
            "    label     String,\n"
            "    value     Float64,\n"
            "    uom       LowCardinality(String),\n"
            "    unit      LowCardinality(String),\n"
            "    kind      LowCardinality(String),\n"
            "    raw_value Float64,\n"
            "    warn      String,\n"
            "    crit      String,\n"
            "    min       Nullable(Float64),\n"
            "    max       Nullable(Float64)\n"
            ") ENGINE = ReplacingMergeTree(seq)\n"
            "PARTITION BY toYYYYMM(ts)\n"
            "ORDER BY (object_id, label, ts, seq)");
  const auto& ev = chs::EventMigrations();
  // All three time columns fall back to DateTime, the downtime window included.
  EXPECT_EQ(ev[1].statements(t, chs::Form::kWholeSeconds)[0],
            "CREATE TABLE IF NOT EXISTS downtime (\n"
            "    seq         UInt64,\n"
            "    object_id   String,\n"
            "    ts          DateTime('UTC'),\n"
            "    downtime_id String,\n"
            "    action      LowCardinality(String),\n"
            "    author      String,\n"
            "    comment     String,\n"
            "    start_at    DateTime('UTC'),\n"
            "    end_at      DateTime('UTC')\n"
            ") ENGINE = ReplacingMergeTree(seq)\n"
            "PARTITION BY toYYYYMM(ts)\n"
            "ORDER BY (object_id, ts, seq)");
  // The sort key is the same as in the current form, since event keys hold seq in both.
  EXPECT_EQ(ev[2].statements(t, chs::Form::kWholeSeconds)[0],
            "CREATE TABLE IF NOT EXISTS reachability_changed (\n"
            "    seq       UInt64,\n"
            "    object_id String,\n"
            "    ts        DateTime('UTC'),\n"
            "    reachable UInt8\n"
            ") ENGINE = ReplacingMergeTree(seq)\n"
            "PARTITION BY toYYYYMM(ts)\n"
            "ORDER BY (object_id, ts, seq)");
}

// 19.17 and 20.1 sit on either side of the limit. The minor 17 is above 1, yet the major number
// has to decide first.
TEST(Schema, FormFollowsTheServerVersion) {
  struct Case {
    uint64_t major, minor;
    chs::Form form;
  };
  for (const Case& c :
       {Case{18, 16, chs::Form::kWholeSeconds}, Case{19, 17, chs::Form::kWholeSeconds},
        Case{20, 1, chs::Form::kCurrent}, Case{24, 8, chs::Form::kCurrent}}) {
    // Names the failing case by one number: 18.16 shows as 1816 and 20.1 as 2001.
    SCOPED_TRACE(c.major * 100 + c.minor);
    EXPECT_EQ(chs::FormOf({.major = c.major, .minor = c.minor}), c.form);
  }
}

// The layout comes from the table in place, which an upgraded server keeps.
TEST(Layout, ReadFromTheTableWithTheReason) {
  struct Case {
    std::string name;
    ch::ServerInfo server;
    std::string ts_type;
    std::string layout;
    std::string reason;
  };
  // The server version and the ts type vary separately. The "upgraded" case pairs server 24.3.1
  // with a DateTime column: the layout must be legacy, and the reason must blame the table's
  // origin instead of the server.
  const Case cases[] = {
      {"current",
       {.major = 24, .minor = 3, .patch = 1},
       "DateTime64(3, 'UTC')",
       "current",
       "server 24.3.1: times in milliseconds, compressed columns"},
      {"old server", kOld, "DateTime('UTC')", "legacy",
       "server 18.16.1 predates 20.1, which brought DateTime64 and codecs: times in whole seconds "
       "(DateTime('UTC')), sub-second times cut, no compression codecs"},
      {"upgraded",
       {.major = 24, .minor = 3, .patch = 1},
       "DateTime('UTC')",
       "legacy",
       "the table was made by a server before 20.1 (this one is 24.3.1; recreate the table to "
       "keep milliseconds): times in whole seconds (DateTime('UTC')), sub-second times cut, no "
       "compression codecs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps the log down to that case's one query.
    FakeClient conn;
    conn.server = c.server;
    conn.ts_type = c.ts_type;
    ORVEL_ASSERT_OK_AND_ASSIGN(chs::TableLayout got,
                               chs::ReadLayout(conn, base::Context(), "perf"));
    EXPECT_EQ(got.Name(), c.layout);
    EXPECT_EQ(got.Reason(), c.reason);
    // A single entry also shows that the version was taken from Server() and not asked for with a
    // statement.
    EXPECT_THAT(conn.log, ElementsAre("SELECT type FROM system.columns WHERE database = "
                                      "currentDatabase() AND table = 'perf' AND name = 'ts'"));
  }
  // ts_type is left empty, so the fake returns no row and ReadLayout has to report the table as
  // missing.
  FakeClient none;
  base::Result<chs::TableLayout> missing = chs::ReadLayout(none, base::Context(), "perf");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "sink: clickhouse: table layout: no table \"perf\"");
}

TEST(Migrator, ClusterClauseAndReplicatedEngines) {
  FakeClient fake;
  // "state_changed" serves only to name the ledger here; "main" goes into every CREATE statement.
  chs::Migrator m(fake, {"state_changed", "main"}, chs::EventMigrations());
  ORVEL_ASSERT_OK(m.Run(base::Context()));
  // Two statements for the ledger (create, read), then a CREATE and an INSERT for each of three
  // migrations: 2 + 3 * 2 = 8.
  ASSERT_EQ(fake.log.size(), 8u);
  EXPECT_THAT(fake.log[0],
              ::testing::StartsWith(
                  "CREATE TABLE IF NOT EXISTS state_changed_migrations ON CLUSTER 'main' (\n"));
  // The ledger's version column is applied_at, while the data tables below use seq.
  EXPECT_THAT(fake.log[0], HasSubstr("ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/"
                                     "{shard}/{database}/{table}', '{replica}', applied_at)\n"));
  EXPECT_EQ(fake.log[1], "SELECT DISTINCT version FROM state_changed_migrations");
  // Even positions from 2 on hold the CREATE statements, and the odd ones after them the ledger
  // inserts.
  for (size_t i : {2, 4, 6}) {
    EXPECT_THAT(fake.log[i], HasSubstr(" ON CLUSTER 'main' (\n"));
    EXPECT_THAT(fake.log[i], HasSubstr("ENGINE = ReplicatedReplacingMergeTree('/clickhouse/tables/"
                                       "{shard}/{database}/{table}', '{replica}', seq)\n"));
  }
  for (size_t i : {3, 5, 7}) {
    // The insert carries no cluster clause: the replicated engine passes the row on to the other
    // replicas.
    EXPECT_EQ(fake.log[i], "INSERT INTO state_changed_migrations (version, name)");
  }
}

TEST(Migrator, SecondRunOnlyReadsTheLedger) {
  auto owned = std::make_unique<FakeClient>();
  // Taken before the move. The sink then owns the same object, so the reference holds as long as
  // the sink lives.
  FakeClient& fake = *owned;
  chs::Sink sink(std::move(owned), "perf", "");
  ORVEL_ASSERT_OK(sink.EnsureSchema(base::Context()));
  // Ledger create, ledger read, the table's CREATE at index 2, and the ledger insert.
  EXPECT_EQ(fake.log.size(), 4u);
  EXPECT_THAT(fake.log[2], ::testing::StartsWith("CREATE TABLE IF NOT EXISTS perf (\n"));
  fake.log.clear();
  ORVEL_ASSERT_OK(sink.EnsureSchema(base::Context()));
  // The first run's Send put version 1 into the fake's ledger, so the second run stops after
  // reading it.
  EXPECT_THAT(fake.log,
              ElementsAre(::testing::StartsWith("CREATE TABLE IF NOT EXISTS perf_migrations (\n"),
                          "SELECT DISTINCT version FROM perf_migrations"));
}

TEST(Migrator, StopsAtTheFirstFailureAndRecordsNothingOfIt) {
  auto owned = std::make_unique<FakeClient>();
  FakeClient& fake = *owned;
  // Matches the CREATE of the downtime table, the second of the three event migrations, so there
  // is one before and one after the failure.
  fake.fail_on = "EXISTS downtime";
  chs::Events events(std::move(owned), "");
  base::Status st = events.EnsureSchema(base::Context());
  // Each layer adds its own prefix: Events, then Migrator::Run with number and name, then the
  // cause from the fake.
  EXPECT_EQ(st.ToString(),
            "sink: clickhouse events: ensure schema: sink: clickhouse: migration 2 "
            "create_downtime: clickhouse: code 1: boom");
  // Version 1 was recorded before migration 2 began, so it stays; 3 was never tried.
  EXPECT_THAT(fake.versions, ElementsAre(1u));
  // Clears the fault and the log but keeps versions, like a restart after the cause has been
  // removed.
  fake.fail_on.clear();
  fake.log.clear();
  ORVEL_ASSERT_OK(events.EnsureSchema(base::Context()));
  // 1 is not recorded a second time; the run resumes with the migration that failed.
  EXPECT_THAT(fake.versions, ElementsAre(1u, 2u, 3u));
  EXPECT_EQ(fake.log.size(), 6u);  // ledger, versions, then 2 and 3 with their records
}

TEST(Events, OnlyCheckResultsSendNoStatement) {
  auto owned = std::make_unique<FakeClient>();
  FakeClient& fake = *owned;
  chs::Events events(std::move(owned), "");
  // With nothing to write, WriteEvents must return OK without an Exec, Query, Send or Abort
  // reaching the log.
  std::vector<orvel::eventlog::Event> none;
  ORVEL_ASSERT_OK(events.WriteEvents(base::Context(), none));
  EXPECT_TRUE(fake.log.empty());
}

TEST(Sink, FailedAppendAbortsTheBatch) {
  auto owned = std::make_unique<FakeClient>();
  FakeClient& fake = *owned;
  fake.fail_append = true;
  chs::Sink sink(std::move(owned), "perf", "");
  // One default row is enough, because the fake refuses it without looking at its values.
  const orvel::sink::Row rows[1];
  // The text must be that of the failed Append, even though an Abort follows it.
  EXPECT_EQ(sink.Write(base::Context(), rows).ToString(),
            "sink: clickhouse: append row: cannot append string");
  // The single ABORT entry shows that the insert was ended and that Send was not called after the
  // failure.
  EXPECT_THAT(fake.log, ElementsAre("ABORT INSERT INTO perf"));
}

}  // namespace
