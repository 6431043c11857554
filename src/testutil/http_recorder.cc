/*
 * Serves HTTP/1.1 on loopback with one accepting thread and one thread per connection. Start opens
 * the listener and runs AcceptLoop, which hands new connections to Serve; Serve cuts requests out
 * of the byte stream, takes the scripted answer from NextReply and logs the request in the same
 * locked step. The script, the log and the connection list are shared under mu_. Stop wakes
 * blocked threads by shutting their sockets down, then joins them without holding mu_.
 * MakeTLSFiles prepares the certificate files that Start can load.
 */
#include "testutil/http_recorder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/proc.h"
#include "base/strings.h"

namespace orvel::testutil {
namespace {

// Reads and writes one connection, in the clear or through TLS.
class Stream {
 public:
  // Owns neither handle: Serve frees ssl and closes fd after its last use of the stream. A null
  // ssl selects plain socket calls.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Bytes read, 0 at the end or on an error.
  size_t Read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      const int got = SSL_read(ssl_, buf, static_cast<int>(n));
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
    for (;;) {
      const ssize_t got = recv(fd_, buf, n, 0);
      if (got < 0 && errno == EINTR) continue;
      return got > 0 ? static_cast<size_t>(got) : 0;
    }
  }

  bool WriteAll(std::string_view data) {
    // One call may take just part of the data, so the view shrinks by what was written until
    // nothing is left.
    while (!data.empty()) {
      ssize_t n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// The value of header `name` in a request head, if present.
std::optional<std::string_view> HeaderValue(std::string_view head, std::string_view name) {
  // The request line passes through here too; "GET / HTTP/1.1" is skipped because it has no colon.
  // The first matching header wins, and the result is a view into head, not a copy.
  for (absl::string_view line : absl::StrSplit(base::ToAbsl(head), "\r\n")) {
    const size_t colon = line.find(':');
    if (colon == absl::string_view::npos) continue;
    if (absl::EqualsIgnoreCase(line.substr(0, colon), base::ToAbsl(name))) {
      return base::FromAbsl(absl::StripAsciiWhitespace(line.substr(colon + 1)));
    }
  }
  return std::nullopt;
}

base::Status RunOpenSSL(const std::string& dir, std::vector<std::string> args) {
  std::string out;
  base::proc::Command cmd{.path = "/usr/bin/openssl", .args = std::move(args), .dir = dir};
  cmd.on_stdout = [&](std::string_view s) { out.append(s); };
  cmd.on_stderr = [&](std::string_view s) { out.append(s); };
  ORVEL_ASSIGN_OR_RETURN(base::proc::Exit exit, base::proc::Run(base::Context(), std::move(cmd)));
  if (exit.exit_code != 0) return base::Error("openssl failed: " + out);
  return base::OkStatus();
}

}  // namespace

base::Result<TLSFiles> MakeTLSFiles(const std::string& dir) {
  // -nodes leaves the keys unencrypted, so no step and no later load asks for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                       "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(),
            {"-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=orvel test CA"});
  ORVEL_RETURN_IF_ERROR(RunOpenSSL(dir, ca));
  std::vector<std::string> csr = {"req"};
  csr.insert(csr.end(), ec.begin(), ec.end());
  csr.insert(csr.end(), {"-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
  ORVEL_RETURN_IF_ERROR(RunOpenSSL(dir, csr));
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    if (!ext.good()) return base::Error("recorder: cannot write " + dir + "/server.ext");
  }
  // Signs the request with the CA made first, so this step has to come last: it reads ca.pem,
  // ca.key, server.csr and server.ext. The scope above has already closed, and so flushed,
  // server.ext.
  ORVEL_RETURN_IF_ERROR(RunOpenSSL(
      dir, {"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"}));
  return TLSFiles{.ca_file = dir + "/ca.pem",
                  .cert_file = dir + "/server.pem",
                  .key_file = dir + "/server.key"};
}

base::Result<std::unique_ptr<HTTPRecorder>> HTTPRecorder::Start(HTTPRecorderOptions options) {
  std::unique_ptr<HTTPRecorder> r(new HTTPRecorder());
  if (!options.cert_file.empty()) {
    r->tls_ = SSL_CTX_new(TLS_server_method());
    if (r->tls_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(r->tls_, options.cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(r->tls_, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      return base::Error("recorder: cannot load " + options.cert_file);
    }
  }
  r->listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->listen_fd_ < 0) return base::Error(absl::StrCat("recorder: socket: ", strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr leaves the port at 0, so the kernel picks a free one at bind; getsockname writes it back
  // into addr.
  if (bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(r->listen_fd_, 512) != 0 ||
      getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::Error(absl::StrCat("recorder: listen: ", strerror(errno)));
  }
  r->port_ = ntohs(addr.sin_port);
  // Started last, because the threads read listen_fd_ and tls_ without a lock. The raw pointer
  // stays good when the unique_ptr moves, and the destructor joins before the object goes.
  r->acceptor_ = std::thread([p = r.get()] { p->AcceptLoop(); });
  return r;
}

HTTPRecorder::~HTTPRecorder() {
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string HTTPRecorder::URL() const {
  return absl::StrCat(tls_ != nullptr ? "https" : "http", "://127.0.0.1:", port_);
}

void HTTPRecorder::Script(std::string path, std::vector<HTTPReply> replies) {
  base::MutexLock lock(mu_);
  taken_.erase(path);
  script_[std::move(path)] = std::move(replies);
}

std::vector<RecordedRequest> HTTPRecorder::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

size_t HTTPRecorder::RequestCount() const {
  base::MutexLock lock(mu_);
  return requests_.size();
}

size_t HTTPRecorder::Connections() const {
  base::MutexLock lock(mu_);
  return accepted_;
}

bool HTTPRecorder::WaitForRequests(size_t n, absl::Duration timeout) const {
  base::MutexLock lock(mu_);
  return arrived_.WaitFor(lock, absl::ToChronoMilliseconds(timeout),
                          [&]()
                              ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return requests_.size() >= n; });
}

// Setting stopped_ under mu_ settles the race with AcceptLoop: a connection is either already in
// conns_ and shut down here, or closed by the loop once it sees the flag. After the acceptor is
// joined the list can't grow. The joins run without mu_ because Serve locks it to close its
// socket.
void HTTPRecorder::Stop() {
  std::list<Conn> conns;
  {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Wakes the blocked accept and reads; the threads close their sockets.
    if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);
    for (Conn& c : conns_) shutdown(c.fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  {
    base::MutexLock lock(mu_);
    conns.splice(conns.end(), conns_);
  }
  for (Conn& c : conns) c.thread.join();
}

// Joining under mu_ can't deadlock: Serve sets done after its last use of the lock.
void HTTPRecorder::Reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done) {
      it->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void HTTPRecorder::AcceptLoop() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    base::MutexLock lock(mu_);
    if (stopped_) {
      if (fd >= 0) close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    Reap();
    // List nodes keep their address when others are added or erased, so the thread can hold a
    // pointer. fd is set before the thread starts, as Serve reads it at once.
    Conn& c = conns_.emplace_back();
    c.fd = fd;
    c.thread = std::thread([this, conn = &c] { Serve(conn); });
  }
}

HTTPReply HTTPRecorder::NextReply(const std::string& path) {
  auto it = script_.find(path);
  // The empty check keeps size() - 1 from wrapping. With replies 503 and 201, taken 0 picks index
  // 0, taken 1 picks index 1, and taken 2 is capped to min(2, 1) = 1, so 201 repeats.
  if (it == script_.end() || it->second.empty()) return HTTPReply{};
  size_t& taken = taken_[path];
  const HTTPReply reply = it->second[std::min(taken, it->second.size() - 1)];
  ++taken;
  return reply;
}

void HTTPRecorder::Serve(Conn* conn) {
  // A client that leaves before a TLS write must not end the test.
  sigset_t pipe;
  // The mask covers this thread alone. Plain sends pass MSG_NOSIGNAL, but SSL_write has no such
  // flag.
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  SSL* ssl = nullptr;
  bool ready = true;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, conn->fd);
    ready = SSL_accept(ssl) == 1;
  }
  Stream stream(conn->fd, ssl);
  std::string buf;
  char chunk[16 << 10];
  while (ready) {
    size_t head_end = buf.find("\r\n\r\n");
    while (head_end == std::string::npos) {
      const size_t n = stream.Read(chunk, sizeof chunk);
      if (n == 0) break;
      buf.append(chunk, n);
      head_end = buf.find("\r\n\r\n");
    }
    if (head_end == std::string::npos) break;
    const std::string_view head = std::string_view(buf).substr(0, head_end);
    size_t body_size = 0;
    if (std::optional<std::string_view> cl = HeaderValue(head, "Content-Length")) {
      if (!absl::SimpleAtoi(base::ToAbsl(*cl), &body_size)) break;
    }
    // A head of 48 bytes with Content-Length: 3 gives 48 + 4 + 3 = 55, the 4 being the "\r\n\r\n"
    // that ends the head. Without the header the body is empty.
    const size_t total = head_end + 4 + body_size;
    while (buf.size() < total) {
      const size_t n = stream.Read(chunk, sizeof chunk);
      if (n == 0) break;
      buf.append(chunk, n);
    }
    if (buf.size() < total) break;

    RecordedRequest req;
    req.raw = buf.substr(0, total);
    req.body = buf.substr(head_end + 4, body_size);
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::vector<std::string> parts = absl::StrSplit(base::ToAbsl(line), ' ');
    if (parts.size() == 3) {
      req.method = parts[0];
      req.target = parts[1];
      req.path = req.target.substr(0, req.target.find('?'));
    }
    const std::optional<std::string_view> connection = HeaderValue(head, "Connection");
    const bool close_after =
        connection && absl::EqualsIgnoreCase(base::ToAbsl(*connection), "close");
    buf.erase(0, total);
    HTTPReply reply;
    {
      // One lock covers the choice of reply and the log entry, so replies are handed out in the
      // order of Requests(). The path has to be read before req is moved. Logging comes before the
      // answer, so a client that has its response finds the request recorded.
      base::MutexLock lock(mu_);
      reply = NextReply(req.path);
      requests_.push_back(std::move(req));
    }
    arrived_.NotifyAll();
    if (reply.hold) {
      // Until the client gives up or the recorder stops.
      while (stream.Read(chunk, sizeof chunk) > 0) {
      }
      break;
    }
    const size_t reply_size = reply.body.empty() ? reply.body_size : reply.body.size();
    // The space after the code stays although the reason phrase is empty, as the status line's
    // syntax requires it.
    std::string response =
        absl::StrCat("HTTP/1.1 ", reply.code, " \r\nContent-Length: ", reply_size, "\r\n");
    if (reply.code >= 300 && reply.code < 400) response += "Location: /redirected\r\n";
    if (reply.close) response += "Connection: close\r\n";
    response += "\r\n";
    if (reply.body.empty()) {
      response.append(reply.body_size, 'x');
    } else {
      response += reply.body;
    }
    if (!stream.WriteAll(response) || close_after || reply.close) break;
  }
  if (ssl != nullptr) SSL_free(ssl);
  {
    // Stop calls shutdown on the same fd under this lock; resetting it to -1 here keeps Stop from
    // hitting a reused descriptor number.
    base::MutexLock lock(mu_);
    close(conn->fd);
    conn->fd = -1;
  }
  conn->done = true;
}

}  // namespace orvel::testutil
