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

}  // namespace
