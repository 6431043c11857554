// Fuzz target of the server (libFuzzer): the real server, in this process
// on 127.0.0.1, gets each input as the bytes of one connection, sent at
// once with the write side closed after them. With its first byte odd the
// input is sent after the HTTP/2 preface. The server must answer or close
// every connection within its header time-out (with room for a loaded
// machine) and never crash.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = Port();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool h2 = !input.empty() && (input[0] & 1) != 0;
  if (!input.empty()) input.remove_prefix(1);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Fail("cannot connect to the server");
  }
  // The server may close early, which cuts the send short: that is fine.
  if ((!h2 || SendAll(fd, kPreface)) && SendAll(fd, input)) ::shutdown(fd, SHUT_WR);
  // Read until the server closes; it must within its header time-out.
  char buf[16 << 10];
  for (;;) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, 8000);
    if (ready == 0) Fail("the server neither answered nor closed the connection in 8 s");
    if (ready < 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
