#include "sink/clickhouse/url.h"

#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"

namespace {

namespace chs = orvel::sink::clickhouse;

TEST(ParseURL, ReadsTheAddress) {
  struct Case {
    std::string text, host, database, table, cluster, user, password;
  };
  const Case cases[] = {
      {"clickhouse://u:p@host:9000/metrics", "host:9000", "metrics", "perfdata", "", "u", "p"},
      {"clickhouse://host/db?table=perf&cluster=main-1", "host", "db", "perf", "main-1", "", ""},
      {"clickhouse://u%40corp:p%2Fw%3Ad@h:9000/db", "h:9000", "db", "perfdata", "", "u@corp", "p/w:d"},
      {"clickhouse://h/db?table=", "h", "db", "perfdata", "", "", ""},
      {"tcp://h:1/db", "h:1", "db", "perfdata", "", "", ""},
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
      {"clickhouse://u:secret@h:9000", R"(clickhouse: url "clickhouse://u:xxxxx@h:9000" has no database)"},
      {"clickhouse://h:9000/", R"(clickhouse: url "clickhouse://h:9000/" has no database)"},
      {"clickhouse://h/db?table=perf-data", R"(clickhouse: invalid table name "perf-data")"},
      {"clickhouse://h/db?cluster=1main", R"(clickhouse: invalid cluster name "1main")"},
      {"clickhouse://u:se%zzret@h/db",
       R"(clickhouse: parse url "clickhouse://u:xxxxx@h/db": invalid userinfo)"},
      {"clickhouse://u:secret@h:x/db",
       R"(clickhouse: parse url "clickhouse://u:xxxxx@h:x/db": invalid port ":x" after host)"},
      {"clickhouse://h/db?table=%zz",
       R"(clickhouse: parse url "clickhouse://h/db?table=%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = chs::ParseURL(c.text);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

TEST(URL, RedactedHidesThePassword) {
  auto u = chs::ParseURL("clickhouse://u:secret@h:9000/db");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Redacted(), "clickhouse://u:xxxxx@h:9000/db");
  EXPECT_EQ(chs::ParseURL("clickhouse://h/db")->Redacted(), "clickhouse://h/db");
  EXPECT_EQ(chs::RedactURL("clickhouse://u:a@b@h/x?p=1"), "clickhouse://u:xxxxx@h/x?p=1");
  EXPECT_EQ(chs::RedactURL("clickhouse://u@h/x"), "clickhouse://u@h/x");
}

TEST(URL, OpenFailureNamesNoPassword) {
  auto u = chs::ParseURL("clickhouse://u:secret@127.0.0.1:1/db");
  ASSERT_TRUE(u.ok());
  auto conn = u->Open();
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().Text(), "clickhouse: open: clickhouse: dial 127.0.0.1:1: Connection refused");
}

}  // namespace
