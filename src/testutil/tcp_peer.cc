/*
 * Listens on a loopback port and gives each client that sends something the same fixed bytes.
 * Start binds the socket and launches one thread running Serve, which handles connections one
 * after another; stop_ is how the destructor tells that thread to finish.
 */
#include "testutil/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/strings.h"

namespace orvel::testutil {

base::Result<std::unique_ptr<TCPPeer>> TCPPeer::Start(TCPPeerOptions options) {
  std::unique_ptr<TCPPeer> p(new TCPPeer());
  p->options_ = std::move(options);
  p->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->listen_fd_ < 0)
    return base::Error(absl::StrCat("testutil: socket: ", base::ErrnoText(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose; getsockname then overwrites addr with the port it gave.
  if (bind(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(p->listen_fd_, 16) != 0 ||
      getsockname(p->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Error(absl::StrCat("testutil: listen: ", base::ErrnoText(errno)));
  }
  p->port_ = ntohs(addr.sin_port);
  p->thread_ = std::thread([raw = p.get()] { raw->Serve(); });
  return p;
}

TCPPeer::~TCPPeer() {
  stop_.store(true);
  // Joins before closing, because Serve still polls and accepts on listen_fd_ until it returns.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void TCPPeer::Serve() {
  std::vector<int> held;
  while (!stop_.load()) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to stop_ when no client connects.
    if (poll(&pfd, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    pollfd in{fd, POLLIN, 0};
    while (!stop_.load() && poll(&in, 1, 50) == 0) {
    }
    char buf[4096];
    if (recv(fd, buf, sizeof buf, 0) > 0 && !options_.answer.empty()) {
      // MSG_NOSIGNAL turns a write to a client that has already gone into an error instead of a
      // SIGPIPE that would kill the test.
      send(fd, options_.answer.data(), options_.answer.size(), MSG_NOSIGNAL);
    }
    if (options_.close) {
      close(fd);
    } else {
      held.push_back(fd);
    }
  }
  for (int fd : held) close(fd);
}

}  // namespace orvel::testutil
