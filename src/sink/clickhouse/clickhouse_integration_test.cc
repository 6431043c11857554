// The ClickHouse sinks against a real clickhouse-server 18.16.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "base/context.h"
#include "base/proc.h"
#include "clock/clock.h"
#include "eventlog/json_codec.h"
#include "eventlog/log.h"
#include "eventlog/payload.h"
#include "sink/clickhouse/clickhouse.h"
#include "sink/clickhouse/url.h"
#include "sink/forwarder.h"
#include "sink/row.h"
#include "sink/test_helpers.h"
#include "state/object_id.h"
#include "state/transition.h"
#include "testutil/clickhouse.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
namespace chs = orvel::sink::clickhouse;
namespace eventlog = orvel::eventlog;
namespace sink = orvel::sink;
namespace state = orvel::state;
namespace testutil = orvel::testutil;
using sink::testing::Check;
using sink::testing::kAt;
using ::testing::HasSubstr;

// Opens a client on database db. A failed open is recorded as a test failure and gives nullptr,
// since the ASSERT macros can't be used in a function that returns a value.
std::unique_ptr<chs::Client> Connect(const testutil::ClickHouseServer& server,
                                     const std::string& db) {
  auto url = chs::ParseURL(absl::StrCat("clickhouse://", server.Addr(), "/", db));
  EXPECT_TRUE(url.ok());
  auto conn = url->Open();
  EXPECT_TRUE(conn.ok()) << conn.error().Text();
  return conn.ok() ? std::move(conn).value() : nullptr;
}

// Gives each test a new database on the server, so tests can use the same table names, such as
// perf, without seeing each other's rows. Without a usable server the macro skips the test.
class ClickHouseSinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_CLICKHOUSE_OR_SKIP(server);
    server_ = server;
    db_ = server->NewDatabase();
  }
  base::Context ctx_;
  testutil::ClickHouseServer* server_ = nullptr;
  std::string db_;
};

TEST_F(ClickHouseSinks, PerfdataRowsRoundTrip) {
  chs::Sink out(Connect(*server_, db_), "perf", "");
  ORVEL_ASSERT_OK(out.EnsureSchema(ctx_));
  // A second run must change nothing: the ledger query below still finds a single entry for
  // version 1.
  ORVEL_ASSERT_OK(out.EnsureSchema(ctx_));
  EXPECT_EQ(*server_->Client(absl::StrCat("SELECT version, name FROM ", db_, ".perf_migrations")),
            "1\tcreate_perfdata\n");
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t empty, out.LastSeq(ctx_));
  EXPECT_EQ(empty, 0u);

  // The first two rows share seq 7 and differ by label, as two items of one check result do. The
  // optional fields are left out in different combinations, and the last row adds negative numbers
  // and a very large exponent to show that doubles survive the trip.
  const sink::Row rows[] = {
      {.seq = 7,
       .object_id = "web1/http",
       .at = kAt,
       .origin = "active",
       .label = "time",
       .value = 0.25,
       .uom = "ms",
       .unit = "s",
       .kind = "gauge",
       .raw_value = 250,
       .warn = "0.5",
       .crit = "1",
       .min = 0,
       .max = 10},
      {.seq = 7,
       .object_id = "web1/http",
       .at = kAt,
       .origin = "active",
       .label = "size",
       .value = 1024,
       .uom = "KB",
       .unit = "By",
       .kind = "gauge",
       .raw_value = 1},
      {.seq = 9,
       .object_id = "db1",
       .at = kAt + absl::Seconds(1),
       .origin = "passive",
       .label = "conn",
       .value = -3.5,
       .uom = "c",
       .unit = "1",
       .kind = "counter",
       .raw_value = -3.5,
       .min = -1e300},
  };
  ORVEL_ASSERT_OK(out.Write(ctx_, rows));
  // Sorting by label puts size before time, the reverse of the order written. In this
  // tab-separated output an unset min or max shows as \N, which is NULL, while an unset warn or
  // crit is an empty string.
  EXPECT_EQ(
      *server_->Client(absl::StrCat("SELECT * FROM ", db_, ".perf ORDER BY seq, label")),
      "7\tweb1/http\t2026-03-01 12:00:00\tactive\tsize\t1024\tKB\tBy\tgauge\t1\t\t\t\\N\t\\N\n"
      "7\tweb1/http\t2026-03-01 12:00:00\tactive\ttime\t0.25\tms\ts\tgauge\t250\t0.5\t1\t0\t10\n"
      "9\tdb1\t2026-03-01 12:00:01\tpassive\tconn\t-3.5\tc\t1\tcounter\t-3.5\t\t\t-1e300\t\\N\n");
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, out.LastSeq(ctx_));
  EXPECT_EQ(last, 9u);
  ORVEL_EXPECT_OK(out.Close());
}

TEST_F(ClickHouseSinks, EventRowsRoundTrip) {
  chs::Events out(Connect(*server_, db_), "");
  ORVEL_ASSERT_OK(out.EnsureSchema(ctx_));
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t empty, out.LastSeq(ctx_));
  EXPECT_EQ(empty, 0u);
  EXPECT_EQ(*server_->Client(absl::StrCat("SELECT version, name FROM ", db_,
                                          ".state_changed_migrations ORDER BY version")),
            "1\tcreate_state_changed\n2\tcreate_downtime\n3\tcreate_reachability_changed\n");

  const state::ObjectID http = state::NewServiceID("web1", "http");
  // No attempt is set here, and the expected state_changed row shows it stored as 0.
  const state::State from{.status = state::Status::kOk, .type = state::StateType::kHard};
  const state::State to{.status = state::Status::kCritical,
                        .type = state::StateType::kSoft,
                        .attempt = 2,
                        .flapping = true};
  const base::Time start = kAt + absl::Hours(1), end = kAt + absl::Hours(2);
  std::vector<eventlog::Event> events;
  auto add = [&](eventlog::Payload p) {
    // Seqs count up from 1 in the order of the add calls, because size() is read before the new
    // event goes in. The expected rows below depend on that order.
    events.push_back(eventlog::NewEvent(events.size() + 1, {}, std::move(p)));
  };
  add(eventlog::NewStateChanged(http, from, to, kAt));
  add(eventlog::NewReachabilityChanged(state::NewHostID("web1"), false, kAt));
  // The quote and the tab in the comment check that text is stored unchanged; the client prints
  // them back escaped, as \' and \t.
  add(eventlog::NewDowntimeScheduled(http, "d1", "ann", "it's\tdone", start, end, kAt));
  // This event takes no time of its own. Its row is expected to carry the downtime's start, 13:00,
  // as ts.
  add(eventlog::NewDowntimeStarted(http, "d1", start, end));
  add(eventlog::NewDowntimeCancelled(http, "d1", "dan", kAt));
  // A check result has no table among the three, so seq 6 leaves no row. That is why LastSeq gives
  // 5 below although the batch ended at 6.
  add(Check(http, "a=1"));
  ORVEL_ASSERT_OK(out.WriteEvents(ctx_, events));

  EXPECT_EQ(*server_->Client(absl::StrCat("SELECT * FROM ", db_, ".state_changed")),
            "1\tweb1/http\t2026-03-01 12:00:00\tOK\tHARD\t0\tCRITICAL\tSOFT\t2\t1\n");
  EXPECT_EQ(*server_->Client(absl::StrCat("SELECT * FROM ", db_, ".reachability_changed")),
            "2\tweb1\t2026-03-01 12:00:00\t0\n");
  // The three downtime actions share one table and fill different columns: author and comment are
  // set for the scheduled one alone, and the cancelled one has neither start nor end, which the
  // server prints as zero dates.
  EXPECT_EQ(*server_->Client(absl::StrCat("SELECT * FROM ", db_, ".downtime ORDER BY seq")),
            "3\tweb1/http\t2026-03-01 12:00:00\td1\tscheduled\tann\tit\\'s\\tdone\t"
            "2026-03-01 13:00:00\t2026-03-01 14:00:00\n"
            "4\tweb1/http\t2026-03-01 13:00:00\td1\tstarted\t\t\t"
            "2026-03-01 13:00:00\t2026-03-01 14:00:00\n"
            "5\tweb1/http\t2026-03-01 12:00:00\td1\tcancelled\t\t\t"
            "0000-00-00 00:00:00\t0000-00-00 00:00:00\n");
  ORVEL_ASSERT_OK_AND_ASSIGN(uint64_t last, out.LastSeq(ctx_));
  EXPECT_EQ(last, 5u);
  ORVEL_EXPECT_OK(out.Close());
}

TEST_F(ClickHouseSinks, ServerExceptionSendsNothing) {
  chs::Sink out(Connect(*server_, db_), "perf", "");
  ORVEL_ASSERT_OK(out.EnsureSchema(ctx_));
  // Dropping the table behind the sink's back makes the server refuse the INSERT statement itself,
  // so Write fails at its prepare step with no row appended.
  ORVEL_ASSERT_OK(server_->Client(absl::StrCat("DROP TABLE ", db_, ".perf")).status());
  const sink::Row rows[] = {{.seq = 1, .object_id = "a", .at = kAt, .label = "x"}};
  EXPECT_EQ(out.Write(ctx_, rows).ToString(),
            absl::StrCat("sink: clickhouse: prepare batch: clickhouse: code 60: Table ", db_,
                         ".perf doesn't exist"));
  EXPECT_THAT(out.LastSeq(ctx_).error().Text(),
              ::testing::StartsWith("sink: clickhouse: last seq: clickhouse: code 60: "));

  // A table whose column the client cannot encode: refused before any row.
  ORVEL_ASSERT_OK(server_
                      ->Client(absl::StrCat("CREATE TABLE ", db_,
                                            ".perf (seq UInt64, x Decimal(9, 2)) "
                                            "ENGINE = Memory"))
                      .status());
  // The same sink is used again after two server exceptions, so this also shows that such an error
  // leaves the connection usable. The refusal now comes from the client, which finds a column type
  // it has no encoding for.
  EXPECT_EQ(
      out.Write(ctx_, rows).ToString(),
      "sink: clickhouse: prepare batch: clickhouse: column \"x\": cannot encode Decimal(9, 2)");
  EXPECT_EQ(*server_->Client(absl::StrCat("SELECT count() FROM ", db_, ".perf")), "0\n");
  ORVEL_EXPECT_OK(out.Close());
}

// An embedded-store log with `checks` check results of two items each.
std::unique_ptr<eventlog::Log> FilledLog(const std::string& dir, int checks) {
  auto transport = eventlog::NewTransport(absl::StrCat("file://", dir),
                                          eventlog::NewCodec("json").value(), {}, {});
  EXPECT_TRUE(transport.ok());
  std::unique_ptr<eventlog::Log> log = eventlog::NewLog(std::move(transport).value());
  std::vector<eventlog::Payload> batch;
  for (int i = 0; i < checks; ++i) {
    // The two items a and b become two rows with the same seq, so a (seq, label) pair identifies a
    // row. Check number 12, for instance, belongs to host h2 and carries a=12 and b=12ms.
    batch.push_back(Check(state::NewServiceID(absl::StrCat("h", i % 10), "svc"),
                          absl::StrCat("a=", i, " b=", i, "ms"), eventlog::Origin::kActive,
                          kAt + absl::Milliseconds(i)));
    if (batch.size() == 500) {
      EXPECT_TRUE(log->Append(base::Context(), {}, std::move(batch)).ok());
      // The vector was moved from, which leaves its contents unspecified; clear makes it empty
      // again for the next 500.
      batch.clear();
    }
  }
  // Holds the remainder when checks isn't a multiple of 500. For 5000 checks the loop has appended
  // ten full batches and nothing is left here.
  if (!batch.empty()) {
    EXPECT_TRUE(log->Append(base::Context(), {}, std::move(batch)).ok());
  }
  return log;
}

// What "rows, distinct (seq, label) pairs, lowest and highest seq" gives
// for a table with every row of `checks` check results, each row once.
std::string EveryRowOnce(int checks) {
  // For 5000 checks this is 10000 rows, 10000 distinct pairs, lowest seq 1 and highest seq 5000.
  return absl::StrCat(2 * checks, "\t", 2 * checks, "\t1\t", checks, "\n");
}

// Counts the rows both in total and by distinct pair: a duplicate makes the first number larger
// than the second, and a lost row lowers both.
std::string Census(const testutil::ClickHouseServer& server, const std::string& db) {
  auto r = server.Client(
      absl::StrCat("SELECT count(), uniqExact(seq, label), min(seq), max(seq) FROM ", db, ".perf"));
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : "";
}

// Kills the server in the middle of a run and checks that the forwarder ends with the sink's
// error. A new sink on the restarted server must then finish the log from where the table ends.
TEST(ClickHouseSinkRestart, KilledServerEndsTheRunAndTheRebuildResumes) {
  if (!testutil::ClickHouseServer::Installed())
    GTEST_SKIP() << "clickhouse-server is not installed";
  // This test starts a server of its own, because killing the shared one would break the other
  // tests.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto server, testutil::ClickHouseServer::Start());
  const std::string db = server->NewDatabase();
  testutil::TempDir dir;
  constexpr int kChecks = 5000;
  std::unique_ptr<eventlog::Log> log = FilledLog(dir.path(), kChecks);
  sink::LogSource src(*log);
  auto clk = std::make_shared<orvel::clock::System>();

  auto out = std::make_shared<chs::Sink>(Connect(*server, db), "perf", "");
  ORVEL_ASSERT_OK(out->EnsureSchema(base::Context()));
  auto fwd = sink::NewForwarder(src, out, clk, {sink::WithBatchSize(100)});
  base::Status run;
  std::thread t([&] { run = fwd->RunLoop(base::Context()); });
  // Waits until a good part of the 5000 events has been applied, so that the kill falls between
  // the first batches and the end of the log.
  ASSERT_TRUE(testutil::Eventually([&] { return fwd->AppliedSeq() > 1000; }));
  server->Kill();
  // Nothing cancels this run: it has to return by itself once a call to the dead server fails. The
  // join also makes it valid to read run, which the thread writes.
  t.join();
  EXPECT_FALSE(run.ok());
  EXPECT_THAT(run.ToString(), HasSubstr("sink: clickhouse: "));
  ORVEL_EXPECT_OK(out->Close());

  // The rebuild: a new connection and sink, resuming after its LastSeq.
  ORVEL_ASSERT_OK(server->Restart());
  out = std::make_shared<chs::Sink>(Connect(*server, db), "perf", "");
  ORVEL_ASSERT_OK(out->EnsureSchema(base::Context()));
  ORVEL_ASSERT_OK_AND_ASSIGN(const uint64_t resumed, out->LastSeq(base::Context()));
  // Rows sent before the kill must have survived it; a 0 here would mean that the second run
  // starts over instead of resuming.
  EXPECT_GT(resumed, 0u);
  // Whole batches only: a partial one would wait for the next event.
  auto again = sink::NewForwarder(src, out, clk, {sink::WithBatchSize(100)});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The init capture gives the thread its own copy of the context, and cancel below still reaches
  // it.
  std::thread t2([&, ctx = ctx] { run = again->RunLoop(ctx); });
  // The forwarder's mark runs ahead of what is stored: ask the table.
  chs::Sink probe(Connect(*server, db), "perf", "");
  // The probe has its own connection, as the sink's is in use by the forwarder's thread. The pause
  // spaces out the queries, and a failed one counts as 0, so it is tried again until the wait runs
  // out.
  EXPECT_TRUE(testutil::Eventually([&] {
    absl::SleepFor(absl::Milliseconds(20));
    return probe.LastSeq(base::Context()).value_or(0) >= kChecks;
  }));
  ORVEL_EXPECT_OK(probe.Close());
  // The forwarder keeps waiting for new events at the end of the log, so it must be cancelled
  // before the join, and kErrCanceled is the expected result.
  cancel();
  t2.join();
  EXPECT_TRUE(base::Is(run, base::kErrCanceled)) << run.ToString();
  ORVEL_EXPECT_OK(out->Close());
  // A batch may be stored twice when the server dies before confirming it. The forced merge
  // collapses such repeats, so that the census can ask for each row exactly once.
  ORVEL_ASSERT_OK(server->Client(absl::StrCat("OPTIMIZE TABLE ", db, ".perf FINAL")).status());
  EXPECT_EQ(Census(*server, db), EveryRowOnce(kChecks));
  ORVEL_EXPECT_OK(log->Close());
}

// The counterpart of the test above: here the sink's process is killed and the server lives on, so
// the shared server will do. The second process knows where to resume from the table alone.
TEST(ClickHouseSinkRestart, KilledSinkProcessDeliversEveryRowOnce) {
  if (!testutil::ClickHouseServer::Installed())
    GTEST_SKIP() << "clickhouse-server is not installed";
  ORVEL_ASSERT_OK_AND_ASSIGN(testutil::ClickHouseServer * server,
                             testutil::ClickHouseServer::Shared());
  const std::string db = server->NewDatabase();
  testutil::TempDir dir;
  constexpr int kChecks = 5000;
  // The log is filled and closed before the writer process is pointed at its directory.
  ORVEL_EXPECT_OK(FilledLog(dir.path(), kChecks)->Close());
  const std::string url = absl::StrCat("clickhouse://", server->Addr(), "/", db, "?table=perf");
  const std::string writer = orvel::testutil::BinaryPath("bin/sink_clickhouse_writer");

  // The first run is killed once it has written part of the log.
  std::atomic<uint64_t> applied{0};
  base::proc::OutputBuffer first_err(1 << 16);
  base::proc::Command cmd{
      .path = writer,
      .args = {dir.path(), url, "100"},
      .on_stdout =
          [&](std::string_view chunk) {
            // A chunk may hold several lines; the last one that carries a number wins, which is
            // the latest progress.
            for (absl::string_view line : absl::StrSplit(
                     absl::string_view(chunk.data(), chunk.size()), '\n', absl::SkipEmpty())) {
              uint64_t v = 0;
              if (absl::SimpleAtoi(absl::StripPrefix(line, "stored "), &v)) applied = v;
            }
          },
      .on_stderr = first_err.Writer()};
  ORVEL_ASSERT_OK_AND_ASSIGN(auto first, base::proc::Process::Start(cmd));
  // Output reaches on_stdout while Wait runs.
  std::atomic<bool> exited{false};
  base::Result<base::proc::Exit> first_exit = base::Error("not waited");
  std::thread wait([&] {
    first_exit = first->Wait(base::Context());
    exited = true;
  });
  // Waiting on exited as well stops the test from sitting out the whole timeout when the writer
  // fails at once.
  const bool part = testutil::Eventually([&] { return applied.load() > 1000 || exited; });
  // Read before the kill, since afterwards exited becomes true in every case and could no longer
  // tell an early exit from the intended one.
  const bool early = exited;
  kill(first->pid(), SIGKILL);
  wait.join();
  // Checked after the join, because an ASSERT returns from the test and destroying a thread that
  // is still joinable ends the whole program.
  ASSERT_TRUE(part && !early) << "stored " << applied.load() << ", exit "
                              << (first_exit.ok() ? first_exit->exit_code : -1) << ": "
                              << first_err.text();
  // Something must be left for the second run, or the test would prove nothing about resuming.
  ASSERT_LT(applied.load(), uint64_t{kChecks});

  // The second one resumes where the table ends and reads to the end.
  base::proc::OutputBuffer err(1 << 16);
  cmd.on_stdout = {};
  cmd.on_stderr = err.Writer();
  ORVEL_ASSERT_OK_AND_ASSIGN(base::proc::Exit exit, base::proc::Run(base::Context(), cmd));
  ASSERT_EQ(exit.exit_code, 0) << err.text();

  // At least once: every pair is there, some perhaps twice.
  auto distinct = server->Client(
      absl::StrCat("SELECT uniqExact(seq, label), min(seq), max(seq) FROM ", db, ".perf"));
  // The total row count is left out here, as repeats are allowed until the merge. What must hold
  // already is 10000 distinct pairs, with seqs from 1 to 5000.
  EXPECT_EQ(*distinct, absl::StrCat(2 * kChecks, "\t1\t", kChecks, "\n"));
  ORVEL_ASSERT_OK(server->Client(absl::StrCat("OPTIMIZE TABLE ", db, ".perf FINAL")).status());
  EXPECT_EQ(Census(*server, db), EveryRowOnce(kChecks));
}

}  // namespace
