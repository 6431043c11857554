// Starts a real nats-server: the fixture other packages' integration tests
// build on.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "testutil/nats_cluster.h"
#include "testutil/testutil.h"

namespace {

namespace testutil = orvel::testutil;

TEST(NatsServer, StartsAndGreets) {
  ORVEL_FIND_PROGRAM_OR_SKIP(nats, "nats-server");
  const int port = testutil::FreeLoopbackPort();
  ORVEL_ASSERT_OK_AND_ASSIGN(
      auto server,
      testutil::ServerProcess::Start(
          {.path = nats, .args = {"-a", "127.0.0.1", "-p", absl::StrCat(port)}, .port = port}));

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  char buf[5] = {};
  ssize_t got = 0;
  while (got < 5) {
    const ssize_t n = read(fd, buf + got, sizeof buf - got);
    if (n <= 0) break;
    got += n;
  }
  close(fd);
  EXPECT_EQ(std::string(buf, got), "INFO ") << server->Output();

  server->Stop();
  EXPECT_FALSE(testutil::PortAccepts(port));
}

// Three servers on loopback, one killed and started again on its ports
// and store; the list of URLs names each.
TEST(NATSCluster, StartsKillsAndRestartsAServer) {
  ORVEL_FIND_PROGRAM_OR_SKIP(nats, "nats-server");
  ORVEL_ASSERT_OK_AND_ASSIGN(auto cluster, testutil::NATSCluster::Start(nats));
  ASSERT_EQ(cluster->size(), 3);
  EXPECT_EQ(cluster->URLs(),
            absl::StrCat(cluster->URL(0), ",", cluster->URL(1), ",", cluster->URL(2)));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(testutil::PortAccepts(cluster->ClientPort(i)));
  cluster->Kill(1);
  EXPECT_FALSE(cluster->Running(1));
  EXPECT_FALSE(testutil::PortAccepts(cluster->ClientPort(1)));
  // Two of three still elect a meta leader.
  ORVEL_EXPECT_OK(cluster->WaitReady());
  ORVEL_ASSERT_OK(cluster->Restart(1));
  EXPECT_TRUE(testutil::PortAccepts(cluster->ClientPort(1)));
  EXPECT_FALSE(cluster->Restart(1).ok());
  EXPECT_THAT(cluster->Output(), ::testing::HasSubstr("--- nats server s1 ---"));
}

}  // namespace
