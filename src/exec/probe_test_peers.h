#pragma once
// Loopback peers for the probe tests: a TCP server that hands every
// accepted connection to a handler on a thread of its own, and a UDP name
// server with fixed answers. Both listen on port 0 of a loopback address
// and stop (joining their threads) when destroyed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/mutex.h"

namespace orvel::exec::testing {

// A socket bound to host:0 of the given type, or -1 with a test failure.
// Also gives the port it got.
inline int BindLoopback(int type, const std::string& host, int& port) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << errno;
    return -1;
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    inet_pton(AF_INET, host.c_str(), &in->sin_addr);
    len = sizeof *in;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ADD_FAILURE() << "bind " << host << ": " << errno;
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

// Writes all of data; false when the peer has gone.
inline bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

class TCPServer {
 public:
  // Called with each accepted connection (a blocking socket, closed after
  // the handler returns).
  using Handler = std::function<void(int fd)>;

  explicit TCPServer(Handler handler, std::string host = "127.0.0.1")
      : handler_(std::move(handler)), host_(std::move(host)) {
    listen_fd_ = BindLoopback(SOCK_STREAM, host_, port_);
    if (listen_fd_ < 0) return;
    listen(listen_fd_, 16);
    if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << errno;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~TCPServer() {
    if (acceptor_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      acceptor_.join();
    }
    {
      base::MutexLock lock(mu_);
      // Unblocks handlers still reading from a client that stays connected.
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : handlers_) t.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
  }
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port".
  std::string addr() const {
    return host_.find(':') != std::string::npos ? absl::StrCat("[", host_, "]:", port_)
                                                : absl::StrCat(host_, ":", port_);
  }

 private:
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      base::MutexLock lock(mu_);
      open_.push_back(fd);
      handlers_.emplace_back([this, fd] {
        handler_(fd);
        base::MutexLock inner(mu_);
        std::erase(open_, fd);
        close(fd);
      });
    }
  }

  Handler handler_;
  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  base::Mutex mu_;
  std::vector<int> open_ ABSL_GUARDED_BY(mu_);
  // Only the acceptor adds to it until it has been joined.
  std::vector<std::thread> handlers_;
};

// A name server on 127.0.0.1 over UDP that answers A queries for the names
// it was given with their addresses, AAAA queries for them with no records,
// and everything else with NXDOMAIN. With `answer` false it reads queries
// and never answers.
class DNSServer {
 public:
  explicit DNSServer(std::map<std::string, std::vector<std::string>> a_records, bool answer = true)
      : records_(std::move(a_records)), answer_(answer) {
    fd_ = BindLoopback(SOCK_DGRAM, "127.0.0.1", port_);
    if (fd_ < 0) return;
    if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << errno;
    thread_ = std::thread([this] { Serve(); });
  }
  ~DNSServer() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    if (fd_ >= 0) close(fd_);
    for (int fd : stop_) {
      if (fd >= 0) close(fd);
    }
  }
  DNSServer(const DNSServer&) = delete;
  DNSServer& operator=(const DNSServer&) = delete;

  std::string addr() const { return absl::StrCat("127.0.0.1:", port_); }

 private:
  static constexpr uint16_t kTypeA = 1;
  static constexpr size_t kHeader = 12;

  void Serve() {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      uint8_t buf[512];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < static_cast<ssize_t>(kHeader) || !answer_) continue;
      std::string reply = Answer(std::string_view(reinterpret_cast<char*>(buf), n));
      if (!reply.empty()) {
        sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
    }
  }

  // The reply to one query: its header and question, then the answers.
  std::string Answer(std::string_view q) const {
    size_t i = kHeader;
    std::string name;
    while (i < q.size() && q[i] != 0) {
      const size_t len = static_cast<uint8_t>(q[i]);
      if (i + 1 + len > q.size()) return "";
      if (!name.empty()) name.push_back('.');
      name.append(q.substr(i + 1, len));
      i += 1 + len;
    }
    if (i + 5 > q.size()) return "";
    const size_t question_end = i + 5;  // the root label, type and class
    const uint16_t type = static_cast<uint16_t>((static_cast<uint8_t>(q[i + 1]) << 8) |
                                                static_cast<uint8_t>(q[i + 2]));
    auto it = records_.find(name);
    std::string r(q.substr(0, question_end));
    r[2] = static_cast<char>(0x80 | (q[2] & 0x01));                // QR, RD as asked
    r[3] = static_cast<char>(it == records_.end() ? 0x83 : 0x80);  // RA, NXDOMAIN or none
    const std::vector<std::string> none;
    const std::vector<std::string>& addrs =
        it != records_.end() && type == kTypeA ? it->second : none;
    r[4] = 0, r[5] = 1;  // one question
    r[6] = 0, r[7] = static_cast<char>(addrs.size());
    for (int k = 8; k < 12; ++k) r[k] = 0;
    for (const std::string& a : addrs) {
      in_addr addr{};
      inet_pton(AF_INET, a.c_str(), &addr);
      const char rr[] = {'\xc0', '\x0c', 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
      r.append(rr, sizeof rr);
      r.append(reinterpret_cast<const char*>(&addr), 4);
    }
    return r;
  }

  std::map<std::string, std::vector<std::string>> records_;
  bool answer_;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace orvel::exec::testing
