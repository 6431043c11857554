// A stand-in server for the testutil tests: after an optional delay it
// listens on 127.0.0.1:<port>, says so on stdout, and accepts and closes
// connections until it is killed.
//   testutil_fake_server <port> [<delay ms>]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <port> [<delay ms>]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  if (argc > 2) usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  for (;;) {
    const int conn = accept(fd, nullptr, nullptr);
    if (conn >= 0) close(conn);
  }
}
