// The server against real clients: the Perl module Monitoring::Livestatus
// and socat sessions typed as a new user would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/proc.h"
#include "livestatus/server_fixture_test.h"
#include "livestatus/site_fixture_test.h"
#include "testutil/paths.h"
#include "testutil/testutil.h"

namespace orvel::livestatus {
namespace {

using ::orvel::livestatus::testing::FakeSink;
using ::orvel::livestatus::testing::RunningServer;
using ::orvel::livestatus::testing::SiteTest;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::StartsWith;

// Runs path with args and env; gives its standard output, or fails the
// test with its standard error.
std::string RunProgram(const std::string& path, std::vector<std::string> args,
                       std::vector<std::string> env = {}) {
  // The calls pass limits of 1 MiB for the answers and 64 KiB for the error text, which is read
  // only to explain a failed run.
  base::proc::OutputBuffer out(1 << 20), err(1 << 16);
  // env came in by value, so the caller's list stays as it was. The PATH entry goes in after the
  // caller's own variables.
  env.push_back("PATH=/usr/bin:/bin");
  base::proc::Command c{.path = path, .args = std::move(args), .env = env};
  c.on_stdout = out.Writer();
  c.on_stderr = err.Writer();
  // The one-minute limit turns a client that waits forever for an answer into a failed run rather
  // than a hung test.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), absl::Seconds(60));
  base::Result<base::proc::Exit> exit = base::proc::Run(ctx, std::move(c));
  cancel();
  // Two failures are told apart: the program could not be run to its end, or it ran and exited
  // with a code other than 0. Only the second has an exit code to look at.
  EXPECT_TRUE(exit.ok()) << (exit.ok() ? "" : exit.error().Text());
  if (exit.ok()) {
    EXPECT_EQ(exit->exit_code, 0) << err.text();
  }
  // EXPECT does not return, so a failed run still gets here and the caller's comparison shows how
  // far the output came.
  return out.text();
}

TEST(Clients, MonitoringLivestatusPerlModule) {
  if (access("/usr/share/perl5/Monitoring/Livestatus.pm", R_OK) != 0) {
    GTEST_SKIP() << "libmonitoring-livestatus-perl is not installed";
  }
  const std::string script = orvel::testutil::TestData("livestatus_client.pl");
  // Each round makes its own sink and server, so the counts below start from zero for the Unix
  // socket and again for TCP.
  for (const std::string kind : {"socket", "server"}) {
    SCOPED_TRACE(kind);
    FakeSink sink;
    RunningServer server({WithCommandSink(sink)});
    const std::string addr = kind == "socket" ? server.path() : server.tcp_addr();
    EXPECT_EQ(RunProgram("/usr/bin/perl", {script, kind, addr}),
              "rows: web1=0,db1=2\n"
              "up: 1\n"
              "again: web1,db1\n"
              "missing: 404 livestatus: unknown table: \"nosuch\"\n"
              "accepted: 0\n"
              "rejected: 400 extcmd: unknown command \"REJECT\"\n");
    // ASSERT, not EXPECT, because the next line indexes the first element. The script's REJECT
    // command must not show up here, which is why the size is 1 and not 2.
    ASSERT_EQ(sink.accepted().size(), 1u);
    // The pair's first half names the peer and differs between the two rounds; only the command
    // line in the second half is compared.
    EXPECT_EQ(sink.accepted()[0].second, "[1700000000] DISABLE_NOTIFICATIONS");
    // The four queries share one kept-alive connection; each command has its own.
    EXPECT_TRUE(server.obs.WaitFor("connection", 3));
    // 1 connection for the queries, 1 for the accepted command and 1 for the rejected one make 3.
    EXPECT_EQ(server.obs.Count("connection"), 3);
    // Three of the four queries succeed. The one for the table "nosuch" is observed as "not_found"
    // by Handler::Serve, not as "ok".
    EXPECT_EQ(server.obs.Count("query/ok"), 3);
  }
}

// Every query method of the Perl client, over the real tables of one
// site: what each call answers, with the queries on one kept-alive
// connection that outlives the errors.
TEST_F(SiteTest, EveryQueryMethodOfMonitoringLivestatus) {
  if (access("/usr/share/perl5/Monitoring/Livestatus.pm", R_OK) != 0) {
    GTEST_SKIP() << "libmonitoring-livestatus-perl is not installed";
  }
  const std::string script = orvel::testutil::TestData("livestatus_methods.pl");
  for (const std::string kind : {"socket", "server"}) {
    SCOPED_TRACE(kind);
    FakeSink sink;
    // The projection is what lets Handler::Resolve put the site's own ID in place of a downtime's
    // number; the deletion is expected at the sink as "d1".
    RunningServer server(tables_, {WithCommandSink(sink), WithProjection(*projection_)});
    const std::string addr = kind == "socket" ? server.path() : server.tcp_addr();
    // The answers describe the same three services, so a change to the site moves several lines at
    // once. With db/disk at 0, web/disk at 1 and web/http at 2, the stats are 1, 1 and 1, the
    // problems are 2, and web is grouped as ok=0 bad=2.
    EXPECT_EQ(RunProgram("/usr/bin/perl", {script, kind, addr}),
              "plain: 2 rows\n"
              "slice: db=0/1,web=0/2\n"
              "columns: web/disk/1,web/http/2\n"
              "alias: db=0,web=0\n"
              "hashref: db=,web=db\n"
              "col: disk,disk,http\n"
              "col pairs: db=1,web=2\n"
              "row array: web 1 1\n"
              "row arrayref: db 0\n"
              "row hashref: http=2 acked=1\n"
              "members: disks=db|disk,web|disk\n"
              "scalar: 2\n"
              "stats: ok=1 warn=1 crit=1\n"
              "combined: unhandled=1 problems=2\n"
              "grouped: db ok=1 bad=0,web ok=0 bad=2\n"
              "authuser: web/http\n"
              "unknown user: 0 rows\n"
              "wrapped: db,web of 2\n"
              "404: 404 livestatus: unknown table: \"nosuch\"\n"
              "400: 400 livestatus: Filter: table \"hosts\" has no column \"nope\"\n"
              "after: db,web code 0\n"
              "accepted: 0\n"
              "deleted: 0\n"
              "rejected: 400 extcmd: unknown command \"REJECT\"\n");
    // Every query went over one connection; each command had its own.
    EXPECT_EQ(server.obs.Count("connection"), 4);
    // Of the three commands the script reports on, REJECT is turned down, which leaves two in the
    // order they were sent.
    ASSERT_EQ(sink.accepted().size(), 2u);
    EXPECT_EQ(sink.accepted()[0].second,
              "[1700000000] ACKNOWLEDGE_SVC_PROBLEM;web;disk;1;0;1;alice;seen");
    EXPECT_EQ(sink.accepted()[1].second, "[1700000000] DEL_HOST_DOWNTIME;d1");
  }
}

// Each case is piped through a shell into socat, over the Unix socket and over TCP, and the whole
// output must match, including what a closed or kept connection lets through.
TEST(Clients, SocatSessions) {
  ORVEL_FIND_PROGRAM_OR_SKIP(socat, "socat");
  struct Case {
    std::string name;
    // The cases are raw strings, so \n reaches printf as two characters and printf makes the line
    // break. A percent sign would be read as a conversion and a single quote would end the shell's
    // quoting.
    std::string typed;  // printf's format
    std::string want;
  };
  // In the framed case "web1\ndb1\n" is 5 + 4 = 9 bytes, the length in its header; the second
  // query asks for no header and gets a bare "1\n". A rejected command's text ends without a line
  // break, so "web1" follows it directly.
  const Case cases[] = {
      {"a first query", R"(GET hosts\nColumns: name state\n\n)", "web1;0\ndb1;2\n"},
      {"JSON with column headers", R"(GET hosts\nOutputFormat: json\n\n)",
       R"([["name","state"],["web1",0],["db1",2]])"},
      {"two queries kept alive, framed",
       R"(GET hosts\nColumns: name\nKeepAlive: on\nResponseHeader: fixed16\n\nGET hosts\nStats: state = 2\n\n)",
       "200           9\nweb1\ndb1\n1\n"},
      {"a command, then a query",
       R"(COMMAND [1700000000] DISABLE_NOTIFICATIONS\nGET hosts\nColumns: name\nFilter: state = 2\n\n)",
       "db1\n"},
      {"a rejected command, then a query",
       R"(COMMAND [1700000000] REJECT\nGET hosts\nColumns: name\nLimit: 1\n\n)",
       "extcmd: unknown command \"REJECT\"web1\n"},
  };
  // One sink and one server serve all the cases, so the check at the end sees the commands of the
  // whole run.
  FakeSink sink;
  RunningServer server({WithCommandSink(sink)});
  for (const Case& c : cases) {
    // $sock and $tcp stay unexpanded here; the shell fills them in from the environment given to
    // RunProgram.
    for (const std::string target : {"UNIX-CONNECT:\"$sock\"", "TCP:\"$tcp\""}) {
      SCOPED_TRACE(c.name + " over " + target);
      // -t: socat gives the answer 0.5 s after its input ends, too short
      // for a loaded machine; the server closes the connection once done.
      EXPECT_EQ(RunProgram("/bin/sh",
                           {"-c", "printf '" + c.typed + "' | " + socat + " -t 60 - " + target},
                           {"sock=" + server.path(), "tcp=" + server.tcp_addr()}),
                c.want);
    }
  }
  // One case sends an accepted command and runs over two targets, which gives two entries in the
  // order of the inner loop: the Unix peer "@" first, then the TCP peer with its changing port.
  EXPECT_THAT(sink.accepted(),
              ElementsAre(Pair("@", "[1700000000] DISABLE_NOTIFICATIONS"),
                          Pair(StartsWith("127.0.0.1:"), "[1700000000] DISABLE_NOTIFICATIONS")));
}

}  // namespace
}  // namespace orvel::livestatus
