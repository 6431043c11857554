/*
 * Exercises the Livestatus server end to end over real TCP and Unix sockets, and two narrower
 * pieces apart from it: the handler over a socket pair, and the accept loop over a scripted
 * listener on a fake clock. Socket tests often write several requests in one go and close the
 * series with a query that has no KeepAlive, because that is what makes the server end the
 * connection and lets ReadToEnd return. The text read is then compared whole, so a missing, extra
 * or misplaced answer shows. Counters and log lines come from the server's threads, so many checks
 * on them poll instead of reading once.
 */
#include "livestatus/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "clock/fake.h"
#include "livestatus/handler.h"
#include "livestatus/server_fixture_test.h"
#include "livestatus/wire_format.h"
#include "testutil/testutil.h"

namespace orvel::livestatus {
namespace {

using ::orvel::livestatus::testing::Client;
using ::orvel::livestatus::testing::CountingObserver;
using ::orvel::livestatus::testing::FakeSink;
using ::orvel::livestatus::testing::RunningServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The two-column answer to "Columns: name state" over the fixture's hosts table: fields parted by
// a semicolon, one row a line, in the table's own order.
const std::string kHostsCSV = "web1;0\ndb1;2\n";

// The expected answer to a query that asked for fixed16. The status line takes 3 + 1 + 11 + 1 = 16
// bytes, and its length field counts the body alone: status 200 with "web1\ndb1\n" gives "200", a
// space, 9 padded on the left to eleven places, a line break, then the 9 bytes.
std::string Fixed16(int status, std::string_view body) {
  return absl::StrFormat("%03d %11d\n", status, body.size()) + std::string(body);
}

// Both queries go out in a single write, so the second is already on its way when the first is
// answered. Only the first query's KeepAlive then decides whether it gets an answer; the second
// has none, which ends the connection in the KeepAlive case too.
TEST(Server, KeepAliveDecidesWhetherTheNextQueryIsRead) {
  struct Case {
    std::string name;
    std::string first_headers;
    std::string want;
  };
  const Case cases[] = {
      {"without KeepAlive the first answer ends the connection", "", kHostsCSV},
      {"with KeepAlive the second query is answered", "KeepAlive: on\n",
       absl::StrCat(kHostsCSV, "web1\ndb1\n")},
  };
  // One server serves all four runs: each opens its own connection, so no KeepAlive state passes
  // from one to the next.
  RunningServer server;
  for (const Case& c : cases) {
    for (bool tcp : {false, true}) {
      SCOPED_TRACE(absl::StrCat(c.name, tcp ? " (tcp)" : " (unix)"));
      auto client = tcp ? Client::TCP(server.tcp_addr()) : Client::Unix(server.path());
      ASSERT_NE(client, nullptr);
      client->Send(absl::StrCat("GET hosts\nColumns: name state\n", c.first_headers,
                                "\nGET hosts\nColumns: name\n\n"));
      EXPECT_EQ(client->ReadToEnd(), c.want);
    }
  }
}

// Accepted commands send nothing back, so the query's rows are all the client reads. That the
// query is answered at all shows that a command, which has no KeepAlive header, does not end the
// connection.
TEST(Server, CommandThenQueryOnOneConnection) {
  // Declared before the server so that it is destroyed after it: the server's destructor joins the
  // RunLoop thread, and until then a command may still reach the sink.
  FakeSink sink;
  RunningServer server({WithCommandSink(sink)});
  auto client = Client::TCP(server.tcp_addr());
  ASSERT_NE(client, nullptr);
  client->Send(
      "COMMAND [1700000000] ACKNOWLEDGE_HOST_PROBLEM;web1;1;1;1;ops;seen\n"
      "COMMAND [1700000000] DISABLE_NOTIFICATIONS\n"
      "GET hosts\nColumns: name\n\n");
  EXPECT_EQ(client->ReadToEnd(), "web1\ndb1\n");
  const std::string peer_prefix = "127.0.0.1:";
  ASSERT_EQ(sink.accepted().size(), 2u);
  // The client's port is picked by the system, so only the address part of the peer can be
  // compared. The line itself must arrive without the "COMMAND " prefix and without its line
  // break.
  EXPECT_THAT(sink.accepted()[0].first, HasSubstr(peer_prefix));
  EXPECT_EQ(sink.accepted()[0].second, "[1700000000] ACKNOWLEDGE_HOST_PROBLEM;web1;1;1;1;ops;seen");
  EXPECT_TRUE(server.obs.WaitFor("command/accepted", 2));
  EXPECT_TRUE(server.obs.WaitFor("query/ok", 1));
}

// Each command answer comes without a status line, even on a connection
// whose queries ask for fixed16, and keeps the connection for the query
// after it.
TEST(Server, CommandAnswersKeepTheConnection) {
  FakeSink sink;
  struct Case {
    std::string name;
    bool read_only;
    std::string line;
    std::string answer;
    std::string outcome;
  };
  // Apart from the read-only case, FakeSink picks the outcome by a word found anywhere in the
  // line, which is why NOHOST can stand as the host argument of an otherwise ordinary
  // acknowledgement.
  const Case cases[] = {
      {"read-only refuses", true, "[1] DISABLE_NOTIFICATIONS", std::string(kReadOnlyText),
       "command/refused"},
      {"a rejected line gets its error, status 400", false, "[1] REJECT;x",
       "extcmd: unknown command \"REJECT\"", "command/rejected"},
      {"an unavailable audit log gets 503", false, "[1] AUDITDOWN",
       "audit: log unavailable: disk full", "command/unavailable"},
      {"an engine that cannot say it applied the line gets 503", false, "[1] NOOWNER",
       "engine: stopped before the outcome of the command was known", "command/unavailable"},
      {"a line the engine did not apply gets its reason, status 400", false,
       "[1] ACKNOWLEDGE_HOST_PROBLEM;NOHOST",
       R"(engine: acknowledge for an unknown object "nohost")", "command/rejected"},
      {"an accepted line gets nothing", false, "[1] DISABLE_NOTIFICATIONS", "", "command/accepted"},
  };
  // Pins the length of the refusal text, so a change of its wording has to be made here as well.
  EXPECT_EQ(kReadOnlyText.size(), 68u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HandlerOption> options;
    // A handler given no command sink is what read-only means here; there is no separate option
    // for it.
    if (!c.read_only) options.push_back(WithCommandSink(sink));
    RunningServer server(std::move(options));
    auto client = Client::Unix(server.path());
    ASSERT_NE(client, nullptr);
    client->Send(absl::StrCat(
        "GET hosts\nColumns: name\nResponseHeader: fixed16\nKeepAlive: on\n\n", "COMMAND ", c.line,
        "\nGET hosts\nColumns: name\nResponseHeader: fixed16\n\n"));
    // The command's answer has to stand bare between two framed ones. A status line or a line
    // break added to it would shift the second query's answer and fail the comparison.
    EXPECT_EQ(client->ReadToEnd(),
              absl::StrCat(Fixed16(200, "web1\ndb1\n"), c.answer, Fixed16(200, "web1\ndb1\n")));
    EXPECT_TRUE(server.obs.WaitFor(c.outcome, 1));
    EXPECT_TRUE(server.obs.WaitFor("query/ok", 2));
  }
}

// A request that does not parse is answered 400, with the status line when
// it asked for one wherever that header stands, and the connection goes on
// when it asked for KeepAlive. A request the reader cannot get back in step
// with ends the connection.
TEST(Server, BadRequestsAreAnsweredAndKeepTheConnectionAsAsked) {
  struct Case {
    std::string name;
    std::string request;
    std::string answer;  // then the second query's, when the connection goes on
    bool goes_on;
  };
  const std::string second = "GET hosts\nColumns: name\nResponseHeader: fixed16\n\n";
  const std::string bad_format = R"(livestatus: OutputFormat: unknown value "xml")";
  const std::string bad_filter = R"(livestatus: Filter: table "hosts" has no column "nope")";
  // In the first case both framing headers follow the bad one and still count, so the reader has
  // to go on to the end of the request before it answers. The last case is "GET " plus
  // kMaxLineBytes letters, four bytes over the limit; its answer has no status line and the query
  // after it is never answered.
  const Case cases[] = {
      {"framing headers after the bad one",
       "GET hosts\nOutputFormat: xml\nResponseHeader: fixed16\nKeepAlive: on\n\n",
       Fixed16(400, bad_format), true},
      {"no status line asked", "GET hosts\nKeepAlive: on\nOutputFormat: xml\n\n", bad_format, true},
      {"no KeepAlive", "GET hosts\nOutputFormat: xml\nResponseHeader: fixed16\n\n",
       Fixed16(400, bad_format), false},
      {"a filter on a column the table lacks",
       "GET hosts\nFilter: nope = 1\nResponseHeader: fixed16\nKeepAlive: on\n\n",
       Fixed16(400, bad_filter), true},
      {"a pattern that does not compile",
       "GET hosts\nResponseHeader: fixed16\nKeepAlive: on\nFilter: name ~ web(\n\n",
       Fixed16(400, R"(livestatus: Filter: invalid regular expression "web(": missing ): web()"),
       true},
      {"a first line that is no request", "get hosts\nKeepAlive: on\nResponseHeader: fixed16\n\n",
       Fixed16(400,
               R"(livestatus: expected "GET <table>" or "COMMAND <line>" line, got "get hosts")"),
       true},
      {"headers of other servers are passed over",
       "GET hosts\nColumns: name\nWaitTimeout: 5\nKeepAlive: on\n\n", "web1\ndb1\n", true},
      {"a line over the limit", absl::StrCat("GET ", std::string(kMaxLineBytes, 'h'), "\n\n"),
       "livestatus: request line longer than 1048576 bytes", false},
  };
  RunningServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Unix(server.path());
    ASSERT_NE(client, nullptr);
    // The server may close before it has taken all of an overlong line.
    client->TrySend(c.request + second).IgnoreError();
    // The second query asks for fixed16 but not for KeepAlive, so its answer is framed and is the
    // last thing on the connection.
    const std::string want = c.goes_on ? c.answer + Fixed16(200, "web1\ndb1\n") : c.answer;
    EXPECT_EQ(client->ReadToEnd(), want);
  }
  // Seven of the eight cases are bad requests; the one with WaitTimeout is answered normally and
  // accounts for the single "header ignored" line below.
  EXPECT_TRUE(server.obs.WaitFor("query/bad_request", 7));
  EXPECT_TRUE(
      testutil::Eventually([&] { return server.Count("livestatus: header ignored") == 1; }));
}

// The second query repeats neither header and gets a plain answer followed by the end of the
// connection, so ResponseHeader and KeepAlive hold for one request only and must not carry over.
TEST(Server, UnknownTableIsAnswered404AndKeepsTheConnection) {
  RunningServer server;
  auto client = Client::Unix(server.path());
  ASSERT_NE(client, nullptr);
  client->Send(
      "GET hostz\nResponseHeader: fixed16\nKeepAlive: on\n\n"
      "GET hosts\nColumns: name\n\n");
  EXPECT_EQ(client->ReadToEnd(),
            absl::StrCat(Fixed16(404, "livestatus: unknown table: \"hostz\""), "web1\ndb1\n"));
  EXPECT_TRUE(server.obs.WaitFor("query/not_found", 1));
}

// Serves one connection whose peer claims the address `remote` over a
// socket pair: no traffic leaves the machine.
std::string CommandFromPeer(Handler& handler, std::string_view remote, std::string_view line) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair";
    return "";
  }
  // Labelled "tcp" with the claimed address although the descriptor is a Unix socket: the handler
  // has only the Conn's word for where the peer is. Each UniqueFd owns one end of the pair.
  base::net::Conn server_end(base::net::UniqueFd(fds[0]), "tcp", std::string(remote));
  // Needs its own thread, as HandleConn blocks on requests that are sent only below. It must also
  // end the connection itself, because server_end is destroyed only after ReadToEnd has returned.
  std::thread serving([&] { handler.HandleConn(base::Context(), server_end); });
  Client client(std::make_unique<base::net::Conn>(base::net::UniqueFd(fds[1]), "unix", "@"));
  client.Send("COMMAND " + std::string(line) + "\nGET hosts\nColumns: name\n\n");
  std::string got = client.ReadToEnd();
  // The thread uses server_end and handler by reference, so it has to finish before this function
  // returns. Joining also lets the caller read the observer's counts at once, without polling.
  serving.join();
  return got;
}

TEST(Handler, CommandsOverTCPComeFromLoopbackPeersUnlessOptedIn) {
  struct Case {
    std::string remote;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:40000", true},          {"127.0.0.2:40000", true}, {"[::1]:40000", true},
      {"[::ffff:127.0.0.1]:40000", true}, {"10.0.0.5:40000", false}, {"192.0.2.1:40000", false},
      {"[2001:db8::1]:40000", false},
  };
  for (const Case& c : cases) {
    for (bool opted_in : {false, true}) {
      SCOPED_TRACE(absl::StrCat(c.remote, opted_in ? " opted in" : ""));
      FakeSink sink;
      CountingObserver obs;
      std::vector<HandlerOption> options = {WithCommandSink(sink)};
      if (opted_in) options.push_back(WithCommandsFromAnyPeer());
      std::unique_ptr<Handler> handler =
          NewHandler(testing::FakeTables(), base::log::Logger(), obs, std::move(options));
      const std::string got = CommandFromPeer(*handler, c.remote, "[1] DISABLE_NOTIFICATIONS");
      if (c.loopback || opted_in) {
        EXPECT_EQ(got, "web1\ndb1\n");
        EXPECT_THAT(sink.accepted(), ElementsAre(Pair(c.remote, "[1] DISABLE_NOTIFICATIONS")));
        EXPECT_EQ(obs.Count("command/accepted"), 1);
      } else {
        // A refusal does not end the connection: the query after the refused command is still
        // answered.
        EXPECT_EQ(got, std::string(kRemoteCommandText) + "web1\ndb1\n");
        EXPECT_TRUE(sink.accepted().empty());
        EXPECT_EQ(obs.Count("command/refused"), 1);
      }
    }
  }
}

// Each case puts something at the socket's path before the server starts. Only a socket file that
// nobody answers on may be replaced; for the other three the start has to fail with the same bind
// error and leave the path as it was.
TEST(Server, WhatIsAtTheSocketPathDecidesTheStart) {
  struct Case {
    std::string name;
    std::function<void(const std::string&, std::vector<std::unique_ptr<base::net::Listener>>&)>
        make;
    bool starts;
    bool left_in_place;
  };
  const Case cases[] = {
      {"a stale socket is removed",
       [](const std::string& path, auto&) {
         // Closed without removing its file: nothing answers there.
         ASSERT_TRUE(base::net::ListenUnix(path, 0600).ok());
       },
       true, false},
      {"a live socket is refused",
       [](const std::string& path, auto& keep) {
         base::Result<std::unique_ptr<base::net::Listener>> l = base::net::ListenUnix(path, 0600);
         ASSERT_TRUE(l.ok());
         // Moved out to the test's own list, which keeps the listener open. Destroyed at the end
         // of this function, as in the stale case, it would no longer accept connections.
         keep.push_back(std::move(l).value());
       },
       false, true},
      {"a regular file is refused",
       [](const std::string& path, auto&) { std::ofstream(path) << "keep me"; }, false, true},
      {"a directory is refused",
       [](const std::string& path, auto&) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Outlives the server declared below, so the live socket stays live for the whole start
    // attempt.
    std::vector<std::unique_ptr<base::net::Listener>> keep;
    ino_t before = 0;
    RunningServer server({}, /*tcp=*/false, /*unix_socket=*/true, [&](const std::string& path) {
      c.make(path, keep);
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      // The inode number identifies the very file that was put there, so the refused cases can
      // tell an untouched file from one that was removed and made again.
      before = st.st_ino;
    });
    if (c.starts) {
      ASSERT_FALSE(server.done());
      auto client = Client::Unix(server.path());
      ASSERT_NE(client, nullptr);
      client->Send("GET hosts\nColumns: name\n\n");
      EXPECT_EQ(client->ReadToEnd(), "web1\ndb1\n");
      struct stat st {};
      ASSERT_EQ(lstat(server.path().c_str(), &st), 0);
      // The stale socket was made with mode 0600, so 0660 shows that this is the server's own
      // socket file with kUnixSocketMode applied.
      EXPECT_EQ(st.st_mode & 0777, 0660u);
      EXPECT_TRUE(server.Stop().ok());
      continue;
    }
    // Waits for RunLoop to return before Stop is called. Stop cancels the context, which also ends
    // RunLoop, so without this wait the test would not show that the start failed by itself.
    ASSERT_TRUE(testutil::Eventually([&] { return server.done(); }));
    EXPECT_EQ(server.Stop().ToString(), absl::StrCat("livestatus: listen unix ", server.path(),
                                                     ": bind: address already in use"));
    struct stat st {};
    ASSERT_EQ(lstat(server.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before);
  }
}

// Reading the 9 bytes of each answer first makes sure that both connections have been served and
// are kept open only by KeepAlive when the stop begins. An orderly stop then gives the clients a
// plain end without further bytes.
TEST(Server, StopClosesIdleKeepAliveConnectionsAndRemovesTheSocket) {
  RunningServer server;
  auto unix_client = Client::Unix(server.path());
  auto tcp_client = Client::TCP(server.tcp_addr());
  ASSERT_NE(unix_client, nullptr);
  ASSERT_NE(tcp_client, nullptr);
  for (Client* c : {unix_client.get(), tcp_client.get()}) {
    c->Send("GET hosts\nColumns: name\nKeepAlive: on\n\n");
    EXPECT_EQ(c->ReadN(9), "web1\ndb1\n");
  }
  EXPECT_TRUE(server.Stop().ok());
  EXPECT_EQ(unix_client->ReadToEnd(), "");
  EXPECT_EQ(tcp_client->ReadToEnd(), "");
  struct stat st {};
  // The lookup has to fail: the temporary folder still exists here, as the fixture is in scope, so
  // it is the server that removed the socket file.
  EXPECT_NE(lstat(server.path().c_str(), &st), 0);
  EXPECT_EQ(server.Count("livestatus server shutting down"), 1);
}

// At the bound, the connection idle longest gives way to the new one; one
// that has begun a request keeps its place, and with no idle one left the
// new connection is closed.
TEST(Server, ANewConnectionAtTheCapTakesThePlaceOfTheLongestIdle) {
  // The bound covers both listeners together: a and c come over the Unix socket, b over TCP.
  RunningServer server({WithLimits({.max_connections = 2})});
  auto a = Client::Unix(server.path());
  // Each connection is counted before the next is opened, which makes a certain to be the older
  // one. Opened without the wait, a and b could be admitted in either order, since they come
  // through different listeners.
  ASSERT_TRUE(server.obs.WaitFor("connection", 1));
  auto b = Client::TCP(server.tcp_addr());
  ASSERT_TRUE(server.obs.WaitFor("connection", 2));
  b->Send("GET hosts\n");  // begun, not ended
  auto c = Client::Unix(server.path());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(a->ReadToEnd(), "");  // a made room
  c->Send("GET hosts\nColumns: name\n\n");
  EXPECT_EQ(c->ReadToEnd(), "web1\ndb1\n");
  // Completing the request begun above proves that b kept its connection, and the bytes it had
  // already sent, while a was being replaced.
  b->Send("Columns: name\n\n");
  EXPECT_EQ(b->ReadToEnd(), "web1\ndb1\n");
}

// With a bound of one and the only connection busy, there is nobody to displace, so the newcomer
// has to go. The busy one must still get its whole answer.
TEST(Server, ANewConnectionAtTheCapWithNoneIdleIsClosed) {
  RunningServer server({WithLimits({.max_connections = 1})});
  auto a = Client::Unix(server.path());
  ASSERT_NE(a, nullptr);
  // A byte of the answer proves the request read; the rest of it, larger
  // than the socket's buffers, keeps a busy while it is not read.
  a->Send("GET big\nColumns: text\n\n");
  EXPECT_EQ(a->ReadN(1), "x");
  auto b = Client::Unix(server.path());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ReadToEnd(), "");
  EXPECT_EQ(server.Count("livestatus: connection limit reached"), 1);
  // Each of the 100,000 rows is 100 bytes and a line break, 10,100,000 bytes in all. One byte was
  // read above, which leaves 10,099,999.
  EXPECT_EQ(a->ReadToEnd().size(), 100'000u * 101 - 1);
}

// Idle connections hold no thread: with many of them open, a new client is
// answered as soon as it asks, and the idle ones stay open.
TEST(Server, ManyIdleConnectionsNeverLockOthersOut) {
  constexpr size_t kIdle = 1100;
  // Each idle connection takes a descriptor at both ends.
  struct rlimit lim {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  // Comes to 2 * 1100 + 2 * 256 + 64 = 2776 descriptors. Client and server share this process, so
  // both ends count against the same limit.
  const rlim_t want = 2 * kIdle + 2 * 256 + 64;
  // Raises the soft limit as far as needed, which an ordinary process may do up to its hard limit;
  // if that is lower still, the test is skipped. This has to come before the server starts,
  // because it keeps its connection bound within the descriptors it has left.
  if (lim.rlim_cur < want) {
    if (lim.rlim_max < want) GTEST_SKIP() << "the open-file limit is below " << want;
    lim.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  RunningServer server;
  std::vector<std::unique_ptr<Client>> idle;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(Client::Unix(server.path()));
    ASSERT_NE(idle.back(), nullptr);
  }
  ASSERT_TRUE(server.obs.WaitFor("connection", static_cast<int>(kIdle)));
  auto fresh = Client::TCP(server.tcp_addr());
  ASSERT_NE(fresh, nullptr);
  // Replaces the client's usual 30 seconds, so that a newcomer who has to wait for idle
  // connections to go away fails the test.
  fresh->conn().SetReadDeadline(absl::Now() + absl::Seconds(5));
  fresh->Send("GET hosts\nColumns: name\n\n");
  EXPECT_EQ(fresh->ReadToEnd(), "web1\ndb1\n");
  // The first and the last opened stand for all the idle ones: both must still be open and be
  // answered.
  for (Client* c : {idle.front().get(), idle.back().get()}) {
    c->Send("GET hosts\nColumns: state\n\n");
    EXPECT_EQ(c->ReadToEnd(), "0\n2\n");
  }
}

// A client that sends its request a byte at a time is answered, and holds
// no thread while it does.
TEST(Server, AClientSendingAByteAtATimeHoldsNoThread) {
  // With a single worker, a thread held by the slow client would leave nobody to answer the other
  // one.
  RunningServer server({WithLimits({.workers = 1})});
  auto slow = Client::Unix(server.path());
  ASSERT_NE(slow, nullptr);
  const std::string request = "GET hosts\nColumns: name\nKeepAlive: on\n\n";
  // Stops one byte short. The final line break makes the empty line that ends the request, so
  // until it is sent below the request stays incomplete.
  for (size_t i = 0; i + 1 < request.size(); ++i) {
    slow->Send(request.substr(i, 1));
    // The request has 39 bytes, so this happens at i = 19, with 20 bytes sent: the server then
    // holds "GET hosts\nColumns: n", a request cut off inside a header.
    if (i == request.size() / 2) {
      // Meanwhile the one worker answers others.
      auto other = Client::Unix(server.path());
      other->Send("GET hosts\nColumns: state\n\n");
      EXPECT_EQ(other->ReadToEnd(), "0\n2\n");
    }
  }
  slow->Send(request.substr(request.size() - 1));
  // Reads exactly the answer's 9 bytes, because KeepAlive leaves the connection open and ReadToEnd
  // would wait for an end that does not come with the answer.
  EXPECT_EQ(slow->ReadN(9), "web1\ndb1\n");
}

// Both time-outs end the connection without a single byte of answer. They differ in the log: only
// the request that stopped midway is reported as timed out, hence one line for two cases, and
// neither counts as a bad request.
TEST(Server, SilentConnectionsTimeOut) {
  struct Case {
    std::string name;
    std::string sent;
  };
  const Case cases[] = {
      {"no request for the idle time-out", ""},
      {"a request that stops midway", "GET hosts\nColumns: name\n"},
  };
  RunningServer server({WithLimits(
      {.idle_timeout = absl::Milliseconds(200), .request_timeout = absl::Milliseconds(200)})});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Unix(server.path());
    ASSERT_NE(client, nullptr);
    if (!c.sent.empty()) client->Send(c.sent);
    EXPECT_EQ(client->ReadToEnd(), "");
  }
  EXPECT_EQ(server.Count("livestatus: request timed out"), 1);
  EXPECT_EQ(server.obs.Count("query/bad_request"), 0);
}

// The answer of about 10 MB does not fit the sockets' buffers, so with a client that never reads
// the write stalls until write_timeout passes. The query must then be counted as write_error and
// not also as ok.
TEST(Server, AnAnswerNotTakenInTimeEndsTheConnection) {
  RunningServer server({WithLimits({.write_timeout = absl::Milliseconds(200)})});
  auto client = Client::Unix(server.path());
  ASSERT_NE(client, nullptr);
  // The client asks and never reads.
  client->Send("GET big\nKeepAlive: on\n\n");
  EXPECT_TRUE(server.obs.WaitFor("query/write_error", 1));
  EXPECT_TRUE(testutil::Eventually(
      [&] { return server.Count("livestatus: write 200 response failed") == 1; }));
  EXPECT_THAT(server.log(), HasSubstr("i/o timeout"));
  EXPECT_EQ(server.obs.Count("query/ok"), 0);
}

// A listener that fails while `failures` lasts, then succeeds once, then
// fails for good.
class ScriptedListener final : public base::net::Listener {
 public:
  // Each entry decides one Accept, taken from the front: true hands out a connection, false an
  // error.
  explicit ScriptedListener(std::deque<bool> script) : script_(std::move(script)) {}
  base::Result<std::unique_ptr<base::net::Conn>> Accept(const base::Context& ctx) override {
    ++calls;
    // With the script used up, Accept blocks as a quiet listener does and returns the context's
    // error once that ends. It was counted before blocking, so a waiting call shows in calls.
    if (script_.empty()) {
      ctx.Wait();
      return ctx.Err().error();
    }
    const bool ok = script_.front();
    script_.pop_front();
    if (!ok) return base::Error("accept: too many open files");
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The peer's end is closed at once, as the tests only count the connections served and never
    // talk over them.
    close(fds[1]);
    return std::make_unique<base::net::Conn>(base::net::UniqueFd(fds[0]), "unix", "@");
  }
  base::Status Close() override { return base::OkStatus(); }
  std::string_view network() const override { return "unix"; }
  std::string Addr() const override { return "scripted"; }

  // Atomic because the test reads it while the accept loop's thread raises it. The script needs no
  // such care: after construction only that thread touches it.
  std::atomic<int> calls{0};

 private:
  std::deque<bool> script_;
};

// Steps a fake clock through every wait and checks its length to the nanosecond, so the doubling,
// the ceiling and the reset after a success are all proven without real delays.
TEST(AcceptLoop, FailuresBackOffOnTheClockUntilASuccess) {
  // 10 failures, a success, one failure, then blocked.
  std::deque<bool> script(10, false);
  script.push_back(true);
  script.push_back(false);
  ScriptedListener listener(script);
  auto clk = std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1700000000));
  auto sink = std::make_shared<base::log::MemorySink>();
  std::atomic<int> served{0};
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread loop([&, ctx = ctx] {
    AcceptLoop(ctx, listener, *clk, base::log::NewLogger(sink),
               [&](std::unique_ptr<base::net::Conn>) { ++served; });
  });
  // One wait for each of the 11 failures. Doubling from 5 ms reaches 640, the next step of 1280 is
  // cut to 1000 and stays there, and the failure after the success starts again at 5.
  const int64_t want_ms[] = {5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000, 5};
  for (int64_t ms : want_ms) {
    SCOPED_TRACE(ms);
    auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Context(), absl::Seconds(30));
    // The loop must have set its timer before the clock moves. Advancing earlier would start the
    // wait from the later time, and it would not be over after ms.
    ASSERT_TRUE(clk->WaitForTimers(wait_ctx, 1).ok());
    wait_cancel();
    const int calls = listener.calls;
    // One nanosecond short of the full wait the timer must still be pending and no new Accept
    // made; the last nanosecond then releases the loop.
    clk->Advance(absl::Milliseconds(ms) - absl::Nanoseconds(1));
    EXPECT_EQ(clk->PendingTimers(), 1u) << "the wait ended early";
    EXPECT_EQ(listener.calls, calls);
    clk->Advance(absl::Nanoseconds(1));
  }
  // The script's 12 entries are used up and the 13th call is the one now blocked.
  ASSERT_TRUE(testutil::Eventually([&] { return listener.calls == 13; }));
  EXPECT_EQ(served, 1);
  cancel();
  loop.join();
  int warnings = 0;
  for (const std::string& line : sink->Lines()) {
    warnings += absl::StrContains(line, "msg=\"livestatus: accept\"");
  }
  // Counted after the join, so this also shows that the Accept ended by the cancelled context is
  // not logged as a failure.
  EXPECT_EQ(warnings, 11);
}

// The fake clock is never advanced, so the back-off cannot run out and only the context's end can
// release the loop. One call in all means that it returned without trying Accept again.
TEST(AcceptLoop, EndsDuringABackOffWhenTheContextEnds) {
  ScriptedListener listener(std::deque<bool>{false});
  auto clk = std::make_shared<clock::Fake>(base::Time::FromUnixSeconds(1700000000));
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread loop([&, ctx = ctx] {
    AcceptLoop(ctx, listener, *clk, base::log::Logger(), [](std::unique_ptr<base::net::Conn>) {});
  });
  auto [wait_ctx, wait_cancel] = base::WithTimeout(base::Context(), absl::Seconds(30));
  ASSERT_TRUE(clk->WaitForTimers(wait_ctx, 1).ok());
  wait_cancel();
  cancel();
  loop.join();
  EXPECT_EQ(listener.calls, 1);
}

}  // namespace
}  // namespace orvel::livestatus
