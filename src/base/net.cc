/*
 * Wraps Linux sockets in owning types with deadlines and cancellation, and parses and prints
 * host:port and IP text. ListenTCP and ListenUnix bind a socket and hand it to a SocketListener,
 * whose Accept turns a connection into a Conn; DialUnix makes a Conn directly. Sockets are put in
 * non-blocking mode, so that waiting happens in poll: a listener waits under a Context, a Conn
 * until its read or write deadline. Descriptors are held in UniqueFd from the moment they are
 * made, so an early error return closes them.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::base::net {
namespace {

// A context has no descriptor to poll; its cancellation is checked at this
// interval (its deadline is waited for exactly).
constexpr absl::Duration kCancelPollInterval = absl::Milliseconds(50);
constexpr int kBacklog = 512;

Error AddrError(std::string_view addr, std::string_view why) {
  if (addr.empty()) return Error(std::string(why));
  return Error(absl::StrCat("address ", ToAbsl(addr), ": ", ToAbsl(why)));
}

Error CallError(std::string_view call, int err) {
  return Error(absl::StrCat(ToAbsl(call), ": ", ErrnoText(err)));
}

Status SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return CallError("fcntl", errno);
  return OkStatus();
}

// Milliseconds for poll(2) until deadline: -1 for none, at least 1 so that
// a deadline a moment away is not spun on.
int PollTimeout(absl::Time deadline) {
  if (deadline == absl::InfiniteFuture()) return -1;
  const absl::Duration left = deadline - absl::Now();
  // Zero means the deadline has passed, and WaitReady turns it into kErrTimeout without polling.
  if (left <= absl::ZeroDuration()) return 0;
  // Rounds up, so 1.2 ms waits 2 ms rather than waking early. The upper clamp, about 12 days,
  // keeps the value inside int; WaitReady asks again when poll returns without an event, so a
  // later deadline still holds.
  return static_cast<int>(std::clamp<int64_t>(
      absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1))), 1, int64_t{1} << 30));
}

std::string PeerText(const sockaddr_storage& ss, socklen_t len) {
  if (ss.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&ss);
    // The kernel's path need not end in a NUL, hence strnlen bounded by n. A peer that never bound
    // its socket (n is 0) and an abstract one, whose first byte is NUL, both come out as @.
    const size_t n =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(un->sun_path, strnlen(un->sun_path, n));
    return path.empty() ? "@" : path;
  }
  IPAddr a;
  std::memcpy(&a.storage, &ss, sizeof ss);
  a.len = len;
  return JoinHostPort(a.String(), absl::StrCat(a.Port()));
}

// A listening socket whose Accept can be ended from another thread. Close sets closed_ first and
// then signals wake_, so an Accept woken by the eventfd finds the flag set. Nothing reads the
// eventfd back, so it stays readable and wakes each waiting Accept, not just one.
class SocketListener final : public Listener {
 public:
  SocketListener(UniqueFd fd, UniqueFd wake, std::string network, std::string addr)
      : fd_(std::move(fd)),
        wake_(std::move(wake)),
        network_(std::move(network)),
        addr_(std::move(addr)) {}

  Result<std::unique_ptr<Conn>> Accept(const Context& ctx) override {
    for (;;) {
      if (closed_.load()) return kErrClosed;
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      ORVEL_RETURN_IF_ERROR(Poll(ctx, fds));
      if (closed_.load()) return kErrClosed;
      if (fds[0].revents == 0) continue;
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      const int c = accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &len,
                            SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        // Another Accept may have taken the connection since poll reported it. The socket is
        // non-blocking, so this shows as EAGAIN and the loop waits again under ctx.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        if (closed_.load()) return kErrClosed;
        return CallError("accept", errno);
      }
      return std::make_unique<Conn>(UniqueFd(c), network_, PeerText(peer, len));
    }
  }

  Status Close() override {
    if (closed_.exchange(true)) return kErrClosed;
    // The descriptor stays open until the listener goes away, so that an
    // Accept waiting on it never polls a number reused meanwhile.
    shutdown(fd_.get(), SHUT_RDWR);
    const uint64_t one = 1;
    if (write(wake_.get(), &one, sizeof one) < 0) return CallError("write", errno);
    return OkStatus();
  }

  std::string_view network() const override { return network_; }
  std::string Addr() const override { return addr_; }

 private:
  UniqueFd fd_;
  UniqueFd wake_;  // an eventfd that Close signals
  const std::string network_;
  const std::string addr_;
  std::atomic<bool> closed_{false};
};

// Takes over a bound, listening socket. It must be non-blocking, or accept4 could hang outside ctx
// after a pending connection vanished.
Result<std::unique_ptr<Listener>> NewListener(UniqueFd fd, std::string network, std::string addr) {
  ORVEL_RETURN_IF_ERROR(SetNonBlocking(fd.get()));
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return CallError("eventfd", errno);
  return std::unique_ptr<Listener>(
      new SocketListener(std::move(fd), std::move(wake), std::move(network), std::move(addr)));
}

Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // sun_path is zero-filled, and a path of its full size is refused so that a closing NUL remains.
  if (path.size() >= sizeof un.sun_path) return Error("bind: path too long");
  std::memcpy(un.sun_path, path.data(), path.size());
  return un;
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Status UniqueFd::Close() {
  const int fd = Release();
  if (fd < 0) return OkStatus();
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried.
  if (close(fd) != 0 && errno != EINTR) {
    return Error(ErrnoText(errno));
  }
  return OkStatus();
}
// Splits at the last colon and tells a bare IPv6 address from a host with a port. For [::1]:80 the
// last colon is at i = 5 and the bracket closes at 4, giving host ::1 and port 80. ::1 without
// brackets splits at 1, leaves a colon in the host and is refused with too many colons. The port
// is not checked here and may be empty, as may the host, which ListenTCP reads as every address.
Result<HostPort> SplitHostPort(std::string_view addr) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const size_t i = addr.rfind(':');
  if (i == std::string_view::npos) return AddrError(addr, kMissingPort);
  HostPort hp;
  size_t j = 0, k = 0;
  if (addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return AddrError(addr, "missing ']' in address");
    if (end + 1 == addr.size()) return AddrError(addr, kMissingPort);
    // The closing bracket must sit right before the last colon. [::1]:80:90 has a later colon too
    // (too many colons); [::1]x:80 has other text after the bracket (missing port).
    if (end + 1 != i) {
      return AddrError(addr, addr[end + 1] == ':' ? kTooManyColons : kMissingPort);
    }
    hp.host = std::string(addr.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    hp.host = std::string(addr.substr(0, i));
    if (hp.host.find(':') != std::string::npos) return AddrError(addr, kTooManyColons);
  }
  if (addr.substr(j).find('[') != std::string_view::npos) {
    return AddrError(addr, "unexpected '[' in address");
  }
  if (addr.substr(k).find(']') != std::string_view::npos) {
    return AddrError(addr, "unexpected ']' in address");
  }
  hp.port = std::string(addr.substr(i + 1));
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return absl::StrCat("[", ToAbsl(host), "]:", ToAbsl(port));
  }
  return absl::StrCat(ToAbsl(host), ":", ToAbsl(port));
}

Result<uint16_t> ParsePort(std::string_view text) {
  ORVEL_ASSIGN_OR_RETURN(const uint64_t v, ParseUint64(text));
  if (v > 65535) {
    return Error("strconv: parsing " + Quote(text) + ": value out of range");
  }
  return static_cast<uint16_t>(v);
}

// Counts IPv4-mapped IPv6 addresses as IPv4. They are what an IPv6 socket that also takes IPv4
// reports for its IPv4 peers.
bool IPAddr::Is4() const {
  if (family() == AF_INET) return true;
  if (family() != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr);
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    return inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) ? buf : "";
  }
  if (family() == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      return inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf) ? buf : "";
    }
    return inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) ? buf : "";
  }
  return "";
}

IPAddr IPAddr::WithPort(uint16_t port) const {
  IPAddr a = *this;
  if (family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
  } else if (family() == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
  }
  return a;
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  const std::string s(text);
  IPAddr a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
  if (inet_pton(AF_INET, s.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET6, s.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Waits in slices of at most kCancelPollInterval, checking ctx before each one. OK comes back both
// for an event and for max_wait running out; revents tells them apart, being zero throughout in
// the second case. With 120 ms to wait and no context deadline, the slices are about 50, 50 and 20
// ms.
Status Poll(const Context& ctx, std::span<pollfd> fds, absl::Duration max_wait) {
  const absl::Time until =
      max_wait == absl::InfiniteDuration() ? absl::InfiniteFuture() : absl::Now() + max_wait;
  for (pollfd& p : fds) p.revents = 0;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const absl::Time now = absl::Now();
    if (now >= until) return OkStatus();
    absl::Duration wait = std::min(kCancelPollInterval, until - now);
    if (auto deadline = ctx.Deadline()) wait = std::min(wait, *deadline - now);
    // At least 1 ms: the deadline may pass a moment before the context's
    // timer marks it done, and a zero timeout would spin meanwhile.
    const int timeout_ms = static_cast<int>(
        std::max<int64_t>(1, absl::ToInt64Milliseconds(absl::Ceil(wait, absl::Milliseconds(1)))));
    const int n = poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(absl::StrCat("poll: ", ErrnoText(errno)));
    }
    if (n > 0) return OkStatus();
  }
}

Status WaitFd(const Context& ctx, int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    ORVEL_RETURN_IF_ERROR(Poll(ctx, std::span<pollfd>(&p, 1)));
    // A non-zero result need not hold the wanted events: poll also reports POLLERR, POLLHUP and
    // POLLNVAL unasked.
    if (p.revents != 0) return OkStatus();
  }
}

bool IPAddr::IsLoopback() const {
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (family() != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
  return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
}

uint16_t IPAddr::Port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

Conn::Conn(UniqueFd fd, std::string network, std::string remote)
    : fd_(std::move(fd)),
      raw_(fd_.get()),
      network_(std::move(network)),
      remote_(std::move(remote)) {
  // A failure leaves the socket blocking, which only loses the deadlines.
  SetNonBlocking(raw_).IgnoreError();
}

Conn::~Conn() = default;

// Returns OK on any poll event, errors included, and leaves it to the retried recv or send to
// report them.
Status Conn::WaitReady(short events, absl::Time deadline) {
  pollfd p{raw_, events, 0};
  for (;;) {
    const int timeout = PollTimeout(deadline);
    if (timeout == 0) return kErrTimeout;
    const int n = poll(&p, 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return CallError("poll", errno);
    }
    if (n > 0) return OkStatus();
  }
}

// Tries recv first and waits only when it would block, so data already there is returned even
// after read_deadline_ has passed. Zero means the peer finished sending, or that buf was empty.
Result<size_t> Conn::Read(std::span<char> buf) {
  if (raw_ < 0) return kErrClosed;
  for (;;) {
    const ssize_t n = recv(raw_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return CallError("read", errno);
    ORVEL_RETURN_IF_ERROR(WaitReady(POLLIN, read_deadline_));
  }
}

// Sends everything or fails; after an error some leading bytes may already have gone out, and the
// count is not reported. write_deadline_ is a point in time, so it bounds the waits of the whole
// call together and not each one.
Status Conn::Write(std::string_view bytes) {
  if (raw_ < 0) return kErrClosed;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE here instead of a SIGPIPE that could end
    // the process.
    const ssize_t n = send(raw_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return CallError("write", errno);
    ORVEL_RETURN_IF_ERROR(WaitReady(POLLOUT, write_deadline_));
  }
  return OkStatus();
}

// Does not wait: it stops at a full socket buffer and returns the count sent so far, which may be
// 0. The caller sends the rest later.
Result<size_t> Conn::WriteSome(std::string_view bytes) {
  if (raw_ < 0) return kErrClosed;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(raw_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return CallError("write", errno);
  }
  return done;
}

Status Conn::CloseWrite() {
  if (raw_ < 0) return kErrClosed;
  if (shutdown(raw_, SHUT_WR) != 0) return CallError("shutdown", errno);
  return OkStatus();
}

void Conn::Shutdown() {
  // Holding mu_ keeps Close from releasing the number between the check and the call, when it
  // could already name another file. The descriptor itself stays open.
  base::MutexLock lock(mu_);
  if (fd_.valid()) shutdown(fd_.get(), SHUT_RDWR);
}

Status Conn::Close() {
  base::MutexLock lock(mu_);
  if (!fd_.valid()) return kErrClosed;
  raw_ = -1;
  return fd_.Close();
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  ORVEL_ASSIGN_OR_RETURN(HostPort hp, SplitHostPort(addr));
  ORVEL_ASSIGN_OR_RETURN(const uint16_t port, ParsePort(hp.port));
  IPAddr ip;
  if (hp.host.empty()) {
    // Every address: IPv6 taking IPv4 too where the system has IPv6.
    ip = *ParseIP("::");
    UniqueFd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) ip = *ParseIP("0.0.0.0");
  } else if (std::optional<IPAddr> numeric = ParseIP(hp.host)) {
    ip = *numeric;
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(hp.host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      return Error(absl::StrCat("lookup ", hp.host, ": ", gai_strerror(rc)));
    }
    // Only the first result is used. It is copied before freeaddrinfo releases it, and its port is
    // still unset as no service was asked for; WithPort fills it in.
    std::memcpy(&ip.storage, res->ai_addr, res->ai_addrlen);
    ip.len = res->ai_addrlen;
    freeaddrinfo(res);
  }
  ip = ip.WithPort(port);
  UniqueFd fd(socket(ip.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return CallError("socket", errno);
  const int on = 1, off = 0;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Cleared explicitly because the default is a system setting, and before bind, after which it
  // can no longer be changed.
  if (ip.family() == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (bind(fd.get(), ip.sa(), ip.len) != 0) return CallError("bind", errno);
  if (listen(fd.get(), kBacklog) != 0) return CallError("listen", errno);
  // Asks the kernel for the address actually bound: with port 0 it has picked one, and Addr must
  // name it.
  IPAddr bound;
  bound.len = sizeof bound.storage;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound.storage), &bound.len) != 0) {
    return CallError("getsockname", errno);
  }
  return NewListener(std::move(fd), "tcp",
                     JoinHostPort(bound.String(), absl::StrCat(bound.Port())));
}

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, mode_t mode) {
  ORVEL_ASSIGN_OR_RETURN(const sockaddr_un un, UnixAddr(path));
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return CallError("socket", errno);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&un), sizeof un) != 0) {
    return CallError("bind", errno);
  }
  // The mode is set between bind, which creates the file, and listen: until then a connect is
  // refused, so no client gets in under the mode the umask left.
  if (chmod(path.c_str(), mode) != 0) return CallError("chmod", errno);
  if (listen(fd.get(), kBacklog) != 0) return CallError("listen", errno);
  return NewListener(std::move(fd), "unix", path);
}

Result<std::unique_ptr<Conn>> DialUnix(const std::string& path) {
  ORVEL_ASSIGN_OR_RETURN(const sockaddr_un un, UnixAddr(path));
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return CallError("socket", errno);
  int rc;
  do {
    rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&un), sizeof un);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Marked with kErrConnectionRefused so that a caller can tell a socket file with no listener
    // from other failures, such as a missing file.
    if (errno == ECONNREFUSED)
      return Error::Wrapping("connect: connection refused", {kErrConnectionRefused});
    return CallError("connect", errno);
  }
  return std::make_unique<Conn>(std::move(fd), "unix", path);
}

}  // namespace orvel::base::net
