#pragma once
// ICMPRunner: a check that sends one ICMP echo request to a host and waits
// for the echo reply, over an unprivileged ICMP datagram socket (which the
// system allows only to the groups in net.ipv4.ping_group_range).
//
//   auto runner = exec::NewICMPRunner(clk, absl::Seconds(5), "router1");

#include <memory>
#include <string>

#include "absl/time/time.h"
#include "base/context.h"
#include "clock/clock.h"
#include "exec/probe.h"
#include "exec/runner.h"
#include "state/check_result.h"
#include "state/object_id.h"

namespace orvel::exec {

// Immutable once made; any number of runs may go on at once.
class ICMPRunner final : public Runner {
 public:
  ICMPRunner(const ICMPRunner&) = delete;
  ICMPRunner& operator=(const ICMPRunner&) = delete;

  // exec::Runner. Pings the host's first IPv4 address (an IPv4-mapped IPv6
  // address counts as IPv4), else its first IPv6 address:
  //   OK       "ICMP OK - reply from 10.0.0.1 in 0.002s", perfdata rta=0.001234s
  //            (measured from the start of the run, resolution included)
  //   UNKNOWN  "ICMP UNKNOWN - lookup x: ...", "... no usable address for x",
  //            "... listen udp4 0.0.0.0: socket: permission denied" (the system
  //            forbids the socket)
  //   CRITICAL "ICMP CRITICAL - sendto: ..." or "ICMP CRITICAL - no reply from
  //            10.0.0.1" (nothing before the time-out)
  // A failure to close the socket appends "; close: <error>" to a result
  // from the send on.
  state::CheckResult Run(const base::Context& ctx, const state::ObjectID& id) override;

 private:
  friend std::unique_ptr<ICMPRunner> NewICMPRunner(std::shared_ptr<const clock::Clock>,
                                                   absl::Duration, std::string);
  ICMPRunner(Probe probe, std::string host) : probe_(std::move(probe)), host_(std::move(host)) {}

  const Probe probe_;
  const std::string host_;  // a name or an address
};

std::unique_ptr<ICMPRunner> NewICMPRunner(std::shared_ptr<const clock::Clock> clk,
                                          absl::Duration timeout, std::string host);

}  // namespace orvel::exec
