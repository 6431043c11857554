/*
 * Runs the TCP check against real loopback sockets: ports that accept, a port that refuses, and a
 * listener whose full queue leaves a connect hanging. Rows that end at once use a fake clock,
 * which makes the elapsed time in the output exact. Rows that must wait use the system clock and
 * measure the time from outside. The last tests follow the split path, where Begin either returns
 * the result or hands back a second runner that finishes the connect.
 */
#include "exec/tcp_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "base/context.h"
#include "clock/clock.h"
#include "clock/fake.h"
#include "exec/probe_test_peers.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;

// No test moves the fake clock from here, so elapsed is zero ("0.000s", "time=0.000000s") and
// executed_at equals this value.
const base::Time kStart = base::Time::FromUnixSeconds(1893456000);

TEST(TCPRunner, OpenAndClosedPorts) {
  exec::testing::TCPServer v4([](int) {});
  exec::testing::TCPServer v6([](int) {}, "::1");
  // A bound socket that does not listen refuses connections, and keeps its
  // port from being taken meanwhile.
  int closed_port = 0;
  // Port 0 lets the system choose, and the chosen number comes back through closed_port, which is
  // why the address is built afterwards.
  const int closed = exec::testing::BindLoopback(SOCK_STREAM, "127.0.0.1", closed_port);
  const std::string closed_addr = absl::StrCat("127.0.0.1:", closed_port);

  struct Case {
    std::string addr;
    state::Status status;
    std::string output;
    std::string perfdata;
  };
  // The rows take both paths through Run. Literal and empty hosts are parsed in the constructor
  // and dialled directly; "localhost" goes through DialTCP. So do the two malformed addresses,
  // because the constructor swallows its parse errors and leaves the message to DialTCP.
  const Case cases[] = {
      {v4.addr(), state::Status::kOk, "TCP OK - connected to " + v4.addr() + " in 0.000s",
       "time=0.000000s"},
      {v6.addr(), state::Status::kOk, "TCP OK - connected to " + v6.addr() + " in 0.000s",
       "time=0.000000s"},
      // No host is this machine; the text keeps the address as written.
      {absl::StrCat(":", v4.port()), state::Status::kOk,
       absl::StrCat("TCP OK - connected to :", v4.port(), " in 0.000s"), "time=0.000000s"},
      {absl::StrCat("localhost:", v4.port()), state::Status::kOk,
       absl::StrCat("TCP OK - connected to localhost:", v4.port(), " in 0.000s"), "time=0.000000s"},
      {closed_addr, state::Status::kCritical,
       "TCP CRITICAL - dial tcp " + closed_addr + ": connect: connection refused", ""},
      {"127.0.0.1", state::Status::kCritical,
       "TCP CRITICAL - dial tcp: address 127.0.0.1: missing port in address", ""},
      {"127.0.0.1:http", state::Status::kCritical,
       "TCP CRITICAL - dial tcp: address 127.0.0.1:http: invalid port", ""},
  };
  auto clk = std::make_shared<clock::Fake>(kStart);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto runner = exec::NewTCPRunner(clk, absl::Seconds(5), c.addr);
    const state::CheckResult r = runner->Run(base::Context(), state::NewHostID("db"));
    EXPECT_EQ(r.object_id, state::NewHostID("db"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.perfdata, c.perfdata);
    EXPECT_EQ(r.executed_at, kStart);
    // Holds for the failing rows too: a refusal or a malformed address is an answer, not a
    // time-out.
    EXPECT_FALSE(r.timed_out);
  }
  close(closed);
}

TEST(TCPRunner, CancelledRunIsCriticalButNotTimedOut) {
  exec::testing::TCPServer server([](int) {});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelled before the run starts. The server would accept, so the cancellation is the only
  // thing that can make this check fail.
  cancel();
  auto runner =
      exec::NewTCPRunner(std::make_shared<clock::Fake>(kStart), absl::Seconds(5), server.addr());
  const state::CheckResult r = runner->Run(ctx, state::NewHostID("db"));
  EXPECT_EQ(r.status, state::Status::kCritical);
  EXPECT_EQ(r.output, "TCP CRITICAL - dial tcp " + server.addr() + ": context canceled");
  EXPECT_FALSE(r.timed_out);
}

// A listener that never accepts, with a queue of one that fillers have
// taken: the system drops further connection requests, so a connect to it
// waits until it gives up.
class Unanswered {
 public:
  // The port must be known before the fillers connect, so binding comes first. The fillers are
  // non-blocking because those that find the queue full would otherwise hang this constructor.
  // Their connect results are ignored: a pending connect is the expected outcome.
  Unanswered() {
    fd_ = exec::testing::BindLoopback(SOCK_STREAM, "127.0.0.1", port_);
    listen(fd_, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int& f : fillers_) {
      f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      connect(f, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
  }
  // The fillers are held until here, since they are what keeps the queue full while a test runs.
  ~Unanswered() {
    for (int f : fillers_) close(f);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // More fillers than the queue has room for, so it is full even if the system admits an extra
  // one.
  int fillers_[4] = {-1, -1, -1, -1};
};

TEST(TCPRunner, AConnectThatHangsEndsAtTheEarlierDeadline) {
  Unanswered peer;
  const std::string want = absl::StrCat("TCP CRITICAL - dial tcp 127.0.0.1:", peer.port(),
                                        ": context deadline exceeded");
  struct Case {
    const char* name;
    std::string addr;
    absl::Duration timeout;      // the runner's
    absl::Duration ctx_timeout;  // the caller's, infinite for none
  };
  const Case cases[] = {
      {"literal, own time-out", absl::StrCat("127.0.0.1:", peer.port()), absl::Milliseconds(200),
       absl::InfiniteDuration()},
      {"literal, caller's deadline first", absl::StrCat("127.0.0.1:", peer.port()),
       absl::Seconds(30), absl::Milliseconds(200)},
      {"no host, own time-out", absl::StrCat(":", peer.port()), absl::Milliseconds(200),
       absl::InfiniteDuration()},
      {"name, own time-out", absl::StrCat("localhost:", peer.port()), absl::Milliseconds(200),
       absl::InfiniteDuration()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the context and the runner exist, so the measured time includes the whole of
    // whichever deadline applies.
    const absl::Time t0 = absl::Now();
    // An infinite ctx_timeout selects a context with no deadline, leaving the runner's time-out as
    // the only limit. Both branches yield a cancel function, called after the run.
    auto [ctx, cancel] = c.ctx_timeout == absl::InfiniteDuration()
                             ? base::WithCancel(base::Context())
                             : base::WithTimeout(base::Context(), c.ctx_timeout);
    auto runner = exec::NewTCPRunner(std::make_shared<clock::System>(), c.timeout, c.addr);
    const state::CheckResult r = runner->Run(ctx, state::NewHostID("db"));
    const absl::Duration took = absl::Now() - t0;
    cancel();
    EXPECT_EQ(r.status, state::Status::kCritical);
    EXPECT_EQ(r.output, want);
    EXPECT_TRUE(r.timed_out);
    EXPECT_GE(took, absl::Milliseconds(200));
    // The wide margin tolerates a slow machine yet stays below 30 s, so the second row passes only
    // if the caller's 200 ms deadline ended the run.
    EXPECT_LT(took, absl::Seconds(10));
  }
}

// Begin gives what Run gives when the connect concludes at once; a name
// is left to Run, which looks it up.
TEST(TCPRunner, BeginConcludesAsRunWhenThePeerAnswersAtOnce) {
  exec::testing::TCPServer v4([](int) {});
  int closed_port = 0;
  const int closed = exec::testing::BindLoopback(SOCK_STREAM, "127.0.0.1", closed_port);
  auto clk = std::make_shared<clock::Fake>(kStart);
  for (const std::string& addr : {v4.addr(), absl::StrCat("127.0.0.1:", closed_port)}) {
    SCOPED_TRACE(addr);
    auto runner = exec::NewTCPRunner(clk, absl::Seconds(5), addr);
    // Asserted first because Begin returns nothing for an address that is not a literal, and the
    // rest of the loop needs a result.
    ASSERT_TRUE(runner->Begins());
    std::shared_ptr<exec::Runner> rest;
    std::optional<state::CheckResult> begun =
        runner->Begin(base::Context(), state::NewHostID("db"), rest);
    ASSERT_TRUE(begun.has_value());
    // A finished check must leave rest unset; otherwise a caller could run the same check twice.
    EXPECT_EQ(rest, nullptr);
    // The same runner is used again after Begin, which works because neither call changes it.
    const state::CheckResult run = runner->Run(base::Context(), state::NewHostID("db"));
    EXPECT_EQ(begun->object_id, run.object_id);
    EXPECT_EQ(begun->status, run.status);
    EXPECT_EQ(begun->output, run.output);
    EXPECT_EQ(begun->perfdata, run.perfdata);
    EXPECT_EQ(begun->executed_at, kStart);
    EXPECT_FALSE(begun->timed_out);
  }
  close(closed);

  auto named = exec::NewTCPRunner(clk, absl::Seconds(5), absl::StrCat("localhost:", v4.port()));
  EXPECT_FALSE(named->Begins());
  std::shared_ptr<exec::Runner> rest;
  EXPECT_FALSE(named->Begin(base::Context(), state::NewHostID("db"), rest).has_value());
  // No result and no rest together mean nothing was started, so the caller has to use Run. No
  // result with a rest set means a connect is already under way.
  EXPECT_EQ(rest, nullptr);
}

// A connect that does not conclude at once is left to the rest, which
// waits for it under the deadline taken when it began.
TEST(TCPRunner, ABegunConnectThatHangsIsFinishedByItsRest) {
  Unanswered peer;
  const std::string addr = absl::StrCat("127.0.0.1:", peer.port());
  // The system clock is needed here, as the deadline has to arrive in real time.
  auto runner =
      exec::NewTCPRunner(std::make_shared<clock::System>(), absl::Milliseconds(200), addr);
  const absl::Time t0 = absl::Now();
  std::shared_ptr<exec::Runner> rest;
  EXPECT_FALSE(runner->Begin(base::Context(), state::NewHostID("db"), rest).has_value());
  ASSERT_NE(rest, nullptr);
  // Called once only: the run moves the socket out of the rest, leaving nothing for a second call.
  const state::CheckResult r = rest->Run(base::Context(), state::NewHostID("db"));
  const absl::Duration took = absl::Now() - t0;
  EXPECT_EQ(r.object_id, state::NewHostID("db"));
  EXPECT_EQ(r.status, state::Status::kCritical);
  EXPECT_EQ(r.output, "TCP CRITICAL - dial tcp " + addr + ": context deadline exceeded");
  EXPECT_TRUE(r.timed_out);
  // The 200 ms count from Begin, not from the rest's Run, and t0 precedes both.
  EXPECT_GE(took, absl::Milliseconds(200));
  EXPECT_LT(took, absl::Seconds(10));
}

}  // namespace
