#pragma once
// The floor under a native tcp check: a bare loop of non-blocking connects
// on loopback (socket, connect, poll for writable, SO_ERROR, close) with
// nothing around the system calls, and the in-process peers the checks and
// the loop connect to. Header-only, for the drivers under bench/.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace orvel::bench {

// A listener on 127.0.0.1 (a port the system picks) served by `threads`
// threads of its own. Each accepted connection is accepted and closed, or,
// with http, has its request read up to the blank line, answered with an
// empty 200 and closed.
class LoopbackPeer {
 public:
  LoopbackPeer(bool http, int threads) : http_(http) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 4096) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ok_ = false;
      return;
    }
    addr_ = a;
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Serve(); });
  }
  ~LoopbackPeer() {
    // Wakes the threads blocked in accept.
    shutdown(fd_, SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
    close(fd_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool ok() const { return ok_; }
  const sockaddr_in& addr() const { return addr_; }
  uint16_t port() const { return ntohs(addr_.sin_port); }

 private:
  void Serve() const {
    static constexpr char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (http_) {
        char buf[4096];
        size_t have = 0;
        while (have < sizeof buf) {
          const ssize_t n = read(c, buf + have, sizeof buf - have);
          if (n <= 0) break;
          have += static_cast<size_t>(n);
          if (memmem(buf, have, "\r\n\r\n", 4) != nullptr) {
            if (write(c, kAnswer, sizeof kAnswer - 1) < 0) break;
            break;
          }
        }
      }
      close(c);
    }
  }

  const bool http_;
  int fd_ = -1;
  bool ok_ = true;
  sockaddr_in addr_{};
  std::vector<std::thread> threads_;
};

// One non-blocking connect to addr and its close; whether it connected.
inline bool BareConnect(const sockaddr_in& addr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int err = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      while (poll(&p, 1, 10'000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  close(fd);
  return err == 0;
}

}  // namespace orvel::bench
