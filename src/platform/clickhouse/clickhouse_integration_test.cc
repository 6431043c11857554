// The client against a real clickhouse-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "platform/clickhouse/clickhouse.h"
#include "testutil/clickhouse.h"
#include "testutil/tcp_peer.h"
#include "testutil/testutil.h"

namespace {

namespace ch = orvel::platform::clickhouse;
namespace base = orvel::base;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The tests here create tables such as t, u, w and drop none of them. They rely on SetUp giving
// each test its own database and connection.
class ClickHouseClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVEL_CLICKHOUSE_OR_SKIP(server);
    server_ = server;
    db_ = server->NewDatabase();
    ORVEL_ASSERT_OK_AND_ASSIGN(conn_,
                               ch::Conn::Open(ctx_, {.addr = server->Addr(), .database = db_}));
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp has skipped or failed, so conn_ may still be null
    // here.
    if (conn_) {
      ORVEL_EXPECT_OK(conn_->Close());
    }
  }

  base::Context ctx_;
  // A borrowed pointer that the fixture does not free. It stays null when SetUp skips.
  orvel::testutil::ClickHouseServer* server_ = nullptr;
  std::string db_;
  std::unique_ptr<ch::Conn> conn_;
};

TEST_F(ClickHouseClient, HelloReportsTheServer) {
  const ch::ServerInfo info = conn_->Server();
  EXPECT_EQ(info.name, "ClickHouse");
  // The comparison is exact, so a server of another release fails here before anyone puzzles over
  // the literal error texts and codes further down.
  EXPECT_EQ(info.Version(), "18.16.1");
  EXPECT_GT(info.revision, 54400u);
  EXPECT_FALSE(info.timezone.empty());
}

TEST_F(ClickHouseClient, QueryReadsTypedColumns) {
  // The rows have number 0, 1 and 2, and row 1 has NULL in maybe. Column i is Int8 on the wire yet
  // scans into an int64_t, since the decoder widens integers.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      ch::Rows rows,
      conn_->Query(ctx_,
                   "SELECT toUInt64(number) AS n, toString(number) AS s, toInt8(-1) AS i, "
                   "toFloat64(number) / 2 AS f, toDateTime(1700000000 + number, 'UTC') AS t, "
                   "if(number = 1, NULL, toUInt32(number)) AS maybe, ['a', toString(number)] AS l "
                   "FROM system.numbers LIMIT 3"));
  EXPECT_THAT(rows.ColumnNames(), ElementsAre("n", "s", "i", "f", "t", "maybe", "l"));
  EXPECT_THAT(rows.ColumnTypes(),
              ElementsAre("UInt64", "String", "Int8", "Float64", "DateTime('UTC')",
                          "Nullable(UInt32)", "Array(String)"));
  int count = 0;
  while (rows.Next()) {
    uint64_t n = 0;
    std::string s;
    int64_t i = 0;
    double f = 0;
    base::Time t;
    std::optional<uint32_t> maybe;
    std::vector<std::string> l;
    ORVEL_ASSERT_OK(rows.Scan(&n, &s, &i, &f, &t, &maybe, &l));
    EXPECT_EQ(n, uint64_t(count));
    EXPECT_EQ(s, absl::StrCat(count));
    EXPECT_EQ(i, -1);
    // Halves such as 0.5 are exact in binary, so plain equality is enough.
    EXPECT_EQ(f, count / 2.0);
    EXPECT_EQ(t.instant(), absl::FromUnixSeconds(1700000000 + count));
    EXPECT_EQ(maybe, count == 1 ? std::nullopt : std::optional<uint32_t>(count));
    EXPECT_THAT(l, ElementsAre("a", absl::StrCat(count)));
    ++count;
  }
  // Without this check an empty result would pass, because the other row expectations sit inside
  // the loop.
  EXPECT_EQ(count, 3);
}

TEST_F(ClickHouseClient, ExceptionIsAnError) {
  base::Status st = conn_->Exec(ctx_, "SELECT * FROM x");
  EXPECT_EQ(st.ToString(), absl::StrCat("clickhouse: code 60: Table ", db_, ".x doesn't exist"));
  // As digs the typed exception out of the status. The assertion stops the test before the next
  // line would dereference null.
  ASSERT_NE(base::As<ch::ServerException>(st), nullptr);
  EXPECT_EQ(base::As<ch::ServerException>(st)->code, 60);
  // The connection is still usable.
  ORVEL_ASSERT_OK_AND_ASSIGN(auto row, conn_->QueryRow(ctx_, "SELECT 1"));
  uint8_t one = 0;
  ORVEL_ASSERT_OK(ch::Scan(row, &one));
  EXPECT_EQ(one, 1);
}

TEST_F(ClickHouseClient, BatchInsertRoundTrips) {
  // The seven column types take seven different paths through NewEncoder, among them a dictionary
  // column and a nullable one.
  ORVEL_ASSERT_OK(
      conn_->Exec(ctx_,
                  "CREATE TABLE t (id UInt64, name String, kind LowCardinality(String), "
                  "at DateTime('UTC'), v Nullable(Float64), n Int32, ok UInt8) "
                  "ENGINE = MergeTree ORDER BY id"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto batch, conn_->PrepareBatch(ctx_, "INSERT INTO t"));
  EXPECT_THAT(batch->ColumnNames(), ElementsAre("id", "name", "kind", "at", "v", "n", "ok"));
  const base::Time at = base::Time::FromUnixSeconds(1700000000);
  // Each name holds a tab, two quotes and a backslash, which must be stored as plain bytes. Row 1
  // has kind k1, a NULL in v, -1 in n and 0 in ok.
  for (int i = 0; i < 300; ++i) {
    std::string name = absl::StrCat("row\t'", i, "'\\");
    std::string kind = absl::StrCat("k", i % 3);
    // Values are given in the order of the column names checked above. The last one is a bool for
    // a UInt8 column, which the integer encoder stores as 1 or 0.
    ORVEL_ASSERT_OK(batch->Append({uint64_t(i), name, kind, at.Add(absl::Seconds(i)),
                                   i % 2 ? ch::Value() : ch::Value(i * 0.5), -i, i % 2 == 0}));
  }
  ORVEL_ASSERT_OK(batch->Send(ctx_));
  // The rows are read back through the test server's helper and not through conn_, so an encoding
  // mistake that the decoder mirrors would still show.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      std::string tsv, server_->Client(absl::StrCat("SELECT * FROM ", db_,
                                                    ".t WHERE id IN (0, 1, 299) ORDER BY id")));
  // The server escapes tab, quote and backslash in this text form and prints NULL as \N. Row 299
  // lies 4 minutes 59 seconds after 22:13:20, hence 22:18:19.
  EXPECT_EQ(tsv,
            "0\trow\\t\\'0\\'\\\\\tk0\t2023-11-14 22:13:20\t0\t0\t1\n"
            "1\trow\\t\\'1\\'\\\\\tk1\t2023-11-14 22:13:21\t\\N\t-1\t0\n"
            "299\trow\\t\\'299\\'\\\\\tk2\t2023-11-14 22:18:19\t\\N\t-299\t0\n");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto row,
                             conn_->QueryRow(ctx_, "SELECT count(), uniqExact(kind) FROM t"));
  uint64_t count = 0, kinds = 0;
  ORVEL_ASSERT_OK(ch::Scan(row, &count, &kinds));
  EXPECT_EQ(count, 300u);
  EXPECT_EQ(kinds, 3u);
}

TEST_F(ClickHouseClient, BatchRefusesWhatItCannotEncodeBeforeSending) {
  ORVEL_ASSERT_OK(conn_->Exec(ctx_, "CREATE TABLE u (id UInt64, d Decimal(9, 2)) ENGINE = Memory"));
  // The result is kept whole because failure is expected: Decimal(9, 2) is not a type that
  // ParseType knows.
  auto batch = conn_->PrepareBatch(ctx_, "INSERT INTO u");
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().Text(), "clickhouse: column \"d\": cannot encode Decimal(9, 2)");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto row, conn_->QueryRow(ctx_, "SELECT count() FROM u"));
  // Starting from 1 means that the 0 expected below must have been written by Scan.
  uint64_t count = 1;
  ORVEL_ASSERT_OK(ch::Scan(row, &count));
  EXPECT_EQ(count, 0u);
}

TEST_F(ClickHouseClient, FailedAppendSendsNothing) {
  ORVEL_ASSERT_OK(conn_->Exec(ctx_, "CREATE TABLE w (id UInt64, s String) ENGINE = Memory"));
  ORVEL_ASSERT_OK_AND_ASSIGN(auto batch, conn_->PrepareBatch(ctx_, "INSERT INTO w"));
  ORVEL_ASSERT_OK(batch->Append({uint64_t(1), "a"}));
  base::Status st = batch->Append({"oops", "b"});
  // The encoder itself says just "cannot append string"; the batch puts the column name in front.
  EXPECT_EQ(st.ToString(), "clickhouse: column \"id\": cannot append string");
  // One refused row spoils the batch, although the row before it was accepted.
  EXPECT_FALSE(batch->Send(ctx_).ok());
  // The batch is destroyed before conn_ is queried again. The count of 0 afterwards shows that
  // destroying it does not flush the first row either.
  batch.reset();
  ORVEL_ASSERT_OK_AND_ASSIGN(auto row, conn_->QueryRow(ctx_, "SELECT count() FROM w"));
  uint64_t count = 1;
  ORVEL_ASSERT_OK(ch::Scan(row, &count));
  EXPECT_EQ(count, 0u);
}

TEST_F(ClickHouseClient, PlaceholdersBindAsLiterals) {
  // The quote would end a naively built literal, and the trailing backslash would swallow its
  // closing quote.
  const std::string nasty = "x' OR 1=1 --\\";
  const std::vector<std::string> list = {"a", "b'c"};
  // A string Value is a view, so nasty has to outlive args.
  const std::vector<ch::Value> args = {nasty, int64_t{-5}, 2.5,
                                       base::Time::FromUnixSeconds(1700000000), list};
  // There are six result columns but five arguments: the question mark inside quotes is text and
  // must come back unchanged.
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto row, conn_->QueryRow(ctx_, "SELECT ?, ?, ?, toUnixTimestamp(?), ?, '?'", args));
  std::string s, q;
  int64_t i = 0;
  double f = 0;
  uint64_t t = 0;
  std::vector<std::string> l;
  ORVEL_ASSERT_OK(ch::Scan(row, &s, &i, &f, &t, &l, &q));
  EXPECT_EQ(s, nasty);
  EXPECT_EQ(i, -5);
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(t, 1700000000u);
  EXPECT_EQ(l, list);
  EXPECT_EQ(q, "?");
}

TEST_F(ClickHouseClient, SettingsGoWithTheQuery) {
  // At readonly 2 the server refuses the CREATE with code 164 but still answers reads, so the
  // second query can read the setting back.
  const std::vector<ch::Setting> ro = {{"readonly", "2"}};
  base::Status st = conn_->Exec(ctx_, "CREATE TABLE r (x UInt8) ENGINE = Memory", {}, ro);
  EXPECT_THAT(st.ToString(), HasSubstr("code 164"));
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto row,
      conn_->QueryRow(ctx_, "SELECT value FROM system.settings WHERE name = 'readonly'", {}, ro));
  std::string value;
  ORVEL_ASSERT_OK(ch::Scan(row, &value));
  EXPECT_EQ(value, "2");
}

TEST_F(ClickHouseClient, CancelledContextClosesTheSocket) {
  auto [ctx, cancel] = base::WithTimeout(ctx_, absl::Milliseconds(100));
  const absl::Time start = absl::Now();
  base::Status st = conn_->Exec(ctx, "SELECT sleep(3)");
  EXPECT_TRUE(base::Is(st, base::kErrDeadlineExceeded)) << st.ToString();
  // The query would sleep for 3 seconds. Returning in under 2 shows that the call gave up at its
  // 100 ms deadline without waiting for the answer.
  EXPECT_LT(absl::Now() - start, absl::Seconds(2));
  cancel();
  // The next call dials again.
  ORVEL_ASSERT_OK(conn_->Exec(ctx_, "SELECT 1"));
}

TEST(ClickHouseDial, UnreachableServerFails) {
  // Nothing is expected to listen on this port, so the dial is refused outright and no time-out is
  // involved.
  const int port = orvel::testutil::FreeLoopbackPort();
  auto conn =
      ch::Conn::Open(base::Context(), {.addr = absl::StrCat("127.0.0.1:", port), .database = "d"});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(),
            absl::StrCat("clickhouse: dial 127.0.0.1:", port, ": Connection refused"));
}

// A port that does not speak the native protocol fails Open within the
// Hello time-out, however it reacts to the client's Hello.
TEST(ClickHouseDial, PeerThatIsNotNativeFailsAtOnce) {
  struct Case {
    std::string name;
    orvel::testutil::TCPPeerOptions peer;
    std::string error;  // after "clickhouse: 127.0.0.1:<port> "
    bool http;
  };
  // The expected texts quote the first line of an answer and stop there. The banner peer keeps its
  // connection open, so the client has to judge by the bytes received and cannot wait for the end
  // of the stream.
  const Case cases[] = {
      {"http",
       {.answer = "HTTP/1.0 400 Bad Request\r\nConnection: close\r\n\r\n", .close = true},
       R"(answered "HTTP/1.0 400 Bad Request", not a native-protocol Hello)",
       true},
      {"banner",
       {.answer = "SSH-2.0-OpenSSH_9.2\r\n"},
       R"(answered "SSH-2.0-OpenSSH_9.2", not a native-protocol Hello)",
       false},
      {"closes", {.close = true}, "closed the connection without a native-protocol Hello", false},
      {"silent", {}, "sent no native-protocol Hello within 300ms", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ORVEL_ASSERT_OK_AND_ASSIGN(auto peer, orvel::testutil::TCPPeer::Start(c.peer));
    const std::string addr = absl::StrCat("127.0.0.1:", peer->port());
    const absl::Time start = absl::Now();
    auto conn = ch::Conn::Open(
        base::Context(), {.addr = addr, .database = "d", .hello_timeout = absl::Milliseconds(300)});
    // A loose bound for slow machines; the silent peer alone uses up the 300 ms.
    EXPECT_LT(absl::Now() - start, absl::Seconds(5));
    ASSERT_FALSE(conn.ok());
    // The same error must match the sentinel through Is and yield its details through As, since
    // callers may use either.
    EXPECT_TRUE(base::Is(conn.error(), ch::kErrNotNative));
    EXPECT_EQ(conn.error().Text(), absl::StrCat("clickhouse: ", addr, " ", c.error));
    const ch::NotNativeAnswer* answer = base::As<ch::NotNativeAnswer>(conn.error());
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->http, c.http);
  }
}

// ClickHouse's own HTTP interface waits for a request line that never
// comes; the Hello time-out ends the wait.
TEST(ClickHouseDial, TheServersHTTPPortIsNotNative) {
  ORVEL_CLICKHOUSE_OR_SKIP(server);
  const std::string addr = absl::StrCat("127.0.0.1:", server->http_port());
  const absl::Time start = absl::Now();
  // No hello_timeout is given, so this also pins the default, which the error text below shows as
  // 3s.
  auto conn = ch::Conn::Open(base::Context(), {.addr = addr, .database = "default"});
  const absl::Duration took = absl::Now() - start;
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(),
            absl::StrCat("clickhouse: ", addr, " sent no native-protocol Hello within 3s"));
  EXPECT_TRUE(base::Is(conn.error(), ch::kErrNotNative));
  EXPECT_LT(took, absl::Seconds(10));
}

}  // namespace
