#pragma once
// Network plumbing under the probes: host:port texts, owned descriptors,
// waiting on descriptors under a Context, name resolution (c-ares) and TCP
// connects. Every wait ends when its context does; nothing here blocks past
// a context's end for longer than one poll interval.

#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace orvel::exec::detail {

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
  base::Status Close();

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
base::Result<HostPort> SplitHostPort(std::string_view addr);

// "host:port", bracketing a host that holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 0..65535: 'strconv: parsing "x": invalid syntax' or
// '... value out of range'.
base::Result<uint16_t> ParsePort(std::string_view text);

// An IPv4 or IPv6 socket address.
struct IPAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // An IPv4 address, or an IPv6 one that maps an IPv4 address.
  bool Is4() const;
  // The address alone: "127.0.0.1", "::1" (a mapped address as IPv4).
  std::string String() const;
  // The same address with port.
  IPAddr WithPort(uint16_t port) const;
};

// The address that text spells as a numeric IPv4 or IPv6 literal, if it does.
std::optional<IPAddr> ParseIP(std::string_view text);

// Waits until poll(2) reports an event on one of fds (see their revents),
// until max_wait has passed (all revents zero), or until ctx ends, which
// gives ctx.Err().
base::Status Poll(const base::Context& ctx, std::span<pollfd> fds,
                  absl::Duration max_wait = absl::InfiniteDuration());

// The addresses of host through the system's resolver settings (hosts file,
// then the configured name servers), best first. A numeric host is its own
// one address. Errors: "lookup <host>: <resolver text>", or ctx.Err()'s
// text after "lookup <host>: " when ctx ends first.
base::Result<std::vector<IPAddr>> LookupHost(const base::Context& ctx, std::string_view host);

// The addresses of name asked of the name server at server only (DNS, no
// hosts file), in the order of its answers; A and AAAA records. Errors:
// "lookup <name> on <server>: <resolver text>".
base::Result<std::vector<IPAddr>> LookupHostAt(const base::Context& ctx, std::string_view name,
                                               const IPAddr& server);

// A connected, non-blocking TCP socket to addr ("host:port"); the host's
// addresses are tried in order and the first failure is reported:
//   dial tcp 127.0.0.1:9: connect: connection refused
//   dial tcp: lookup nosuch.invalid: Domain name not found
//   dial tcp 10.0.0.1:80: context deadline exceeded
base::Result<UniqueFd> DialTCP(const base::Context& ctx, std::string_view addr);

// Waits for fd to become readable (POLLIN) or writable (POLLOUT) under ctx.
base::Status WaitFd(const base::Context& ctx, int fd, short events);

}  // namespace orvel::exec::detail
