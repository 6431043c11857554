/*
 * Resolves host names with c-ares and opens non-blocking TCP sockets, with waits that also end
 * when the caller's context does. A lookup creates a channel of its own, starts one query and
 * polls the library's sockets until the callback has filled a stack-held record. Dialling splits
 * into a start, which issues the connect, and a finish, which waits for it and reads its outcome.
 * A caller can run both in one call or hold the pending socket in between. Failures come back as
 * error values whose text names the lookup or the target.
 */
#include "exec/probe_net.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "base/file.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace orvel::exec::detail {
namespace {

// Both lookup functions call this before they create a channel; threads that arrive together wait
// in call_once until the setup has finished.
void InitAres() {
  static std::once_flag once;
  // The library's global state must be set up once, before any channel.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Written by OnAddrInfo through a raw pointer, so it must outlive the query. Status and addresses
// mean something only once done is true.
struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<IPAddr> addrs;
};

// Runs once per query, on the thread that is inside a c-ares call, so the record needs no lock. It
// owns res and must free it.
void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (res == nullptr) return;
  if (status == ARES_SUCCESS) {
    for (const ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
      // Other families are skipped, and the length check keeps the memcpy below within the
      // storage.
      if ((n->ai_family != AF_INET && n->ai_family != AF_INET6) || n->ai_addr == nullptr ||
          n->ai_addrlen > sizeof(sockaddr_storage)) {
        continue;
      }
      // The copy is needed because the node's memory goes away with res. No service was asked for,
      // so the port is still unset here; DialTCP puts it in through WithPort.
      IPAddr a;
      std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
      a.len = n->ai_addrlen;
      lookup->addrs.push_back(a);
    }
  }
  ares_freeaddrinfo(res);
}

// Owns one c-ares channel. The handle stays null until an init call fills it through out(), and
// the destructor skips a null one. Copying is deleted because two owners would destroy the same
// channel twice.
class Channel {
 public:
  Channel() = default;
  ~Channel() {
    if (ch_ != nullptr) ares_destroy(ch_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ares_channel* out() { return &ch_; }
  ares_channel get() const { return ch_; }

 private:
  ares_channel ch_ = nullptr;
};

// Drives the channel until the lookup's callback has run or ctx ends; on the
// end of ctx the lookup is cancelled and ctx.Err() returned.
base::Status Drive(const base::Context& ctx, ares_channel ch, Lookup& lookup) {
  while (!lookup.done) {
    // Asked anew on each pass, since the library opens and closes sockets as it moves between
    // servers or from UDP to TCP.
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    size_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds[n++] = {socks[i], events, 0};
    }
    timeval tv{};
    absl::Duration wait = absl::InfiniteDuration();
    // The library's next retry or expiry bounds the wait: tv of 1 s and 500000 us gives 1.5 s.
    // With no timer pending, only a socket or ctx ends it.
    if (ares_timeout(ch, nullptr, &tv) != nullptr) {
      wait = absl::Seconds(tv.tv_sec) + absl::Microseconds(tv.tv_usec);
    }
    if (base::Status st = Poll(ctx, std::span<pollfd>(fds, n), wait); !st.ok()) {
      // Cancelling runs the callback before it returns, while lookup is still alive. Without it,
      // destroying the channel later would call back into a record that is gone.
      ares_cancel(ch);
      return st;
    }
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      any = true;
      // An error or hang-up counts as readable, so that the library reads the socket, sees the
      // failure and can move on.
      const bool readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fds[i].revents & POLLOUT) != 0;
      ares_process_fd(ch, readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    // Nothing to read: the call still expires the queries whose time is up.
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  return base::OkStatus();
}

base::Result<std::vector<IPAddr>> Resolve(const base::Context& ctx, ares_channel ch,
                                          std::string_view name, int flags, std::string_view what) {
  Lookup lookup;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = flags;
  const std::string host(name);
  // The callback may already run inside this call, for instance on a hosts-file answer; Drive then
  // finds done set and returns without polling.
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, OnAddrInfo, &lookup);
  if (base::Status st = Drive(ctx, ch, lookup); !st.ok()) {
    return base::Error(absl::StrCat(base::ToAbsl(what), ": ", st.error().Text()));
  }
  if (lookup.status != ARES_SUCCESS) {
    return base::Error(absl::StrCat(base::ToAbsl(what), ": ", ares_strerror(lookup.status)));
  }
  // A successful answer can still leave no usable address. Reporting that as an error guarantees
  // callers a non-empty list.
  if (lookup.addrs.empty()) {
    return base::Error(absl::StrCat(base::ToAbsl(what), ": ", ares_strerror(ARES_ENODATA)));
  }
  return std::move(lookup.addrs);
}

}  // namespace

base::Result<std::vector<IPAddr>> LookupHost(const base::Context& ctx, std::string_view host) {
  if (std::optional<IPAddr> ip = ParseIP(host)) return std::vector<IPAddr>{*ip};
  InitAres();
  const std::string what = absl::StrCat("lookup ", base::ToAbsl(host));
  Channel ch;
  if (const int rc = ares_init(ch.out()); rc != ARES_SUCCESS) {
    return base::Error(absl::StrCat(what, ": ", ares_strerror(rc)));
  }
  return Resolve(ctx, ch.get(), host, 0, what);
}

base::Result<std::vector<IPAddr>> LookupHostAt(const base::Context& ctx, std::string_view name,
                                               const IPAddr& server) {
  InitAres();
  uint16_t port = 0;
  if (server.family() == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&server.storage)->sin_port);
  } else if (server.family() == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&server.storage)->sin6_port);
  }
  const std::string server_text = JoinHostPort(server.String(), absl::StrCat(port));
  const std::string what = absl::StrCat("lookup ", base::ToAbsl(name), " on ", server_text);
  ares_options opts{};
  // The options field is a plain char*, so this is a writable array and not a literal.
  char lookups[] = "b";  // DNS only: the hosts file does not answer for the server
  opts.lookups = lookups;
  Channel ch;
  if (const int rc = ares_init_options(ch.out(), &opts, ARES_OPT_LOOKUPS); rc != ARES_SUCCESS) {
    return base::Error(absl::StrCat(what, ": ", ares_strerror(rc)));
  }
  if (const int rc = ares_set_servers_ports_csv(ch.get(), server_text.c_str());
      rc != ARES_SUCCESS) {
    return base::Error(absl::StrCat(what, ": ", ares_strerror(rc)));
  }
  // NOSORT keeps the order of the server's answer, where LookupHost lets the library sort by
  // reachability preference.
  return Resolve(ctx, ch.get(), name, ARES_AI_NOSORT, what);
}

base::Result<UniqueFd> DialTCP(const base::Context& ctx, std::string_view addr) {
  base::Result<HostPort> hp = SplitHostPort(addr);
  if (!hp.ok()) return base::Wrap(hp.error(), "dial tcp");
  base::Result<uint16_t> port = ParsePort(hp->port);
  if (!port.ok()) {
    return base::Error(absl::StrCat("dial tcp: address ", base::ToAbsl(addr), ": invalid port"));
  }
  // An empty host means this machine, as in "localhost:80" written ":80".
  base::Result<std::vector<IPAddr>> addrs =
      LookupHost(ctx, hp->host.empty() ? std::string_view("127.0.0.1") : hp->host);
  if (!addrs.ok()) return base::Wrap(addrs.error(), "dial tcp");

  // The first failure is the one reported: if three addresses fail as refused, unreachable and
  // refused, the caller sees the first refusal. The list is never empty, so first is set whenever
  // the loop runs out.
  std::optional<base::Error> first;
  for (const IPAddr& ip : *addrs) {
    base::Result<UniqueFd> fd = DialIP(ctx, ip.WithPort(*port));
    if (fd.ok()) return fd;
    // The context's end stops every further address too.
    if (ctx.Done()) return fd.error();
    if (!first) first = fd.error();
  }
  return *first;
}

namespace {

// The address as text only for an error: on the way to a connection it
// would cost more than the connect itself.
base::Error DialError(const IPAddr& target, std::string_view why) {
  return base::Error(absl::StrCat("dial tcp ",
                                  JoinHostPort(target.String(), absl::StrCat(target.Port())), ": ",
                                  base::ToAbsl(why)));
}

// The socket and connect; done when the connect has concluded, which peek
// also asks of a poll that does not wait.
base::Result<UniqueFd> StartConnect(const base::Context& ctx, const IPAddr& target, bool peek,
                                    bool& done) {
  // Set up front so that errors and immediate connects count as concluded; only the pending path
  // below clears it.
  done = true;
  if (ctx.Done()) return DialError(target, ctx.Err().error().Text());
  UniqueFd fd(socket(target.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return DialError(target, absl::StrCat("socket: ", base::ErrnoText(errno)));
  if (connect(fd.get(), target.sa(), target.len) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    // A zero timeout makes this a mere look. No event, or a failed poll, leaves the socket pending
    // for FinishDialIP to wait on.
    if (!peek || poll(&p, 1, 0) <= 0 || p.revents == 0) {
      done = false;
      return fd;
    }
    socklen_t len = sizeof err;
    // Replaces the EINPROGRESS in err with the real outcome, 0 when connected.
    if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) return DialError(target, absl::StrCat("connect: ", base::ErrnoText(err)));
  return fd;
}

}  // namespace

// Takes over a socket whose connect is pending and returns it connected; on an error the
// descriptor is closed with fd.
base::Result<UniqueFd> FinishDialIP(const base::Context& ctx, UniqueFd fd, const IPAddr& target,
                                    absl::Time deadline) {
  pollfd p{fd.get(), POLLOUT, 0};
  for (;;) {
    // Recomputed on each pass, so a wake-up without an event cannot stretch the limit: 3 s allowed
    // and 2 s spent leaves 1 s.
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) return DialError(target, base::kErrDeadlineExceeded.Text());
    if (base::Status st = Poll(ctx, std::span<pollfd>(&p, 1), left); !st.ok()) {
      return DialError(target, st.error().Text());
    }
    if (p.revents != 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Writability only says that the connect has ended; a refused one wakes the poll too. SO_ERROR
  // tells the two apart.
  if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return DialError(target, absl::StrCat("connect: ", base::ErrnoText(err)));
  return fd;
}

// When done comes back false with a valid socket, the connect is still under way, and the caller
// must pass the socket to FinishDialIP before using it.
base::Result<UniqueFd> BeginDialIP(const base::Context& ctx, const IPAddr& target, bool& done) {
  return StartConnect(ctx, target, true, done);
}

base::Result<UniqueFd> DialIP(const base::Context& ctx, const IPAddr& target, absl::Time deadline) {
  bool done = false;
  // The wait's own poll sees a connect that concluded at once: no peek.
  base::Result<UniqueFd> fd = StartConnect(ctx, target, false, done);
  if (done || !fd.ok()) return fd;
  return FinishDialIP(ctx, std::move(*fd), target, deadline);
}

}  // namespace orvel::exec::detail
