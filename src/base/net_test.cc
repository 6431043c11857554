/*
 * Checks the socket layer against real loopback TCP and Unix sockets, with no mocks. The
 * connection tests bind port 0, join two ends through Pair, then drive one end until a shutdown, a
 * deadline, a full buffer or a closed peer stops it. Where one thread must interrupt another, no
 * sleep orders them: the expected result is the same whether the interruption comes before or
 * during the wait.
 */
#include "base/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>

#include "testutil/testutil.h"

namespace orvel::base::net {
namespace {

using ::testing::HasSubstr;

TEST(IPAddr, LoopbackAddresses) {
  struct Case {
    std::string text;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},    {"127.255.0.9", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false},   {"10.0.0.5", false},   {"::", false}, {"::ffff:10.0.0.1", false},
      {"2001:db8::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IPAddr> ip = ParseIP(c.text);
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->IsLoopback(), c.loopback);
  }
}

TEST(SplitHostPort, ReportsMalformedAddresses) {
  // In order: no colon at all, too many colons without brackets, a bracket left open, and text
  // between the closing bracket and the port's colon.
  for (std::string_view addr : {"nohost", "a:b:c", "[::1", "[::1]x:1"}) {
    SCOPED_TRACE(addr);
    EXPECT_FALSE(SplitHostPort(addr).ok());
  }
}

// A connection pair over TCP on loopback: the accepted end first.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pair(Listener& l) {
  std::unique_ptr<Conn> accepted;
  // Accept waits on its own thread while this one connects. accepted is written there and read
  // only after the join, so it needs no lock.
  std::thread t([&] {
    Result<std::unique_ptr<Conn>> c = l.Accept(Context());
    EXPECT_TRUE(c.ok());
    if (c.ok()) accepted = std::move(c).value();
  });
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Result<HostPort> hp = SplitHostPort(l.Addr());
  // l must be bound to a numeric IPv4 address: both results are used unchecked, and the socket
  // above is AF_INET.
  IPAddr ip = ParseIP(hp->host)->WithPort(*ParsePort(hp->port));
  EXPECT_EQ(connect(fd.get(), ip.sa(), ip.len), 0);
  t.join();
  // The connect above ran on a blocking socket, so it has finished by the time Conn makes the
  // descriptor non-blocking.
  return {std::move(accepted), std::make_unique<Conn>(std::move(fd), "tcp", l.Addr())};
}

TEST(Conn, ShutdownFromAnotherThreadEndsAWaitingRead) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Listener> l, ListenTCP("127.0.0.1:0"));
  auto [server, client] = Pair(*l);
  ASSERT_NE(server, nullptr);
  EXPECT_THAT(server->remote(), ::testing::StartsWith("127.0.0.1:"));
  std::thread reader([&, s = server.get()] {
    char buf[16];
    Result<size_t> n = s->Read(buf);
    EXPECT_TRUE(n.ok());
    // A failed read counts as 1 here, so the check fails without touching a missing value.
    EXPECT_EQ(n.ok() ? *n : 1u, 0u);
  });
  server->Shutdown();
  reader.join();
  ORVEL_EXPECT_OK(server->Close());
  EXPECT_TRUE(Is(server->Close(), kErrClosed));
  server->Shutdown();  // after Close: nothing to do
  // The peer sees the end, and writes fail without a signal.
  char buf[16];
  Result<size_t> n = client->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 0u);
}

TEST(Conn, DeadlinesEndWaitsWithATimeout) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Listener> l, ListenTCP("127.0.0.1:0"));
  auto [server, client] = Pair(*l);
  ASSERT_NE(server, nullptr);
  server->SetReadDeadline(absl::Now() + absl::Milliseconds(50));
  char buf[16];
  Result<size_t> n = server->Read(buf);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(Is(n.error(), kErrTimeout));
  // Nobody reads: the buffers fill and the write gives up.
  server->SetWriteDeadline(absl::Now() + absl::Milliseconds(200));
  // 64 MiB is meant to be far more than both ends' socket buffers hold, so Write cannot finish
  // while client reads nothing.
  Status st = server->Write(std::string(64 << 20, 'x'));
  EXPECT_TRUE(Is(st, kErrTimeout)) << st.ToString();
}

// WriteSome takes what the socket takes and says how much; what it left
// is written once the peer reads.
TEST(Conn, WriteSomeNeverWaits) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Listener> l, ListenTCP("127.0.0.1:0"));
  auto [server, client] = Pair(*l);
  ASSERT_NE(server, nullptr);
  const std::string big(64 << 20, 'x');
  ORVEL_ASSERT_OK_AND_ASSIGN(size_t first, server->WriteSome(big));
  EXPECT_GT(first, 0u);
  EXPECT_LT(first, big.size());
  // Goes on from the first byte not taken. A full socket is an ok result of 0, not an error.
  ORVEL_ASSERT_OK_AND_ASSIGN(size_t full, server->WriteSome(std::string_view(big).substr(first)));
  EXPECT_EQ(full, 0u);
  ORVEL_ASSERT_OK(client->Close());
  // The peer is gone: the next write fails, without a signal.
  EXPECT_TRUE(testutil::Eventually([&, &server = server] { return !server->WriteSome("x").ok(); }));
  EXPECT_GE(server->fd(), 0);
  ORVEL_EXPECT_OK(server->Close());
  EXPECT_EQ(server->fd(), -1);
  EXPECT_TRUE(Is(server->WriteSome("x").error(), kErrClosed));
}

TEST(Listener, CloseWakesAWaitingAccept) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Listener> l, ListenTCP("127.0.0.1:0"));
  std::thread t([&] {
    Result<std::unique_ptr<Conn>> c = l->Accept(Context());
    // A failed ASSERT here returns only from the lambda, so the join below still happens.
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(Is(c.error(), kErrClosed));
  });
  ORVEL_EXPECT_OK(l->Close());
  t.join();
  EXPECT_TRUE(Is(l->Close(), kErrClosed));
}

TEST(Listener, AcceptEndsWithItsContext) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Listener> l, ListenTCP("127.0.0.1:0"));
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([&, ctx = ctx] {
    Result<std::unique_ptr<Conn>> c = l->Accept(ctx);
    ASSERT_FALSE(c.ok());
    EXPECT_TRUE(Is(c.error(), kErrCanceled));
  });
  cancel();
  t.join();
}

TEST(ListenUnix, SetsTheModeAndRefusesATakenPath) {
  testutil::TempDir dir;
  const std::string path = dir.Join("s");
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Listener> l, ListenUnix(path, 0660));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits. The mode must be exactly 0660, whatever the process's
  // umask.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(l->Addr(), path);
  // Nobody calls Accept: the kernel completes the connect once it is queued on the listening
  // socket.
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Conn> c, DialUnix(path));
  EXPECT_EQ(ListenUnix(path, 0660).status().ToString(), "bind: address already in use");
  ORVEL_EXPECT_OK(l->Close());
  l.reset();
  // The file stays; nothing answers on it.
  Result<std::unique_ptr<Conn>> refused = DialUnix(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), kErrConnectionRefused));
  EXPECT_EQ(refused.error().Text(), "connect: connection refused");
  EXPECT_THAT(ListenUnix(std::string(200, 'p'), 0660).status().ToString(),
              HasSubstr("path too long"));
}

TEST(ListenTCP, GivesTheBoundAddress) {
  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Listener> l, ListenTCP("127.0.0.1:0"));
  EXPECT_EQ(l->network(), "tcp");
  EXPECT_THAT(l->Addr(), ::testing::StartsWith("127.0.0.1:"));
  EXPECT_NE(l->Addr(), "127.0.0.1:0");
  EXPECT_EQ(ListenTCP(l->Addr()).status().ToString(), "bind: address already in use");
  // 99999 is above 65535, the highest port.
  EXPECT_FALSE(ListenTCP("127.0.0.1:99999").ok());
}

}  // namespace
}  // namespace orvel::base::net
