// The native tcp check: N runs of exec's TCPRunner, one after another,
// against a listener on 127.0.0.1 that accepts and closes each connection.
//
//   bench_tcp_probe N
//
// Made to be counted by callgrind at two N, as bench/passive_path_callgrind
// does for the pipe: (Ir(N2) - Ir(N1)) / (N2 - N1) is the instructions of
// one check, the listener's accept and close included.
//
// Counted (release, N 200 and 1 200): 10 340 instructions per check, the
// kernel's share of connect and close not counted. Of those: the dial 4 600
// (of it the address written as text, inet_ntop and sprintf, 1 830; the
// host and port split 525; the look-up of a literal address 450; the poll
// for the connect 515), the OK text through StrFormat about 2 000 and the
// perfdata's seconds through StrFormat 1 030, the check's deadline context
// (a timer armed and stopped, its cancel) about 1 600, and the clock read
// twice.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "clock/clock.h"
#include "exec/tcp_probe.h"
#include "state/check_result.h"
#include "state/object_id.h"

int main(int argc, char** argv) {
  namespace orvel = ::orvel;
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_tcp_probe N\n");
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, 128) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  std::thread acceptor([lfd] {
    for (;;) {
      const int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      close(c);
    }
  });
  auto runner =
      orvel::exec::NewTCPRunner(std::make_shared<orvel::clock::System>(), absl::Seconds(10),
                                absl::StrCat("127.0.0.1:", ntohs(addr.sin_port)));
  const orvel::state::ObjectID id = orvel::state::NewServiceID("h1", "tcp");
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    const orvel::state::CheckResult r = runner->Run(orvel::base::Context::Background(), id);
    if (r.status == orvel::state::Status::kOk) ++ok;
  }
  shutdown(lfd, SHUT_RDWR);
  acceptor.join();
  close(lfd);
  std::printf("checks %d ok %d\n", n, ok);
  return ok == n ? 0 : 1;
}
