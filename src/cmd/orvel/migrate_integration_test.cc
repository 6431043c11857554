// `orvel migrate` against a real clickhouse-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/io.h"
#include "cmd/orvel/migrate.h"
#include "cmd/orvel/orvel_testing.h"
#include "testutil/clickhouse.h"
#include "testutil/testutil.h"

namespace {

namespace base = orvel::base;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using orvel::cmd::testing::TextWriter;

// The unreachable sink is called a_down so that it sorts first: the two after it get their tables
// only if its failure does not end the run.
TEST(MigrateServers, OneUnreachableServerDoesNotStopTheOthers) {
  ORVEL_CLICKHOUSE_OR_SKIP(server);
  const std::string db = server->NewDatabase();
  // Nothing listens on this port, so the dial is refused at once instead of running into a
  // timeout.
  const int dead = orvel::testutil::FreeLoopbackPort();
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("c.cue");
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      path, absl::StrCat("sinks: {\n"
                         "  a_down: {type: \"clickhouse\", url: \"clickhouse://u:pw@127.0.0.1:",
                         dead, "/db\"}\n", "  b_perf: {type: \"clickhouse\", url: \"clickhouse://",
                         server->Addr(), "/", db, "\", table: \"perf\"}\n",
                         "  c_events: {type: \"clickhouse\", url: \"clickhouse://", server->Addr(),
                         "/", db, "\", input: \"events\"}\n", "}\n")));
  TextWriter out;
  base::Status st = orvel::cmd::RunMigrate({{"-config", path}}, out);
  // The whole text is compared, so an error from either good sink would fail this too.
  EXPECT_EQ(st.ToString(), absl::StrCat("sink \"a_down\": open: clickhouse: open: clickhouse: dial "
                                        "127.0.0.1:",
                                        dead, ": Connection refused"));
  // Colour is off by default in RunMigrate, so the log can be matched as plain text up to the end
  // of the line.
  EXPECT_THAT(out.text(), HasSubstr("msg=\"schema applied\" sink=b_perf\n"));
  EXPECT_THAT(out.text(), HasSubstr("msg=\"schema applied\" sink=c_events\n"));
  // b_perf gives perf and its migrations table, and the other four come from c_events. Listing the
  // whole database also catches a table too many.
  EXPECT_EQ(*server->Client(absl::StrCat("SELECT name FROM system.tables WHERE database = '", db,
                                         "' ORDER BY name")),
            "downtime\nperf\nperf_migrations\nreachability_changed\nstate_changed\n"
            "state_changed_migrations\n");

  // A second run applies nothing new and succeeds for the good server.
  TextWriter again;
  EXPECT_THAT(orvel::cmd::RunMigrate({{"-config", path}}, again).ToString(),
              StartsWith("sink \"a_down\": "));
  // Counted after both runs: a second run that recorded its steps again would raise the number
  // above 3.
  EXPECT_EQ(*server->Client(absl::StrCat("SELECT count() FROM ", db, ".state_changed_migrations")),
            "3\n");
}

// The usual mistakes: ClickHouse's HTTP interface, by scheme or by port.
// Both fail at once, saying what to write; the good sink still gets its
// tables, and its legacy layout on this old server is said with the reason.
TEST(MigrateServers, HTTPAddressesFailAtOnceWithWhatToWrite) {
  // Both bad sinks point at the same working HTTP port but fail at different stages. The http
  // scheme is refused while the url is parsed, before any connection, whereas b_port has the right
  // scheme, connects and then waits in vain for a Hello.
  ORVEL_CLICKHOUSE_OR_SKIP(server);
  const std::string db = server->NewDatabase();
  const std::string http = absl::StrCat("127.0.0.1:", server->http_port());
  orvel::testutil::TempDir dir;
  const std::string path = dir.Join("c.cue");
  // c_good gives its address without a scheme, unlike the sinks in the test above, and must work
  // all the same.
  ORVEL_ASSERT_OK(base::WriteFileAtomic(
      path,
      absl::StrCat("sinks: {\n"
                   "  a_scheme: {type: \"clickhouse\", url: \"http://",
                   http, "/", db, "\"}\n", "  b_port: {type: \"clickhouse\", url: \"clickhouse://",
                   http, "/", db, "\"}\n", "  c_good: {type: \"clickhouse\", url: \"",
                   server->Addr(), "/", db, "\"}\n", "}\n")));
  TextWriter out;
  const absl::Time start = absl::Now();
  base::Status st = orvel::cmd::RunMigrate({{"-config", path}}, out);
  // b_port alone may spend 3 s waiting for the Hello, so the limit leaves some 7 s for the rest,
  // the good sink's tables included.
  EXPECT_LT(absl::Now() - start, absl::Seconds(10)) << "a wrong port once waited 60 s";
  // The errors come in name order, one on each line. Both suggest the same url, with port 9000 in
  // place of the given port and the database name kept.
  EXPECT_EQ(
      st.ToString(),
      absl::StrCat(
          "sink \"a_scheme\": parse url \"http://", http, "/", db, "\": clickhouse: url \"http://",
          http, "/", db,
          "\" names an HTTP address; orvel speaks ClickHouse's native protocol (port 9000 by "
          "default): write clickhouse://127.0.0.1:9000/",
          db, "\nsink \"b_port\": open: clickhouse: open: \"clickhouse://", http, "/", db,
          "\": clickhouse: ", http,
          " sent no native-protocol Hello within 3s: it may be ClickHouse's HTTP port; the native "
          "protocol listens on 9000 by default: write clickhouse://127.0.0.1:9000/",
          db));
  EXPECT_THAT(out.text(), HasSubstr("msg=\"schema applied\" sink=c_good\n"));
  // c_good names no table, so perfdata is the default. The server's version is part of the
  // expected text, so running against another release means changing it here.
  EXPECT_THAT(out.text(),
              HasSubstr("level=WARN msg=\"clickhouse legacy table layout: times in whole "
                        "seconds\" sink=c_good table=perfdata layout=legacy "
                        "server_version=18.16.1 reason=\"server 18.16.1 predates 20.1, which "
                        "brought DateTime64 and codecs: times in whole seconds "
                        "(DateTime('UTC')), sub-second times cut, no compression codecs\"\n"));
}

}  // namespace
