#pragma once
// Plain POSIX sockets: owned descriptors, host:port texts, IP addresses,
// waiting on descriptors under a Context, and stream listeners (TCP and
// Unix) with their connections. A connection is used by one thread; only
// Shutdown may be called from another, to end that thread's reads and
// writes without closing the descriptor under it.
//
//   ORVEL_ASSIGN_OR_RETURN(auto l, base::net::ListenTCP("127.0.0.1:0"));
//   ORVEL_ASSIGN_OR_RETURN(std::unique_ptr<base::net::Conn> c, l->Accept(ctx));
//   c->SetReadDeadline(absl::Now() + absl::Seconds(30));

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace orvel::base::net {

// A listener or connection used after Close (Go's text).
inline const Error kErrClosed("use of closed network connection");
// A read or write that passed its deadline.
inline const Error kErrTimeout("i/o timeout");
// A connect that nobody listens for (ECONNREFUSED).
inline const Error kErrConnectionRefused("connection refused");

// A descriptor closed when the object goes away, unless Close or Release
// took it first.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; close(2)'s error as its errno text ("bad file
  // descriptor"). Ok when there is none.
  Status Close();

 private:
  int fd_ = -1;
};

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Errors, with addr quoted as
// given: "address x: missing port in address", "... too many colons in
// address", "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view addr);

// "host:port", bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 0..65535: 'strconv: parsing "x": invalid syntax' or
// '... value out of range'.
Result<uint16_t> ParsePort(std::string_view text);

// An IPv4 or IPv6 socket address.
struct IPAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // An IPv4 address, or an IPv6 one that maps an IPv4 address.
  bool Is4() const;
  // 127.0.0.0/8 (also mapped into IPv6) or ::1.
  bool IsLoopback() const;
  // The address alone: "127.0.0.1", "::1" (a mapped address as IPv4).
  std::string String() const;
  // The port of the address (0 when it has none).
  uint16_t Port() const;
  // The same address with port.
  IPAddr WithPort(uint16_t port) const;
};

// The address that text spells as a numeric IPv4 or IPv6 literal, if it does.
std::optional<IPAddr> ParseIP(std::string_view text);

// Waits until poll(2) reports an event on one of fds (see their revents),
// until max_wait has passed (all revents zero), or until ctx ends, which
// gives ctx.Err().
Status Poll(const Context& ctx, std::span<pollfd> fds,
            absl::Duration max_wait = absl::InfiniteDuration());

// Waits for fd to become readable (POLLIN) or writable (POLLOUT) under ctx.
Status WaitFd(const Context& ctx, int fd, short events);

// One stream connection. Reads and writes belong to one thread; Shutdown
// may come from any thread and makes them end (reads see the end of the
// input, writes fail). Close releases the descriptor.
class Conn {
 public:
  // Takes fd, a connected stream socket (made non-blocking here). network
  // is "tcp" or "unix"; remote the peer's address as text ("127.0.0.1:40000",
  // "@" for an unnamed Unix peer).
  Conn(UniqueFd fd, std::string network, std::string remote);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  const std::string& network() const { return network_; }
  const std::string& remote() const { return remote_; }

  // Reads at most buf.size() bytes: more than 0, or 0 at the end of the
  // input. kErrTimeout once the read deadline passes with nothing read;
  // "read: <errno text>" on failure; kErrClosed after Close.
  Result<size_t> Read(std::span<char> buf);
  // Writes all of bytes, never raising SIGPIPE. kErrTimeout when the write
  // deadline passes first; "write: <errno text>" ("write: broken pipe").
  Status Write(std::string_view bytes);
  // Writes as much of bytes as the socket takes now, without waiting: how
  // many bytes it took, 0 when it takes none. Errors as Write's.
  Result<size_t> WriteSome(std::string_view bytes);

  // The descriptor, for an event loop to wait on (-1 after Close); the
  // connection keeps owning it.
  int fd() const { return raw_; }

  // Instants after which a waiting Read or Write gives up; the infinite
  // future (the default) never does.
  void SetReadDeadline(absl::Time t) { read_deadline_ = t; }
  void SetWriteDeadline(absl::Time t) { write_deadline_ = t; }

  // Ends the sending half: the peer reads the end of the input.
  Status CloseWrite();
  // Ends both halves from any thread; the descriptor stays open until Close.
  // Ok when already closed.
  void Shutdown();
  // Releases the descriptor; kErrClosed when it was already released.
  Status Close();

 private:
  Status WaitReady(short events, absl::Time deadline);

  mutable base::Mutex mu_;
  UniqueFd fd_ ABSL_GUARDED_BY(mu_);
  int raw_;  // fd_'s number, for the owning thread's reads and writes
  const std::string network_;
  const std::string remote_;
  absl::Time read_deadline_ = absl::InfiniteFuture();
  absl::Time write_deadline_ = absl::InfiniteFuture();
};

// A stream listener. Accept is called by one thread; Close from any.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. ctx.Err() when ctx ends first, kErrClosed once
  // Close was called; other failures as "accept: <errno text>" (the
  // listener stays usable).
  virtual Result<std::unique_ptr<Conn>> Accept(const Context& ctx) = 0;
  // Stops accepting and wakes a waiting Accept; kErrClosed the second time.
  virtual Status Close() = 0;
  // "tcp" or "unix".
  virtual std::string_view network() const = 0;
  // The bound address ("127.0.0.1:40123" with the port chosen for 0) or path.
  virtual std::string Addr() const = 0;
};

// Listens on addr ("host:port"; an empty host is every address, a port of 0
// one the system picks). The host is a numeric address or a name resolved
// here once. Errors: SplitHostPort's, "lookup <host>: <text>", or
// "<call>: <errno text>" ("bind: address already in use").
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr);

// Binds a Unix stream socket at path, sets its mode, then listens, so that
// no peer connects before the mode holds. Nothing at path is removed first.
// Errors "<call>: <errno text>" ("bind: address already in use" when
// anything is at path), "bind: path too long".
Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, mode_t mode);

// A connection to the Unix stream socket at path. Errors
// "connect: <errno text>", wrapping kErrConnectionRefused for ECONNREFUSED.
Result<std::unique_ptr<Conn>> DialUnix(const std::string& path);

}  // namespace orvel::base::net
