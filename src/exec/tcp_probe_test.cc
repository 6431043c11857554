#include "exec/tcp_probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "base/context.h"
#include "clock/fake.h"
#include "exec/probe_test_peers.h"

namespace {

namespace base = orvel::base;
namespace clock = orvel::clock;
namespace exec = orvel::exec;
namespace state = orvel::state;

const base::Time kStart = base::Time::FromUnixSeconds(1893456000);

TEST(TCPRunner, OpenAndClosedPorts) {
  exec::testing::TCPServer v4([](int) {});
  exec::testing::TCPServer v6([](int) {}, "::1");
  // A bound socket that does not listen refuses connections, and keeps its
  // port from being taken meanwhile.
  int closed_port = 0;
  const int closed = exec::testing::BindLoopback(SOCK_STREAM, "127.0.0.1", closed_port);
  const std::string closed_addr = absl::StrCat("127.0.0.1:", closed_port);

  struct Case {
    std::string addr;
    state::Status status;
    std::string output;
    std::string perfdata;
  };
  const Case cases[] = {
      {v4.addr(), state::Status::kOk, "TCP OK - connected to " + v4.addr() + " in 0.000s",
       "time=0.000000s"},
      {v6.addr(), state::Status::kOk, "TCP OK - connected to " + v6.addr() + " in 0.000s",
       "time=0.000000s"},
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
    EXPECT_FALSE(r.timed_out);
  }
  close(closed);
}

TEST(TCPRunner, CancelledRunIsCriticalButNotTimedOut) {
  exec::testing::TCPServer server([](int) {});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  auto runner =
      exec::NewTCPRunner(std::make_shared<clock::Fake>(kStart), absl::Seconds(5), server.addr());
  const state::CheckResult r = runner->Run(ctx, state::NewHostID("db"));
  EXPECT_EQ(r.status, state::Status::kCritical);
  EXPECT_EQ(r.output, "TCP CRITICAL - dial tcp " + server.addr() + ": context canceled");
  EXPECT_FALSE(r.timed_out);
}

}  // namespace
