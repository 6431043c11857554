#include "sink/clickhouse/url.h"

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "platform/clickhouse/clickhouse.h"
#include "testutil/tcp_peer.h"
#include "testutil/testutil.h"

namespace {

namespace chs = orvel::sink::clickhouse;

TEST(ParseURL, ReadsTheAddress) {
  struct Case {
    std::string text, host, database, table, cluster, user, password;
  };
  const Case cases[] = {
      {"clickhouse://u:p@host:9000/metrics", "host:9000", "metrics", "perfdata", "", "u", "p"},
      {"clickhouse://host/db?table=perf&cluster=main-1", "host", "db", "perf", "main-1", "", ""},
      {"clickhouse://u%40corp:p%2Fw%3Ad@h:9000/db", "h:9000", "db", "perfdata", "", "u@corp",
       "p/w:d"},
      {"clickhouse://h/db?table=", "h", "db", "perfdata", "", "", ""},
      {"CLICKHOUSE://h/db", "h", "db", "perfdata", "", "", ""},
      // Without a scheme the text is the rest of a clickhouse address.
      {"u:p@h:9000/db?table=t", "h:9000", "db", "t", "", "u", "p"},
      {"[::1]:9000/db", "[::1]:9000", "db", "perfdata", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = chs::ParseURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().Text();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->database, c.database);
    EXPECT_EQ(u->table, c.table);
    EXPECT_EQ(u->cluster, c.cluster);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
  }
}

TEST(ParseURL, RefusesWithThePasswordMasked) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"clickhouse://u:secret@h:9000",
       R"(clickhouse: url "clickhouse://u:xxxxx@h:9000" has no database)"},
      {"clickhouse://h:9000/", R"(clickhouse: url "clickhouse://h:9000/" has no database)"},
      {"clickhouse://h/db?table=perf-data", R"(clickhouse: invalid table name "perf-data")"},
      {"clickhouse://h/db?cluster=1main", R"(clickhouse: invalid cluster name "1main")"},
      {"clickhouse://u:se%zzret@h/db",
       R"(clickhouse: parse url "clickhouse://u:xxxxx@h/db": invalid userinfo)"},
      {"clickhouse://u:secret@h:x/db",
       R"(clickhouse: parse url "clickhouse://u:xxxxx@h:x/db": invalid port ":x" after host)"},
      {"clickhouse://h/db?table=%zz",
       R"(clickhouse: parse url "clickhouse://h/db?table=%zz": invalid URL escape "%zz")"},
      {"u:secret@h/", R"(clickhouse: url "u:xxxxx@h/" has no database)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = chs::ParseURL(c.text);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

// The HTTP interface is the usual mistake: the message says what to write.
TEST(ParseURL, RefusesOtherSchemesWithTheAddressToWrite) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8123",
       R"(clickhouse: url "http://127.0.0.1:8123" is ClickHouse's HTTP port; the native protocol )"
       "listens on 9000: write clickhouse://127.0.0.1:9000/<database>"},
      {"https://u:secret@ch.example:8443/metrics?table=perf",
       R"(clickhouse: url "https://u:xxxxx@ch.example:8443/metrics?table=perf" is ClickHouse's )"
       "HTTP port; the native protocol listens on 9000: write "
       "clickhouse://u:xxxxx@ch.example:9000/metrics?table=perf"},
      {"http://ch/db",
       R"(clickhouse: url "http://ch/db" names an HTTP address; orvel speaks ClickHouse's native )"
       "protocol (port 9000 by default): write clickhouse://ch:9000/db"},
      {"http://[::1]:18123/db",
       R"(clickhouse: url "http://[::1]:18123/db" names an HTTP address; orvel speaks )"
       "ClickHouse's native protocol (port 9000 by default): write clickhouse://[::1]:9000/db"},
      {"tcp://h:9000/db",
       R"(clickhouse: url "tcp://h:9000/db" has the scheme "tcp": write clickhouse://h:9000/db)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = chs::ParseURL(c.text);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Text(), c.error);
    EXPECT_TRUE(orvel::base::Is(u.error(), orvel::sink::kErrMisconfigured));
  }
}

TEST(URL, RedactedHidesThePassword) {
  auto u = chs::ParseURL("clickhouse://u:secret@h:9000/db");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "clickhouse://u:xxxxx@h:9000/db");
  EXPECT_EQ(chs::ParseURL("clickhouse://h/db")->Redacted(), "clickhouse://h/db");
}

TEST(URL, OpenFailureNamesNoPassword) {
  auto u = chs::ParseURL("clickhouse://u:secret@127.0.0.1:1/db");
  ASSERT_TRUE(u.ok());
  auto conn = u->Open();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(),
            "clickhouse: open: clickhouse: dial 127.0.0.1:1: Connection refused");
}

TEST(URL, OpenOfAPortThatAnswersHTTPSaysWhatToWrite) {
  ORVEL_ASSERT_OK_AND_ASSIGN(auto peer,
                             orvel::testutil::TCPPeer::Start(
                                 {.answer = "HTTP/1.0 400 Bad Request\r\n\r\n", .close = true}));
  const std::string addr = absl::StrCat("127.0.0.1:", peer->port());
  auto u = chs::ParseURL(absl::StrCat("clickhouse://u:secret@", addr, "/db"));
  ASSERT_TRUE(u.ok());
  auto conn = u->Open();
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(orvel::base::Is(conn.error(), orvel::platform::clickhouse::kErrNotNative));
  EXPECT_TRUE(orvel::base::Is(conn.error(), orvel::sink::kErrMisconfigured));
  EXPECT_EQ(
      conn.error().Text(),
      absl::StrCat("clickhouse: open: \"clickhouse://u:xxxxx@", addr, "/db\": clickhouse: ", addr,
                   " answered \"HTTP/1.0 400 Bad Request\", not a native-protocol Hello: "
                   "that is ClickHouse's HTTP port; the native protocol listens on 9000 by "
                   "default: write clickhouse://u:xxxxx@127.0.0.1:9000/db"));
}

}  // namespace
