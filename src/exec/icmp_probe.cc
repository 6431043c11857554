/*
 * Pings a host once through an ICMP datagram socket and turns the outcome into a check result. Run
 * resolves the host, picks one address, opens and binds a socket of that address's family, sends a
 * single echo request and then waits for a reply until its context ends. Trouble before the send
 * gives UNKNOWN, as it says nothing about the host, while a failed send or a missing reply gives
 * CRITICAL. All results leave through one closure, which also cancels the run's context.
 */
#include "exec/icmp_probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "base/file.h"
#include "exec/probe_net.h"

namespace orvel::exec {
namespace {

// echo message = type (1) | code (1) | checksum (2) | identifier (2) | sequence (2) | payload
constexpr uint8_t kEchoRequest4 = 8;
constexpr uint8_t kEchoReply4 = 0;
constexpr uint8_t kEchoRequest6 = 128;
constexpr uint8_t kEchoReply6 = 129;
constexpr uint16_t kSequence = 1;
constexpr std::string_view kPayload = "orvel";
// A longer datagram is cut to this size by recv, which changes nothing here: only the length and
// the first byte are looked at.
constexpr size_t kReadBuffer = 1500;
// The smallest datagram that reads as an ICMP message: type, code, checksum.
constexpr size_t kMinMessage = 1 + 1 + 2;

// The Internet checksum (RFC 1071) of data.
uint16_t Checksum(const std::vector<uint8_t>& data) {
  // Adds the data as big-endian 16-bit words in 32 bits, then folds the carries back in. The IPv4
  // request of this file adds up to 0x159d8, which folds to 0x59d9, and its complement 0xa626 is
  // the checksum.
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += (uint32_t{data[i]} << 8) | data[i + 1];
  // An odd last byte counts as the high half of a word padded with zero. The 13-byte request ends
  // this way, its final 'l' adding 0x6c00.
  if (data.size() % 2 == 1) sum += uint32_t{data.back()} << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Builds 8 header bytes and the 5 of the payload. The checksum field has to be zero while the sum
// is taken, so it is filled in last, once the payload is in place.
std::vector<uint8_t> EchoRequest(bool v4) {
  std::vector<uint8_t> m = {
      v4 ? kEchoRequest4 : kEchoRequest6,    0, 0, 0, 0, 0, static_cast<uint8_t>(kSequence >> 8),
      static_cast<uint8_t>(kSequence & 0xff)};
  m.insert(m.end(), kPayload.begin(), kPayload.end());
  // The kernel rewrites the identifier and the checksum of an IPv4 ping
  // socket's messages and always computes the ICMPv6 checksum itself; the
  // IPv4 one is filled in anyway so that the message is valid as sent.
  if (v4) {
    const uint16_t sum = Checksum(m);
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum & 0xff);
  }
  return m;
}

// addr as the family of the socket it is sent from: a mapped address as IPv4.
detail::IPAddr Unmapped(const detail::IPAddr& addr) {
  if (addr.family() != AF_INET6 || !addr.Is4()) return addr;
  return *detail::ParseIP(addr.String());
}

}  // namespace

state::CheckResult ICMPRunner::Run(const base::Context& ctx, const state::ObjectID& id) {
  const base::Time start = probe_.clk->Now();
  auto [run_ctx, cancel] = probe_.RunContext(ctx);
  // The result is made before cancel is called, because it is judged by the state of run_ctx:
  // cancelled first, the context would look ended in every result.
  auto finish = [&, &run_ctx = run_ctx, &cancel = cancel](state::Status status, std::string output,
                                                          std::string perfdata) {
    state::CheckResult r =
        probe_.Result(run_ctx, start, id, status, std::move(output), std::move(perfdata));
    cancel();
    return r;
  };

  base::Result<std::vector<detail::IPAddr>> addrs = detail::LookupHost(run_ctx, host_);
  if (!addrs.ok())
    return finish(state::Status::kUnknown, "ICMP UNKNOWN - " + addrs.error().Text(), "");
  std::optional<detail::IPAddr> target;
  for (const detail::IPAddr& a : *addrs) {
    if (a.Is4()) {
      target = Unmapped(a);
      break;
    }
  }
  if (!target) {
    for (const detail::IPAddr& a : *addrs) {
      if (a.family() == AF_INET6) {
        target = a;
        break;
      }
    }
  }
  if (!target) {
    return finish(state::Status::kUnknown,
                  absl::StrCat("ICMP UNKNOWN - no usable address for ", host_), "");
  }
  const bool v4 = target->family() == AF_INET;
  const std::string peer = target->String();

  const int family = v4 ? AF_INET : AF_INET6;
  const int protocol = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  detail::UniqueFd sock(socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol));
  const char* listen = v4 ? "listen udp4 0.0.0.0" : "listen udp6 ::";
  if (!sock.valid()) {
    return finish(state::Status::kUnknown,
                  absl::StrCat("ICMP UNKNOWN - ", listen, ": socket: ", base::ErrnoText(errno)),
                  "");
  }
  detail::IPAddr any = *detail::ParseIP(v4 ? "0.0.0.0" : "::");
  if (bind(sock.get(), any.sa(), any.len) != 0) {
    return finish(state::Status::kUnknown,
                  absl::StrCat("ICMP UNKNOWN - ", listen, ": bind: ", base::ErrnoText(errno)), "");
  }

  // From here on there is no early return: the outcome is collected in these variables so that an
  // error from closing the socket can still be added to it.
  state::Status status = state::Status::kOk;
  std::string output;
  std::string perfdata;
  const std::vector<uint8_t> request = EchoRequest(v4);
  if (sendto(sock.get(), request.data(), request.size(), 0, target->sa(), target->len) < 0) {
    status = state::Status::kCritical;
    output = absl::StrCat("ICMP CRITICAL - sendto: ", base::ErrnoText(errno));
  } else {
    const uint8_t reply_type = v4 ? kEchoReply4 : kEchoReply6;
    std::array<uint8_t, kReadBuffer> buf;
    bool replied = false;
    while (!replied) {
      // Fails when the run's context ends, which is what bounds the loop.
      if (!detail::WaitFd(run_ctx, sock.get(), POLLIN).ok()) break;
      const ssize_t n = recv(sock.get(), buf.data(), buf.size(), 0);
      if (n < 0) {
        // The socket does not block, so a wake-up may find nothing to read; the loop then waits
        // again. Other errors end the wait and are reported as no reply.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      // Messages that are too short or of another type are passed over, and the wait goes on
      // within the same time limit.
      replied = static_cast<size_t>(n) >= kMinMessage && buf[0] == reply_type;
    }
    if (replied) {
      const absl::Duration elapsed = probe_.clk->Now() - start;
      output =
          absl::StrFormat("ICMP OK - reply from %s in %.3fs", peer, absl::ToDoubleSeconds(elapsed));
      perfdata = PerfSeconds("rta", elapsed);
    } else {
      status = state::Status::kCritical;
      output = absl::StrCat("ICMP CRITICAL - no reply from ", peer);
    }
  }
  // Closed by hand rather than left to the destructor so that a failure can be reported. It adds
  // to the text but leaves the status as it is.
  if (base::Status st = sock.Close(); !st.ok())
    absl::StrAppend(&output, "; close: ", st.error().Text());
  return finish(status, std::move(output), std::move(perfdata));
}

std::unique_ptr<ICMPRunner> NewICMPRunner(std::shared_ptr<const clock::Clock> clk,
                                          absl::Duration timeout, std::string host) {
  return std::unique_ptr<ICMPRunner>(
      new ICMPRunner(Probe{std::move(clk), timeout}, std::move(host)));
}

}  // namespace orvel::exec
