// Fuzz target of the server (libFuzzer): the real server, in this process
// on 127.0.0.1, gets each input as the bytes of one connection, sent at
// once with the write side closed after them. With its first byte odd the
// input is sent after the HTTP/2 preface. The server must answer or close
// every connection within its header time-out (with room for a loaded
// machine) and never crash.
//
// libFuzzer's unit timer is a SIGALRM without SA_RESTART, so every blocking
// call here may end with EINTR; with thousands of connections a second that
// happens within minutes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "absl/time/time.h"
#include "base/context.h"
#include "platform/http/http.h"
#include "platform/http/server.h"

namespace {

namespace http = orvel::platform::http;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

[[noreturn]] void FailErrno(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  std::abort();
}

// Echoes the method, the path and the body, so that each request's parts
// are read.
void Echo(const http::Request& req, http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain");
  std::string out(req.Method());
  out.append(" ").append(req.Path()).append("\n").append(req.Body());
  w.Write(out).IgnoreError();
}

int Port() {
  static const int port = [] {
    auto server = http::NewServer("127.0.0.1:0", std::make_shared<http::HandlerFunc>(Echo),
                                  {.read_header_timeout = absl::Seconds(2),
                                   .max_header_bytes = 64 << 10,
                                   .max_body_bytes = 1 << 20,
                                   .max_handler_threads = 4});
    if (!server.ok() || !(*server)->Listen().ok()) Fail("the server does not start");
    // Serves for the life of the process, which exits under it.
    http::Server* kept = std::move(server).value().release();
    std::thread([kept] { kept->Serve(orvel::base::Context::Background()).IgnoreError(); }).detach();
    return static_cast<int>(kept->Addr().port);
  }();
  return port;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Each connection ends in TIME_WAIT on this side (it closes its write side
// first), so the source address cycles through 127.0.0.1-64: each has its
// own ephemeral ports, and the run does not lean on tcp_tw_reuse.
int Connect(int port) {
  static uint32_t next_source = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) FailErrno("no socket");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + next_source++ % 64);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0) {
    FailErrno("cannot bind a loopback source address");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno != EINTR) FailErrno("cannot connect to the server");
  // An interrupted connect goes on by itself: wait for it to end.
  for (;;) {
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&p, 1, 8000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) Fail("the connect to the server did not end in 8 s");
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) FailErrno("no SO_ERROR");
  if (err != 0) {
    errno = err;
    FailErrno("cannot connect to the server");
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = Port();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool h2 = !input.empty() && (input[0] & 1) != 0;
  if (!input.empty()) input.remove_prefix(1);

  const int fd = Connect(port);
  // The server may close early, which cuts the send short: that is fine.
  if ((!h2 || SendAll(fd, kPreface)) && SendAll(fd, input)) ::shutdown(fd, SHUT_WR);
  // Read until the server closes; it must within its header time-out.
  char buf[16 << 10];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, 8000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) Fail("the server neither answered nor closed the connection in 8 s");
    if (ready < 0) FailErrno("poll");
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
