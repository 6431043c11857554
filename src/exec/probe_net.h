#pragma once
// Network plumbing under the probes: name resolution (c-ares) and TCP
// connects, beside base/net.h's descriptors, host:port texts and waits. Every wait ends when its
// context does; nothing here blocks past a context's end for longer than one poll interval.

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
#include "base/net.h"
#include "base/result.h"

namespace orvel::exec::detail {

// The socket basics live in base; the probes name them from here.
using base::net::HostPort;
using base::net::IPAddr;
using base::net::JoinHostPort;
using base::net::ParseIP;
using base::net::ParsePort;
using base::net::Poll;
using base::net::SplitHostPort;
using base::net::UniqueFd;
using base::net::WaitFd;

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

// A connected, non-blocking TCP socket to target (an address with its
// port), waiting until ctx ends or deadline (on the real clock) passes,
// whichever comes first. Errors as DialTCP's for one address:
//   dial tcp 127.0.0.1:9: connect: connection refused
//   dial tcp 10.0.0.1:80: context deadline exceeded
base::Result<UniqueFd> DialIP(const base::Context& ctx, const IPAddr& target,
                              absl::Time deadline = absl::InfiniteFuture());

// DialIP in two halves, for a caller that must not wait: BeginDialIP
// starts the connect and looks once, without waiting, whether it has
// concluded. When it has (done), the result is DialIP's; otherwise it is
// the socket still connecting, which FinishDialIP waits for as DialIP
// would, with DialIP's errors.
base::Result<UniqueFd> BeginDialIP(const base::Context& ctx, const IPAddr& target, bool& done);
base::Result<UniqueFd> FinishDialIP(const base::Context& ctx, UniqueFd fd, const IPAddr& target,
                                    absl::Time deadline);

}  // namespace orvel::exec::detail
